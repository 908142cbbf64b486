#pragma once

// What an open Vault holds, and the readers and writers its operations share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "secret_vault/crypto.hpp"
#include "secret_vault/detail/sqlite.hpp"
#include "secret_vault/filesystem.hpp"
#include "secret_vault/types.hpp"

namespace caldermoss::secret_vault::detail {

// Members are destroyed in reverse: the connection closes first and the lock goes last, so no
// other process can get in while the database is still open here.
struct VaultState {
  std::shared_ptr<filesystem::VaultLock> lock;
  crypto::VaultKey key;
  std::filesystem::path directory;
  Connection connection;
};

inline constexpr std::string_view kMetadataColumns =
    "name,description,created_at,updated_at,revision,last_validated_at,validated_model";

std::expected<std::int64_t, VaultError> scope_revision(VaultState& state, const SecretScope& scope);
std::expected<std::optional<StoredSecret>, VaultError> read_secret(VaultState& state,
                                                                   const SecretScope& scope,
                                                                   std::string_view name);
std::expected<SecretMetadata, VaultError> metadata_row(const Statement& row);
std::expected<ScopeMetadata, VaultError> list_metadata(VaultState& state, const SecretScope& scope);
// Whether the project holds a blank (an empty value committed by an environment import).
std::expected<bool, VaultError> has_blank(VaultState& state, std::string_view project_id,
                                          std::string_view name);

std::expected<std::int64_t, VaultError> bump_scope(VaultState& state, const SecretScope& scope);
std::expected<void, VaultError> write_secret(VaultState& state, const SecretScope& scope,
                                             const SecretInput& input, std::int64_t revision);
std::expected<void, VaultError> write_receipt(VaultState& state, std::string_view project_id,
                                              std::string_view request_id, std::int64_t revision,
                                              const std::vector<std::string>& keys);

// ASCII letters folded to lower case, as the case-clash rules compare names.
std::string ascii_lower(std::string_view s);
// RFC 3339 UTC with nanoseconds only when not zero (trailing zeros removed).
std::expected<std::string, VaultError> now_rfc3339();

}  // namespace caldermoss::secret_vault::detail
