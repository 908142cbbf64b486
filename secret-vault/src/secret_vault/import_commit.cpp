/*
 * Commits a staged environment import to a project as one scoped change. The request is first
 * checked on its own, then the stored record is loaded and the decision is compared with the
 * staged values and the project's current names. Values to write are queued and touch the database
 * only after every selection has passed. They then share one revision, and the receipt is stored
 * in the import record, from which a repeated request is answered.
 */
#include <algorithm>
#include <set>
#include <utility>

#include "result/try.hpp"
#include "secret_vault/detail/import_storage.hpp"
#include "secret_vault/environment_name.hpp"
#include "secret_vault/vault.hpp"
#include "text/ascii.hpp"

namespace caldermoss::secret_vault {
namespace {

namespace storage = detail::import_storage;
using detail::ImportStateKind;
using detail::StoredImport;
using detail::StoredImportValue;

constexpr std::size_t kMaxIntentBytes = 1024 * 1024;
constexpr std::size_t kMaxSelections = 500;

using KeySet = std::set<std::string, std::less<>>;

// Stops at the first duplicate and leaves the set partly filled, so the set is usable only after a
// true result.
bool distinct_into(const std::vector<std::string>& keys, KeySet& out) {
  for (const auto& k : keys) {
    if (!out.insert(k).second)
      return false;
  }
  return true;
}

// The request's own rules, checked before the database is locked.
std::expected<void, VaultError> check_request(const ImportEnvironmentCommit& request,
                                              KeySet& selected, KeySet& reused, KeySet& replaced,
                                              KeySet& blank) {
  if (request.intent.size() > kMaxIntentBytes)
    return std::unexpected(VaultError::invalid_input);
  for (const auto& s : request.selections)
    selected.insert(s.key);
  // A set smaller than the list means a repeated key: A, B, A gives 2 against 3 and is refused.
  if (selected.size() > kMaxSelections || selected.size() != request.selections.size())
    return std::unexpected(VaultError::invalid_input);
  if (!distinct_into(request.reused_keys, reused) ||
      !distinct_into(request.replaced_keys, replaced) || !distinct_into(request.blank_keys, blank))
    return std::unexpected(VaultError::invalid_input);
  // The three lists only qualify selections, so a key in one of them that was not selected is an
  // error.
  for (const auto* list : {&reused, &replaced, &blank}) {
    for (const auto& k : *list) {
      if (!selected.contains(k))
        return std::unexpected(VaultError::invalid_input);
    }
  }
  // Keeping the project's value and overwriting it exclude each other. A blank key may be in
  // either list.
  for (const auto& k : reused) {
    if (replaced.contains(k))
      return std::unexpected(VaultError::invalid_input);
  }
  // Two selected names may not differ by case alone: Path and PATH both fold to path, leaving 1
  // entry against 2.
  std::set<std::string> folded;
  for (const auto& k : selected) {
    if (!is_environment_name(k))
      return std::unexpected(VaultError::invalid_input);
    folded.insert(text::ascii_lower(k));
  }
  if (folded.size() != selected.size())
    return std::unexpected(VaultError::invalid_input);
  return {};
}

// A name already in the project that a selection key matches only when case is ignored.
bool clashes(std::string_view name, const KeySet& selected) {
  const auto folded = text::ascii_lower(name);
  return std::ranges::any_of(selected, [&](const std::string& key) {
    // An exact match is no clash here; the selection loop later handles it as reuse or
    // replacement. An existing Token clashes with a selected TOKEN, while an existing TOKEN does
    // not.
    return key != name && text::ascii_lower(key) == folded;
  });
}

// An absent source_ref matches only an absent one. The result points into record.values and must
// not be used after the staged content is dropped.
const StoredImportValue* staged_value(const StoredImport& record, std::string_view key,
                                      const std::optional<std::string>& source_ref) {
  for (const auto& v : record.values) {
    if (v.key == key && v.source_ref == source_ref)
      return &v;
  }
  return nullptr;
}

}  // namespace

std::expected<ImportEnvironmentReceipt, VaultError> Vault::commit_import_environment(
    ImportEnvironmentCommit request) {
  KeySet selected, reused, replaced, blank;
  CALDERMOSS_CHECK(check_request(request, selected, reused, replaced, blank));

  auto& state = *state_;
  const auto scope = SecretScope::project(request.scope.project_id);
  // This view points into request.scope, which must stay unmoved while the change runs; only
  // request.intent is moved out.
  const std::string_view project_id = request.scope.project_id;
  return detail::change_scope(
      state, scope,
      [&](detail::ScopeChange& change) -> std::expected<ImportEnvironmentReceipt, VaultError> {
        CALDERMOSS_TRY(loaded, storage::load(state, request.scope));
        if (!loaded)
          return std::unexpected(VaultError::secret_missing);
        StoredImport& record = *loaded;
        // Answered before the revision check, so a retry after a lost reply still gets its receipt
        // although the commit itself moved the revision. A different intent for the same import is
        // a conflict.
        if (record.kind() == ImportStateKind::committed) {
          // A repeat of the same decision is answered from the stored receipt.
          if (record.receipt->intent != request.intent)
            return std::unexpected(VaultError::revision_conflict);
          return *record.receipt;
        }
        if (record.kind() == ImportStateKind::aborted)
          return std::unexpected(VaultError::revision_conflict);

        // Every staged value must be either taken or explicitly given up by the decision.
        for (const auto& v : record.values) {
          const bool taken = std::ranges::any_of(request.selections, [&](const auto& s) {
            return s.key == v.key && s.source_ref == v.source_ref;
          });
          // A staged value passes only when a selection names both its key and its source_ref. A
          // reused key keeps the project's value, so a staged value for it is refused and not
          // silently lost.
          if (reused.contains(v.key) || !taken)
            return std::unexpected(VaultError::invalid_input);
        }

        CALDERMOSS_TRY(prior, change.check(request.scope.expected_revision));
        CALDERMOSS_TRY(listed, detail::list_metadata(state, scope));
        for (const auto& m : listed.secrets) {
          if (clashes(m.name, selected))
            return std::unexpected(VaultError::invalid_input);
        }
        // Blank names have their own table and need the same clash test as the secrets above.
        CALDERMOSS_CHECK(state.connection.each_row(
            "SELECT name FROM import_environment_blanks WHERE project_id=?1",
            [&](const detail::Statement& row) -> std::expected<void, VaultError> {
              CALDERMOSS_TRY(name, row.text(0));
              if (clashes(name, selected))
                return std::unexpected(VaultError::invalid_input);
              return {};
            },
            project_id));

        std::vector<std::pair<std::string, SecretValue>> queue;
        for (const auto& selection : request.selections) {
          const auto& key = selection.key;
          CALDERMOSS_TRY(secret, detail::read_secret(state, scope, key));
          CALDERMOSS_TRY(has_blank, detail::has_blank(state, project_id, key));
          const bool has_secret = secret.has_value();
          const bool present = has_secret || has_blank;
          if (reused.contains(key)) {
            if (!present)
              return std::unexpected(VaultError::secret_missing);
            // The request must describe the project as it is: the key is listed as blank exactly
            // when a blank row exists and no secret does.
            if (blank.contains(key) != (has_blank && !has_secret))
              return std::unexpected(VaultError::invalid_input);
            continue;
          }
          // Overwriting needs explicit consent through replaced_keys. A key listed there that no
          // longer exists is simply written as new.
          if (present && !replaced.contains(key))
            return std::unexpected(VaultError::revision_conflict);
          const auto* staged = staged_value(record, key, selection.source_ref);
          if (staged == nullptr)
            return std::unexpected(VaultError::secret_missing);
          // An empty staged value and a place in blank_keys must go together; either one alone is
          // refused.
          if (blank.contains(key) != staged->value.empty())
            return std::unexpected(VaultError::invalid_input);
          queue.emplace_back(key, staged->value.clone());
        }

        // A decision that only reuses keys writes no values and leaves the revision alone.
        // Otherwise the bump comes first, because the secrets are written with the new number.
        if (!queue.empty())
          CALDERMOSS_CHECK(change.bump());
        const std::int64_t revision = change.revision();
        for (auto& [key, value] : queue) {
          if (!value.empty()) {
            SecretInput input(key, std::move(value));
            CALDERMOSS_CHECK(input.validate());
            CALDERMOSS_CHECK(detail::write_secret(state, scope, input, revision));
            continue;
          }
          // A blank replaces any secret of that name, so the secret goes first. The key may
          // already be blank, which the insert tolerates.
          CALDERMOSS_CHECK(state.connection.run(
              "DELETE FROM secrets WHERE scope_kind='project' AND scope_id=?1 AND name=?2",
              project_id, key));
          CALDERMOSS_CHECK(state.connection.run(
              "INSERT INTO import_environment_blanks(project_id,name) VALUES(?1,?2) "
              "ON CONFLICT DO NOTHING",
              project_id, key));
        }

        ImportEnvironmentReceipt receipt;
        CALDERMOSS_TRY_ASSIGN(receipt.receipt_ref, storage::reference());
        receipt.scope = request.scope;
        receipt.intent = std::move(request.intent);
        receipt.prior_revision = prior;
        receipt.revision = revision;
        // The key sets are ordered, so each list comes out in ascending byte order.
        for (const auto& k : selected) {
          if (!reused.contains(k) && !blank.contains(k))
            receipt.saved_keys.push_back(k);
        }
        for (const auto& k : reused) {
          if (!blank.contains(k))
            receipt.reused_keys.push_back(k);
        }
        receipt.blank_keys.assign(blank.begin(), blank.end());
        CALDERMOSS_TRY_ASSIGN(receipt.committed_at, storage::timestamp());

        // The receipt and the removal of the staged values are stored by the same write, so a
        // committed record has its receipt for later repeats.
        record.receipt = receipt;
        record.drop_staged_content();
        CALDERMOSS_CHECK(storage::write(state, record));
        return receipt;
      });
}

}  // namespace caldermoss::secret_vault
