#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"
#include "secret_vault/detail/vault_state.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault {
namespace detail {

std::expected<void, VaultError> write_receipt(VaultState& state, std::string_view project_id,
                                              std::string_view request_id, std::int64_t revision,
                                              const std::vector<std::string>& keys) {
  json::Value array = json::Value::array();
  for (const auto& key : keys)
    array.push_back(key);
  auto text = json::write(array);
  if (!text)
    return std::unexpected(VaultError::invalid_input);
  auto stmt = state.connection.statement(
      "INSERT INTO secret_capture_receipts(project_id,request_id,revision,submitted_keys) "
      "VALUES(?1,?2,?3,?4) ON CONFLICT(project_id,request_id) DO UPDATE SET "
      "revision=excluded.revision,submitted_keys=excluded.submitted_keys");
  if (!stmt)
    return std::unexpected(stmt.error());
  std::expected<void, VaultError> done = stmt->bind(1, project_id);
  if (done)
    done = stmt->bind(2, request_id);
  if (done)
    done = stmt->bind(3, revision);
  if (done)
    done = stmt->bind(4, std::string_view(*text));
  if (done)
    done = stmt->run();
  return done;
}

}  // namespace detail

std::expected<ProjectSnapshot, VaultError> Vault::save_capture(
    std::string_view project_id, std::string_view request_id, std::vector<SecretInput> inputs,
    const std::vector<std::string>& reused, std::int64_t expected) {
  if (request_id.empty())
    return std::unexpected(VaultError::invalid_input);
  return save_project_submission(project_id, std::move(inputs), reused, expected, request_id);
}

std::expected<std::optional<CaptureReceipt>, VaultError> Vault::capture_receipt(
    std::string_view project_id, std::string_view request_id) {
  if (auto valid = SecretScope::project(project_id).validate(); !valid)
    return std::unexpected(valid.error());
  auto stmt = state_->connection.statement(
      "SELECT revision,submitted_keys FROM secret_capture_receipts WHERE project_id=?1 AND "
      "request_id=?2");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b)
    return std::unexpected(b.error());
  if (auto b = stmt->bind(2, request_id); !b)
    return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  if (!*row)
    return std::optional<CaptureReceipt>{};
  auto revision = stmt->integer(0);
  if (!revision)
    return std::unexpected(revision.error());
  auto text = stmt->text(1);
  if (!text)
    return std::unexpected(text.error());
  auto parsed = json::parse(*text);
  if (!parsed)
    return std::unexpected(VaultError::corrupt_vault);
  auto array = json::ArrayReader::over(*parsed);
  if (!array)
    return std::unexpected(VaultError::corrupt_vault);
  auto keys = array->strings();
  if (!keys)
    return std::unexpected(VaultError::corrupt_vault);
  return std::optional<CaptureReceipt>(CaptureReceipt{std::move(*keys), *revision});
}

std::expected<std::optional<CaptureReceipt>, VaultError> Vault::current_capture_receipt(
    std::string_view project_id, std::string_view request_id) {
  auto receipt = capture_receipt(project_id, request_id);
  if (!receipt)
    return receipt;
  auto revision = detail::scope_revision(*state_, SecretScope::project(project_id));
  if (!revision)
    return std::unexpected(revision.error());
  if (*receipt && (*receipt)->revision != *revision)
    return std::unexpected(VaultError::revision_conflict);
  return receipt;
}

}  // namespace caldermoss::secret_vault
