/*
 * Stores a receipt for a captured submission and reads it back by project and request id. The
 * submitted keys are kept as the text of a JSON array beside the revision, and text that does not
 * read back as an array of strings is reported as a corrupt vault. A lookup can return the receipt
 * as stored or also require that the project is still at the receipt's revision.
 */
#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "secret_vault/detail/vault_state.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault {
namespace detail {

// Writing again for the same project and request replaces the revision and keys instead of
// failing. No transaction is opened here, so a caller that needs the receipt to commit together
// with other changes must provide one.
std::expected<void, VaultError> write_receipt(VaultState& state, std::string_view project_id,
                                              std::string_view request_id, std::int64_t revision,
                                              const std::vector<std::string>& keys) {
  json::Value array = json::Value::array();
  for (const auto& key : keys)
    array.push_back(key);
  auto text = json::write(array);
  if (!text)
    return std::unexpected(VaultError::invalid_input);
  return state.connection.run(
      "INSERT INTO secret_capture_receipts(project_id,request_id,revision,submitted_keys) "
      "VALUES(?1,?2,?3,?4) ON CONFLICT(project_id,request_id) DO UPDATE SET "
      "revision=excluded.revision,submitted_keys=excluded.submitted_keys",
      project_id, request_id, revision, *text);
}

}  // namespace detail

std::expected<ProjectSnapshot, VaultError> Vault::save_capture(
    std::string_view project_id, std::string_view request_id, std::vector<SecretInput> inputs,
    const std::vector<std::string>& reused, std::int64_t expected) {
  // Checked before the submission is saved, so an empty id changes nothing.
  if (request_id.empty())
    return std::unexpected(VaultError::invalid_input);
  return save_project_submission(project_id, std::move(inputs), reused, expected, request_id);
}

std::expected<std::optional<CaptureReceipt>, VaultError> Vault::capture_receipt(
    std::string_view project_id, std::string_view request_id) {
  CALDERMOSS_CHECK(SecretScope::project(project_id).validate());
  CALDERMOSS_TRY(row, state_->connection.query_row(
                          "SELECT revision,submitted_keys FROM secret_capture_receipts WHERE "
                          "project_id=?1 AND request_id=?2",
                          project_id, request_id));
  // A missing receipt is a success with an empty optional; callers must check both layers.
  if (!row)
    return std::optional<CaptureReceipt>{};
  CALDERMOSS_TRY(revision, row->integer(0));
  CALDERMOSS_TRY(text, row->text(1));
  auto parsed = json::parse(text);
  if (!parsed)
    return std::unexpected(VaultError::corrupt_vault);
  auto array = json::ArrayReader::over(*parsed);
  if (!array)
    return std::unexpected(VaultError::corrupt_vault);
  auto keys = array->strings();
  if (!keys)
    return std::unexpected(VaultError::corrupt_vault);
  return std::optional<CaptureReceipt>(CaptureReceipt{std::move(*keys), revision});
}

std::expected<std::optional<CaptureReceipt>, VaultError> Vault::current_capture_receipt(
    std::string_view project_id, std::string_view request_id) {
  CALDERMOSS_TRY(receipt, capture_receipt(project_id, request_id));
  CALDERMOSS_TRY(revision, detail::scope_revision(*state_, SecretScope::project(project_id)));
  // With a receipt at revision 7 and the project now at 8, the result is revision_conflict.
  // Without a receipt the empty optional is returned, whatever the project's revision.
  if (receipt && receipt->revision != revision)
    return std::unexpected(VaultError::revision_conflict);
  return receipt;
}

}  // namespace caldermoss::secret_vault
