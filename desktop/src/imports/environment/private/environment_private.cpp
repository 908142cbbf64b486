/*
 * Turns the records of an environment save into JSON and back. One constexpr table per record
 * gives the member names, which of them may be null, and their written order; larger records nest
 * the tables of smaller ones, so the intent's table also serves the context, the receipt and the
 * outcomes that name an intent. The intent leaves in two shapes: stored_form keeps table order for
 * the bytes the vault holds, while to_value sorts the members for the agent service.
 * read_stored_form is the way back from the vault's bytes.
 */
#include "imports/environment/private/environment_private.hpp"

#include <algorithm>

#include "imports/environment/view/forms.hpp"

namespace caldermoss::imports::environment_private {
namespace {

namespace forms = environment_forms;
namespace record = json::record;
using forms::nullable;
using forms::required;
using forms::Text;
using forms::Texts;
using forms::U64;
using json::ReadError;
using json::Value;

// Where a record nests these, it must come as an object.
template <class Kind>
struct ObjectOnly {
  using type = typename Kind::type;
  // The shape is tested before Kind::read sees the value, so an array or a text here is a
  // wrong_type error whatever Kind itself would take.
  static record::Read<type> read(const Value& v) {
    if (!v.is_object())
      return std::unexpected(ReadError{json::ReadErrorKind::wrong_type, "expected an object", {}});
    return Kind::read(v);
  }
  // Wrapping a kind narrows the input that is taken and changes nothing in the output.
  static void write(const type& r, Value& out) { Kind::write(r, out); }
};

// The order of these entries is part of the vault's bytes, because the intent nests this table.
// Moving or renaming one changes what stored_form gives for the same intent.
constexpr auto kAuthority = record::fields<EnvironmentAuthority>(
    required<Text>("authorityRef", &EnvironmentAuthority::authority_ref),
    required<Text>("importRef", &EnvironmentAuthority::import_ref),
    required<Text>("projectId", &EnvironmentAuthority::project_id),
    required<U64>("importRevision", &EnvironmentAuthority::import_revision),
    required<U64>("sourceRevision", &EnvironmentAuthority::source_revision),
    required<Text>("baselineSha", &EnvironmentAuthority::baseline_sha),
    required<ObjectOnly<forms::Evidence>>("proposal", &EnvironmentAuthority::proposal),
    nullable<Text>("configurationRef", &EnvironmentAuthority::configuration_ref),
    required<U64>("environmentRevision", &EnvironmentAuthority::environment_revision),
    nullable<Text>("requestRef", &EnvironmentAuthority::request_ref),
    nullable<U64>("requestRevision", &EnvironmentAuthority::request_revision),
    required<U64>("expectedVaultRevision", &EnvironmentAuthority::expected_vault_revision),
    required<Text>("sidecarGeneration", &EnvironmentAuthority::sidecar_generation),
    required<Text>("nativeGeneration", &EnvironmentAuthority::native_generation));

// A key without a selected file still writes selectedFileRef, as null, since the stored form
// leaves no member out.
constexpr auto kKey = record::fields<NativeEnvironmentKey>(
    required<Text>("requirementRef", &NativeEnvironmentKey::requirement_ref),
    required<Text>("key", &NativeEnvironmentKey::key),
    required<record::Enum<Classification>>("classification", &NativeEnvironmentKey::classification),
    required<forms::Bool>("allowBlank", &NativeEnvironmentKey::allow_blank),
    nullable<Text>("selectedFileRef", &NativeEnvironmentKey::selected_file_ref));

// The lists are written as they stand. Two intents with the same keys in another order are
// therefore different intents, in their bytes and under operator==.
constexpr auto kIntent = record::fields<NativeSaveIntent>(
    required<ObjectOnly<record::Of<kAuthority>>>("authority", &NativeSaveIntent::authority),
    required<Text>("operationId", &NativeSaveIntent::operation_id),
    required<Text>("inputDigest", &NativeSaveIntent::input_digest),
    required<Text>("snapshotProofRef", &NativeSaveIntent::snapshot_proof_ref),
    required<Text>("selectionDigest", &NativeSaveIntent::selection_digest),
    required<Text>("nativeSubmissionRef", &NativeSaveIntent::native_submission_ref),
    required<forms::Files>("files", &NativeSaveIntent::files),
    required<record::List<record::Of<kKey>>>("keys", &NativeSaveIntent::keys),
    required<Texts>("replaceKeys", &NativeSaveIntent::replace_keys),
    required<Texts>("reuseKeys", &NativeSaveIntent::reuse_keys),
    required<Texts>("deferRequirementIds", &NativeSaveIntent::defer_requirement_ids));

// The nullable members tell the kinds of reply apart: save_bound goes on only with a saveIntent
// and without a replayView. Which of them may meet is a matter for valid(), not for this table.
constexpr auto kContext = record::fields<NativeEnvironmentContext>(
    required<ObjectOnly<record::Of<kAuthority>>>("authority", &NativeEnvironmentContext::authority),
    nullable<record::Of<kIntent>>("saveIntent", &NativeEnvironmentContext::save_intent),
    nullable<record::Of<forms::kView>>("replayView", &NativeEnvironmentContext::replay_view),
    nullable<Text>("unissuedOperationId", &NativeEnvironmentContext::unissued_operation_id));

constexpr auto kReceipt = record::fields<NativeVaultReceipt>(
    required<record::Of<kIntent>>("intent", &NativeVaultReceipt::intent),
    required<Text>("receiptRef", &NativeVaultReceipt::receipt_ref),
    required<U64>("priorVaultRevision", &NativeVaultReceipt::prior_vault_revision),
    required<U64>("vaultRevision", &NativeVaultReceipt::vault_revision),
    required<Texts>("savedKeys", &NativeVaultReceipt::saved_keys),
    required<Texts>("reusedKeys", &NativeVaultReceipt::reused_keys),
    required<Texts>("blankConfigKeys", &NativeVaultReceipt::blank_config_keys),
    required<Text>("committedAt", &NativeVaultReceipt::committed_at));

// The outcome tables list only the members of their own case; to_value adds the outcome's name
// beside them.
constexpr auto kCommitted =
    record::fields<Committed>(required<record::Of<kReceipt>>("receipt", &Committed::receipt));
constexpr auto kNotCommitted =
    record::fields<NotCommitted>(required<record::Of<kIntent>>("intent", &NotCommitted::intent),
                                 required<Text>("attestationRef", &NotCommitted::attestation_ref),
                                 required<Text>("checkedAt", &NotCommitted::checked_at));
constexpr auto kUnknown = record::fields<UnknownOutcome>(
    required<record::Of<kIntent>>("intent", &UnknownOutcome::intent));
constexpr auto kNotIssued =
    record::fields<NotIssued>(required<Text>("operationId", &NotIssued::operation_id),
                              nullable<Text>("stageAuthorityRef", &NotIssued::stage_authority_ref),
                              required<Text>("attestationRef", &NotIssued::attestation_ref),
                              required<Text>("checkedAt", &NotIssued::checked_at));
constexpr auto kUnissuedUnknown =
    record::fields<UnissuedUnknown>(required<Text>("operationId", &UnissuedUnknown::operation_id));

// Indexed by the variant's position, so the order must follow the alternatives of
// NativeCommitResult: index 0 is Committed, index 3 is NotIssued and gives not_issued.
constexpr std::string_view kOutcomes[] = {"committed", "not_committed", "unknown", "not_issued",
                                          "unissued_unknown"};

// The vault's texts nest no deeper than this.
constexpr std::size_t kStoredDepth = 128;

}  // namespace

// Matches on the requirement and not on the key's name, so all keys of a deferred requirement are
// deferred together.
bool NativeSaveIntent::deferred(const NativeEnvironmentKey& key) const {
  return std::ranges::find(defer_requirement_ids, key.requirement_ref) !=
         defer_requirement_ids.end();
}

// Must not go through record::sorted: table order begins authority, operationId, inputDigest,
// while sorted order would begin authority, deferRequirementIds, files, which are other bytes for
// the same intent.
std::string stored_form(const NativeSaveIntent& intent) {
  // Every text was read as JSON text or checked, so writing cannot fail.
  return json::write(record::write(kIntent, intent)).value_or(std::string());
}

// Reports malformed text as a ReadError but does not call valid(); environment_commit::receipt
// does that after comparing the result with the expected intent.
std::expected<NativeSaveIntent, ReadError> read_stored_form(std::string_view text) {
  auto value = json::parse(text, {.max_depth = kStoredDepth});
  if (!value)
    return std::unexpected(std::move(value.error()));
  return record::read(kIntent, *value);
}

Value to_value(const NativeSaveIntent& intent) {
  return record::sorted(record::write(kIntent, intent));
}

Value to_value(const NativeVaultReceipt& receipt) {
  return record::sorted(record::write(kReceipt, receipt));
}

Value to_value(const NativeCommitResult& result) {
  Value out = std::visit(
      [](const auto& outcome) {
        using T = std::remove_cvref_t<decltype(outcome)>;
        // The final else takes whatever is left as UnissuedUnknown, so a new alternative needs its
        // own branch before it and its name in kOutcomes.
        if constexpr (std::is_same_v<T, Committed>)
          return record::write(kCommitted, outcome);
        else if constexpr (std::is_same_v<T, NotCommitted>)
          return record::write(kNotCommitted, outcome);
        else if constexpr (std::is_same_v<T, UnknownOutcome>)
          return record::write(kUnknown, outcome);
        else if constexpr (std::is_same_v<T, NotIssued>)
          return record::write(kNotIssued, outcome);
        else
          return record::write(kUnissuedUnknown, outcome);
      },
      result);
  // Added before the sort so that it lands in byte order too: for Committed, outcome comes ahead
  // of receipt.
  out["outcome"] = std::string(kOutcomes[result.index()]);
  return record::sorted(out);
}

// The outer object needs no sort, as its two members are set in ascending order and to_value has
// already sorted the result.
Value acknowledgement(std::string_view authority_ref, const NativeCommitResult& result) {
  Value out = Value::object();
  out["authorityRef"] = std::string(authority_ref);
  out["result"] = to_value(result);
  return out;
}

// Ties the forms declared in the header to their tables. Receipts and outcomes have no such form;
// they are written through to_value and not read back here.
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentAuthorityForm, kAuthority)
CALDERMOSS_ENVIRONMENT_JSON_FORM(NativeEnvironmentKeyForm, kKey)
CALDERMOSS_ENVIRONMENT_JSON_FORM(NativeSaveIntentForm, kIntent)
CALDERMOSS_ENVIRONMENT_JSON_FORM(NativeEnvironmentContextForm, kContext)

}  // namespace caldermoss::imports::environment_private
