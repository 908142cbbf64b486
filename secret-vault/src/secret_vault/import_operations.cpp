/*
 * Stages, reads and aborts environment imports, and checks the receipts of committed ones. Each
 * operation is one stored record whose state follows from the receipt or abort it holds. Staging
 * validates the request and computes its equality proof before the database is touched; that proof
 * later lets an identical request succeed without a second write. Both single aborts go through
 * settle_abort, which loads, decides and writes in one transaction, while revocation aborts staged
 * records in bulk. Aborting erases the staged content but keeps scope and binding.
 */
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "result/try.hpp"
#include "secret_vault/detail/import_storage.hpp"
#include "secret_vault/environment_name.hpp"
#include "secret_vault/vault.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::secret_vault {

namespace storage = detail::import_storage;
using detail::ImportStateKind;
using detail::StoredImport;
using OptionalState = std::optional<ImportEnvironmentState>;

namespace {

constexpr std::size_t kMaxValueBytes = 1024 * 1024;
// Sums value bytes only; keys and source refs are not counted. Eight values of 1 MiB each fit
// exactly, and one more byte is refused.
constexpr std::size_t kMaxTotalBytes = 8 * 1024 * 1024;
// Counts distinct keys, not entries: one key given by three sources counts once.
constexpr std::size_t kMaxKeys = 500;
// Counts distinct source refs; entries without one add nothing.
constexpr std::size_t kMaxSourceRefs = 16;
// Applies to the binding and the private proof separately, not to their sum.
constexpr std::size_t kMaxTextBytes = 1024 * 1024;

// Everything a stage is checked for before the database is touched.
std::expected<void, VaultError> check_stage(const ImportEnvironmentStage& stage) {
  if (auto valid = storage::validate_scope(stage.scope); !valid)
    return valid;
  // These containers hold views into the stage, so the stage must not be changed while they are in
  // use.
  std::set<std::pair<std::string_view, std::optional<std::string_view>>> pairs;
  std::map<std::string, std::string_view> spelling;  // folded key to the first spelling seen
  std::set<std::string_view> sources;
  std::size_t total = 0;
  for (const auto& v : stage.values) {
    if (!is_environment_name(v.key))
      return std::unexpected(VaultError::invalid_input);
    // A NUL byte is valid UTF-8 and therefore needs its own test. An empty value passes.
    const auto value = v.value.reveal();
    // A value that is not UTF-8 could never be written back as the record's text.
    if (value.size() > kMaxValueBytes || value.find('\0') != std::string_view::npos ||
        !text::is_valid_utf8(value))
      return std::unexpected(VaultError::invalid_input);
    if (v.source_ref && !text::is_valid_utf8(*v.source_ref))
      return std::unexpected(VaultError::invalid_input);
    std::optional<std::string_view> source;
    if (v.source_ref)
      source = *v.source_ref;
    // The same key may come from several sources but only once from each: PATH from "a" and PATH
    // from "b" pass, while PATH twice with no source is refused.
    if (!pairs.emplace(v.key, source).second)
      return std::unexpected(VaultError::invalid_input);
    total += value.size();
    // Keys that differ only in ASCII case are refused: "Path" is stored under "path", and a later
    // "PATH" folds to the same entry with another spelling. An exact repeat from another source
    // passes.
    auto [it, inserted] = spelling.emplace(text::ascii_lower(v.key), v.key);
    if (!inserted && it->second != v.key)
      return std::unexpected(VaultError::invalid_input);
    if (v.source_ref)
      sources.insert(*v.source_ref);
  }
  if (total > kMaxTotalBytes || spelling.size() > kMaxKeys || sources.size() > kMaxSourceRefs)
    return std::unexpected(VaultError::invalid_input);
  if (stage.binding.size() > kMaxTextBytes || stage.private_proof.size() > kMaxTextBytes ||
      !text::is_valid_utf8(stage.binding) || !text::is_valid_utf8(stage.private_proof))
    return std::unexpected(VaultError::invalid_input);
  return {};
}

// Another project already uses the operation id.
std::expected<bool, VaultError> owned_elsewhere(detail::VaultState& state,
                                                std::string_view operation_id,
                                                std::string_view project_id) {
  // A record of the same project does not count here; the stage call finds that one with
  // storage::load and compares it.
  return state.connection.exists(
      "SELECT 1 FROM import_environment_operations WHERE operation_id=?1 AND project_id<>?2 "
      "LIMIT 1",
      operation_id, project_id);
}

// The record must hold an abort, as the optional is dereferenced without a test. The abort is
// copied, so the record stays whole.
OptionalState aborted_state(const StoredImport& record) {
  return ImportEnvironmentState(std::in_place_type<ImportEnvironmentAbort>, *record.abort);
}

}  // namespace

namespace detail {

// Changes the record in memory only, so the caller has to write it. Scope and binding are copied
// into the abort and also stay on the record. If making the reference or timestamp fails, the
// staged content is already gone from this copy; callers must then return the error and not write
// the record.
std::expected<void, VaultError> abort_stored(StoredImport& record,
                                             std::optional<std::string> intent) {
  record.drop_staged_content();
  record.equality_proof.clear();
  CALDERMOSS_TRY(ref, storage::reference());
  CALDERMOSS_TRY(at, storage::timestamp());
  record.abort = ImportEnvironmentAbort{record.scope, record.binding, std::move(intent),
                                        std::move(ref), std::move(at)};
  return {};
}

}  // namespace detail

std::expected<OptionalState, VaultError> Vault::read_import_environment(
    const ImportEnvironmentScope& scope) {
  CALDERMOSS_TRY(record, storage::load(*state_, scope));
  if (!record)
    return OptionalState{};
  // state() consumes the record, which is why it is moved: the values are handed over instead of
  // copied.
  return OptionalState(std::move(*record).state());
}

std::expected<void, VaultError> Vault::stage_import_environment(ImportEnvironmentStage stage) {
  CALDERMOSS_CHECK(check_stage(stage));
  // Has to be computed while the stage is still whole; its parts are moved into the record further
  // down.
  CALDERMOSS_TRY(proof, storage::equality_proof(stage));

  auto& state = *state_;
  return detail::change_scope(
      state, SecretScope::project(stage.scope.project_id),
      [&](detail::ScopeChange& change) -> std::expected<void, VaultError> {
        const auto& scope = stage.scope;
        CALDERMOSS_TRY(fenced,
                       state.connection.exists(
                           "SELECT 1 FROM import_environment_unissued WHERE operation_id=?1",
                           scope.operation_id));
        // A fenced id stays unusable for staging, even for the project that fenced it.
        if (fenced)
          return std::unexpected(VaultError::revision_conflict);
        CALDERMOSS_TRY(elsewhere, owned_elsewhere(state, scope.operation_id, scope.project_id));
        if (elsewhere)
          return std::unexpected(VaultError::revision_conflict);
        CALDERMOSS_TRY(existing, storage::load(state, scope));
        if (existing) {
          // The same request again: a committed record keeps its proof, so this holds after a
          // commit.
          if (!existing->abort && std::ranges::equal(existing->equality_proof, proof))
            return {};
          // Reached for an aborted record and for a different request under the same id, so an
          // aborted operation cannot be staged again.
          return std::unexpected(VaultError::revision_conflict);
        }
        // Comes after the repeat test on purpose of order: a retry that arrives once the project's
        // revision has moved on still succeeds, and only a new record must match
        // expected_revision.
        CALDERMOSS_CHECK(change.check(scope.expected_revision));
        // Gives a project without a scope row one at revision 0. A row that exists keeps its
        // revision because of OR IGNORE.
        CALDERMOSS_CHECK(state.connection.run(
            "INSERT OR IGNORE INTO secret_scopes(kind,id,revision) VALUES('project',?1,0)",
            scope.project_id));

        StoredImport record;
        // The local name scope refers to stage.scope, which is emptied here, so nothing below may
        // use it.
        record.scope = std::move(stage.scope);
        record.binding = std::move(stage.binding);
        record.private_proof = std::move(stage.private_proof);
        record.values.reserve(stage.values.size());
        for (auto& v : stage.values)
          record.values.push_back({std::move(v.source_ref), std::move(v.key), std::move(v.value)});
        record.equality_proof.assign(proof.begin(), proof.end());
        // With neither receipt nor abort set, the record counts as staged.
        return storage::write(state, record);
      });
}

namespace {

// How a stored operation answers an abort: the state to return as it stands, or nothing when the
// record was changed and must be written.
using AbortStep = std::function<std::expected<OptionalState, VaultError>(StoredImport&)>;

// Loads the operation, lets `step` settle it and writes it back when it changed, all in one
// immediate transaction.
std::expected<OptionalState, VaultError> settle_abort(detail::VaultState& state,
                                                      const ImportEnvironmentScope& scope,
                                                      const AbortStep& step) {
  // An error from the step returns before the write. An operation that does not exist gives an
  // empty result, not an error.
  return detail::in_transaction(state, [&]() -> std::expected<OptionalState, VaultError> {
    CALDERMOSS_TRY(record, storage::load(state, scope));
    if (!record)
      return OptionalState{};
    CALDERMOSS_TRY(settled, step(*record));
    if (settled)
      return settled;
    CALDERMOSS_CHECK(storage::write(state, *record));
    return aborted_state(*record);
  });
}

}  // namespace

// The outcome depends on the stored state. A committed operation returns its receipt if the intent
// matches, so the caller must look at which state came back. A staged one is aborted under this
// intent. An aborted one accepts the same intent again, or takes this one if it had none; a
// different intent is a conflict.
std::expected<OptionalState, VaultError> Vault::abort_import_environment(
    const ImportEnvironmentScope& scope, std::string_view intent) {
  return settle_abort(
      *state_, scope, [&](StoredImport& r) -> std::expected<OptionalState, VaultError> {
        switch (r.kind()) {
          case ImportStateKind::committed:
            if (r.receipt->intent != intent)
              return std::unexpected(VaultError::revision_conflict);
            return OptionalState(std::in_place, std::in_place_type<ImportEnvironmentReceipt>,
                                 *r.receipt);
          case ImportStateKind::staged:
            CALDERMOSS_CHECK(detail::abort_stored(r, std::string(intent)));
            break;
          case ImportStateKind::aborted:
            if (r.abort->intent && *r.abort->intent != intent)
              return std::unexpected(VaultError::revision_conflict);
            // Only the intent is set; the attestation reference and time of the first abort stay.
            r.abort->intent = std::string(intent);
            break;
        }
        // Empty means the record has to be written; settle_abort then builds the returned state
        // from it.
        return OptionalState{};
      });
}

// Aborts without naming an intent. It refuses a committed operation and an abort that already
// carries an intent. On an abort without one it returns the same attestation again.
std::expected<OptionalState, VaultError> Vault::abort_unissued_import_environment(
    const ImportEnvironmentScope& scope) {
  return settle_abort(*state_, scope,
                      [](StoredImport& r) -> std::expected<OptionalState, VaultError> {
                        switch (r.kind()) {
                          case ImportStateKind::committed:
                            return std::unexpected(VaultError::revision_conflict);
                          case ImportStateKind::staged:
                            CALDERMOSS_CHECK(detail::abort_stored(r, std::nullopt));
                            break;
                          case ImportStateKind::aborted:
                            if (r.abort->intent)
                              return std::unexpected(VaultError::revision_conflict);
                            break;
                        }
                        return OptionalState{};
                      });
}

// Without an import_ref this aborts the staged operations of all projects; with one, only those of
// that import. Committed and aborted records are not selected.
std::expected<void, VaultError> Vault::revoke_import_environments(
    std::optional<std::string_view> import_ref) {
  auto& state = *state_;
  return detail::in_transaction(state, [&]() -> std::expected<void, VaultError> {
    // The keys are collected first, so the table is not rewritten while the query is still walking
    // it.
    std::vector<std::pair<std::string, std::string>> keys;
    CALDERMOSS_CHECK(state.connection.each_row(
        "SELECT project_id,operation_id FROM import_environment_operations WHERE state='staged' "
        "AND (?1 IS NULL OR import_ref=?1)",
        [&](const detail::Statement& row) -> std::expected<void, VaultError> {
          auto project = row.text(0);
          auto operation = row.text(1);
          if (!project || !operation)
            return std::unexpected(VaultError::storage_io);
          keys.emplace_back(std::move(*project), std::move(*operation));
          return {};
        },
        import_ref));
    for (const auto& [project, operation] : keys) {
      CALDERMOSS_TRY(record, storage::read_by_key(state, project, operation));
      // The row said staged; anything else means row and record disagree.
      if (!record || record->kind() != ImportStateKind::staged)
        return std::unexpected(VaultError::corrupt_vault);
      // No intent is recorded, so a later abort_import_environment call can still put its own on
      // the record.
      CALDERMOSS_CHECK(detail::abort_stored(*record, std::nullopt));
      CALDERMOSS_CHECK(storage::write(state, *record));
    }
    return {};
  });
}

std::expected<std::vector<std::string>, VaultError> Vault::import_environment_blank_keys(
    std::string_view project_id) {
  auto& state = *state_;
  // Makes a project whose scope cannot be read an error here, not an empty list. The revision
  // itself is not used.
  CALDERMOSS_CHECK(detail::scope_revision(state, SecretScope::project(project_id)));
  std::vector<std::string> names;
  CALDERMOSS_CHECK(state.connection.each_row(
      "SELECT name FROM import_environment_blanks WHERE project_id=?1 ORDER BY name",
      [&](const detail::Statement& row) -> std::expected<void, VaultError> {
        CALDERMOSS_TRY(name, row.text(0));
        names.push_back(std::move(name));
        return {};
      },
      project_id));
  return names;
}

// A receipt holds only while the project stands at the revision it names: with a receipt at
// revision 7 and the project now at 8, the answer is revision_conflict. A staged or aborted
// operation has no receipt and gives secret_missing, as does an unknown one.
std::expected<ImportEnvironmentReceipt, VaultError> Vault::validate_import_environment_receipt(
    const ImportEnvironmentScope& scope, std::string_view receipt_ref) {
  auto& state = *state_;
  CALDERMOSS_TRY(record, storage::load(state, scope));
  if (!record || !record->receipt)
    return std::unexpected(VaultError::secret_missing);
  auto& receipt = *record->receipt;
  if (receipt.receipt_ref != receipt_ref)
    return std::unexpected(VaultError::revision_conflict);
  CALDERMOSS_TRY(revision, detail::scope_revision(state, SecretScope::project(scope.project_id)));
  // Any later change to the project's secrets raises its revision past the receipt's.
  if (revision != receipt.revision)
    return std::unexpected(VaultError::revision_conflict);
  // The name is a reference into the local record, so without the move the receipt would be
  // copied.
  return std::move(receipt);
}

}  // namespace caldermoss::secret_vault
