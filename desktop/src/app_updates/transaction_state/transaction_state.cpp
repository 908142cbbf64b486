/*
 * Defines when a stored update transaction is consistent and converts it to and from JSON.
 * read_record() checks member types and the stage name, while validate() checks the values, the
 * agreement between members and what the current stage permits, so a record that was read still
 * needs validating. The runtime requirement is derived from the binding whenever it is needed, and
 * candidate and activation are compared with it. A separate check decides whether a download from
 * another environment may follow the record.
 */
#include "app_updates/transaction_state/transaction_state.hpp"

#include <nlohmann/json.hpp>

#include "app_updates/staging_paths/staging_paths.hpp"
#include "digest/digest.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::transaction_state {
namespace {

using runtime_setup::requirements::kMaxExactInteger;
using Stage = TransactionStage;

// The one failure code that may accompany the installing stage; stage_rules() compares against
// this exact text.
constexpr std::string_view kRecoveryCode = "UPDATE_INSTALLER_RECOVERY_REQUIRED";

std::unexpected<UpdateError> invalid() {
  return std::unexpected(UpdateError::transaction_invalid);
}

bool sha256_text(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// Zero is refused, so a counter left at zero cannot pass as a real revision, generation or
// attempt.
bool counted(std::uint64_t n) {
  return n >= 1 && n <= kMaxExactInteger;
}

// A runtime version key kept beside the active one: a plain directory name.
bool version_key(std::string_view key) {
  // Dots are allowed inside a key, as in "1.2.0-b7", so "." and ".." have to be refused by name.
  // Separators fail the character test below, which keeps a key from reaching another directory.
  if (key.empty() || key.size() > 260 || key == "." || key == "..")
    return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

// An absent key is valid; an empty string that is present is not.
bool optional_version_key(const std::optional<std::string>& key) {
  return !key || version_key(*key);
}

// What each stage requires of the members that only some stages carry.
bool stage_rules(const TransactionRecord& r) {
  const bool no_failure = !r.failure_code.has_value();
  switch (r.stage) {
    // Nothing is required of the candidate in this stage: it may be absent or already recorded.
    case Stage::staging:
      return !r.activation && !r.settlement && !r.retired && no_failure;
    case Stage::ready:
      return r.candidate && !r.activation && !r.settlement && !r.retired && no_failure;
    case Stage::installing:
      // With a settlement the failure code may be absent or the recovery code; without one the
      // recovery code is mandatory. Clearing the settlement therefore has to set that code in the
      // same write, or the record becomes invalid.
      if (!r.candidate || r.activation || r.retired)
        return false;
      // Without an owner the installation can only be recovered with the signed installer.
      return r.settlement ? (no_failure || *r.failure_code == kRecoveryCode)
                          : (!no_failure && *r.failure_code == kRecoveryCode);
    // Settlement is not tested from here on, so a record may keep or drop it once activated.
    case Stage::activated:
      return r.candidate && r.activation && !r.retired && no_failure;
    // The test is for the presence of retired, not its value: a stored false satisfies it as well
    // as true.
    case Stage::healthy:
      return r.candidate && r.activation && r.retired && no_failure;
    // Failure can come from different stages, so candidate, activation and settlement are left
    // unconstrained. The code must be one that error::from_code() knows.
    case Stage::failed:
      return !no_failure && valid_failure(*r.failure_code);
  }
  return false;
}

// Tests for presence and not for truth, so an optional holding false is written as false and stays
// distinct from null.
template <class T>
json::Value nullable(const std::optional<T>& value) {
  if (!value)
    return nullptr;
  return json::Value(*value);
}

// A member that must be there and may be null.
std::expected<const json::Value*, json::ReadError> nullable_member(json::ObjectReader& r,
                                                                   std::string_view name) {
  // A missing member is a read error, while a null one becomes a null pointer. Callers test the
  // pointer and leave the optional empty.
  CALDERMOSS_TRY(value, r.value(name));
  return value->is_null() ? nullptr : value;
}

// Ranges are not checked here; TransactionRecord::validate() later refuses a pid or attempt below
// 1 but accepts a sidecar generation of 0.
std::expected<OwnerSettlement, json::ReadError> read_settlement(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  OwnerSettlement out;
  CALDERMOSS_TRY_ASSIGN(out.native_pid, r.integer<std::int32_t>("nativePid"));
  CALDERMOSS_TRY_ASSIGN(out.sidecar_generation, r.u64("sidecarGeneration"));
  CALDERMOSS_TRY_ASSIGN(out.attempt, r.u64("attempt"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

json::Value settlement_json(const OwnerSettlement& s) {
  json::Value out = json::Value::object();
  out["nativePid"] = s.native_pid;
  out["sidecarGeneration"] = s.sidecar_generation;
  out["attempt"] = s.attempt;
  return out;
}

}  // namespace

bool valid_failure(std::string_view text) {
  return error::from_code(text).has_value();
}

// Version "1.2.0" with build id "b7" gives "1.2.0-b7". Candidate and activation must carry exactly
// this key.
std::string runtime_key(const AppRuntimeRequirement& requirement) {
  return requirement.runtime.version + "-" + requirement.runtime.build_id;
}

AppRuntimeRequirement TransactionRecord::requirement() const {
  return transaction_predecessor::binding_requirement(binding, binding.runtime);
}

// Checks run from the record's own fields to those derived from them, so later steps can build on
// a sound binding. Most broken rules give transaction_invalid; errors from the predecessor checks
// are passed on unchanged.
std::expected<void, UpdateError> TransactionRecord::validate(
    const EnvironmentOrigins& origins) const {
  if (schema_version != 1 || !staging_paths::valid_transaction_id(id) || !counted(revision))
    return invalid();
  if (!counted(binding.generation) || binding.channel != "stable" ||
      !sha256_text(binding.catalog_sha256) || !sha256_text(binding.updater_sha256))
    return invalid();
  if (reference.schema_version != 1 || reference.generation != binding.generation ||
      !sha256_text(reference.sha256) || reference.sha256 != binding.catalog_sha256)
    return invalid();
  // The URL must be the one this build would form from its origins, so a record written under
  // other origins is refused even if its hashes agree.
  if (reference.url !=
      transaction_predecessor::catalog_url(origins.of(binding.environment), binding.generation))
    return invalid();
  const AppRuntimeRequirement required = requirement();
  if (!required.validate())
    return invalid();
  if (predecessor)
    CALDERMOSS_CHECK(predecessor->validate(id, binding, origins));
  // A retained transport meets the same rules as a predecessor but excludes one, and it is
  // accepted only once the stage is activated or healthy.
  if (retained_transport) {
    CALDERMOSS_CHECK(retained_transport->validate(id, binding, origins));
    if (predecessor || (stage != Stage::activated && stage != Stage::healthy))
      return invalid();
  }
  // Candidate and activation repeat the runtime they belong to. Requiring equality with the
  // binding keeps a record from pairing one release with another release's runtime.
  const std::string key = runtime_key(required);
  if (candidate && (candidate->schema_version != 1 || candidate->key != key ||
                    candidate->requirement != required))
    return invalid();
  // The previous and replacement keys may name other runtimes, so they are checked for form only.
  if (activation &&
      (activation->schema_version != 1 || activation->requirement != required ||
       activation->active_key != key || !optional_version_key(activation->previous_key) ||
       !optional_version_key(activation->replacement_key)))
    return invalid();
  if (settlement &&
      (settlement->native_pid < 1 || settlement->sidecar_generation > kMaxExactInteger ||
       !counted(settlement->attempt)))
    return invalid();
  // Comes last because it looks mainly at which members are present; their contents have been
  // checked above.
  if (!stage_rules(*this))
    return invalid();
  return {};
}

// Equality covers the whole requirement, so the same app version with a different runtime does not
// count. An empty `installed` gives false.
bool TransactionRecord::activated_installation(
    const std::optional<AppRuntimeRequirement>& installed) const {
  return stage == Stage::activated && installed && *installed == requirement();
}

// The requirement has three outcomes: a value, none, or an error. It starts as none, and only the
// "missing" error leaves it so; other errors are kept, so that a faulty requirement is not
// mistaken for an absent one.
BuiltIn BuiltIn::current() {
  BuiltIn out{std::optional<AppRuntimeRequirement>{},
              std::string(runtime_setup::requirements::build::app_version())};
  auto packaged = runtime_setup::requirements::packaged_requirement();
  if (packaged)
    out.requirement = std::optional(std::move(*packaged));
  else if (packaged.error() != runtime_setup::error::codes::requirement_missing)
    out.requirement = std::unexpected(error::runtime_error(packaged.error()));
  return out;
}

std::expected<void, UpdateError> check_download_environment(
    const TransactionRecord& record, Environment environment,
    const std::optional<AppRuntimeRequirement>& installed, const BuiltIn& built_in) {
  // The same environment is accepted at once, whatever the stage and without consulting the
  // built-in requirement.
  if (record.binding.environment == environment)
    return {};
  // A staging build of this target may be followed by a production download once it runs.
  const bool promotion = record.binding.environment == Environment::staging &&
                         record.binding.app_target == catalog_contracts::kRunningTarget &&
                         environment == Environment::production;
  // While the record is only activated, the requirement passed in by the caller is the proof that
  // the staging build is installed.
  if (promotion && record.activated_installation(installed))
    return {};
  // An error kept in the built-in requirement surfaces here, taking the place of
  // requirement_mismatch.
  CALDERMOSS_TRY(packaged, built_in.requirement);
  // For a healthy record the proof comes from the running build: both its version and its packaged
  // requirement must match, so an old healthy record does not open the way for a different build.
  if (promotion && record.stage == Stage::healthy &&
      record.binding.app_version == built_in.app_version && packaged &&
      *packaged == record.requirement())
    return {};
  return std::unexpected(UpdateError::requirement_mismatch);
}

std::expected<void, UpdateError> TransactionRecord::check_download_environment(
    Environment environment, const std::optional<AppRuntimeRequirement>& installed) const {
  return transaction_state::check_download_environment(*this, environment, installed,
                                                       BuiltIn::current());
}

// Most optional members are written as null and must be present when read back. Retained transport
// and downloaded repair are left out instead, and the reader accepts their absence.
json::Value to_json(const TransactionRecord& r) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = r.schema_version;
  out["id"] = r.id;
  out["revision"] = r.revision;
  out["binding"] = catalog::to_json(r.binding);
  out["reference"] = catalog_contracts::to_json(r.reference);
  out["predecessor"] = r.predecessor ? transaction_predecessor::to_json(*r.predecessor) : nullptr;
  if (r.retained_transport)
    out["retainedTransport"] = transaction_predecessor::to_json(*r.retained_transport);
  out["stage"] = named_enum::to_string(r.stage);
  out["candidate"] =
      r.candidate ? runtime_setup::update_runtime::to_json(*r.candidate) : json::Value(nullptr);
  // Written only when set, so a false value and a missing key look the same in the file.
  if (r.downloaded_repair)
    out["downloadedRepair"] = true;
  out["activation"] =
      r.activation ? runtime_setup::update_runtime::to_json(*r.activation) : json::Value(nullptr);
  out["settlement"] = r.settlement ? settlement_json(*r.settlement) : json::Value(nullptr);
  out["retired"] = nullable(r.retired);
  out["failureCode"] = nullable(r.failure_code);
  return out;
}

// Stops at the first member that cannot be read and returns its error, so a partly filled record
// does not reach the caller.
std::expected<TransactionRecord, json::ReadError> read_record(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  TransactionRecord out;
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(out.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(out.revision, r.u64("revision"));
  CALDERMOSS_TRY(binding, r.value("binding"));
  CALDERMOSS_TRY_ASSIGN(out.binding, catalog::read_binding(*binding));
  CALDERMOSS_TRY(reference, r.value("reference"));
  CALDERMOSS_TRY_ASSIGN(out.reference, catalog_contracts::read_catalog_reference(*reference));
  CALDERMOSS_TRY(predecessor, nullable_member(r, "predecessor"));
  if (predecessor)
    CALDERMOSS_TRY_ASSIGN(out.predecessor, transaction_predecessor::read_predecessor(*predecessor));
  // Here both a missing key and null mean none, unlike the members read through nullable_member().
  if (const json::Value* retained = r.optional_value("retainedTransport");
      retained && !retained->is_null())
    CALDERMOSS_TRY_ASSIGN(out.retained_transport,
                          transaction_predecessor::read_predecessor(*retained));
  // The names come from the same enum table that to_json() writes with, so renaming a stage there
  // makes stored records unreadable.
  CALDERMOSS_TRY(stage, r.string("stage"));
  const auto parsed_stage = named_enum::from_string<TransactionStage>(stage);
  if (!parsed_stage)
    return std::unexpected(json::ReadError::invalid(r.member_path("stage"), "unknown stage"));
  out.stage = *parsed_stage;
  CALDERMOSS_TRY(candidate, nullable_member(r, "candidate"));
  if (candidate)
    CALDERMOSS_TRY_ASSIGN(out.candidate, runtime_setup::update_runtime::read_candidate(*candidate));
  if (r.has("downloadedRepair"))
    CALDERMOSS_TRY_ASSIGN(out.downloaded_repair, r.boolean("downloadedRepair"));
  CALDERMOSS_TRY(activation, nullable_member(r, "activation"));
  if (activation)
    CALDERMOSS_TRY_ASSIGN(out.activation,
                          runtime_setup::update_runtime::read_activation(*activation));
  CALDERMOSS_TRY(settlement, nullable_member(r, "settlement"));
  if (settlement)
    CALDERMOSS_TRY_ASSIGN(out.settlement, read_settlement(*settlement));
  CALDERMOSS_TRY(retired, nullable_member(r, "retired"));
  if (retired)
    CALDERMOSS_TRY_ASSIGN(out.retired, json::as_bool(*retired, r.member_path("retired")));
  CALDERMOSS_TRY(failure, nullable_member(r, "failureCode"));
  if (failure)
    CALDERMOSS_TRY_ASSIGN(out.failure_code,
                          json::as_string(*failure, r.member_path("failureCode")));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

}  // namespace caldermoss::app_updates::transaction_state
