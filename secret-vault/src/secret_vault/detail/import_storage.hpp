#pragma once

// Sealed rows of environment-import operations. These helpers run inside the caller's
// transaction and never open, commit or roll back one themselves.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secret_vault/detail/import_record.hpp"
#include "secret_vault/detail/vault_state.hpp"

namespace caldermoss::secret_vault::detail::import_storage {

inline constexpr std::size_t kMaxRefBytes = 128;
inline constexpr std::size_t kProofSize = 32;

// 1 to 128 bytes of UTF-8 without control characters.
bool valid_ref(std::string_view text);

std::expected<void, VaultError> validate_scope(const ImportEnvironmentScope& scope);
// The record of an operation, checked against its row; nothing when there is no row.
std::expected<std::optional<StoredImport>, VaultError> read_by_key(VaultState& state,
                                                                   std::string_view project_id,
                                                                   std::string_view operation_id);
// As read_by_key for a validated scope; revision_conflict when the stored scope differs.
std::expected<std::optional<StoredImport>, VaultError> load(VaultState& state,
                                                            const ImportEnvironmentScope& scope);
// Seals the record and inserts or updates its row.
std::expected<void, VaultError> write(VaultState& state, const StoredImport& record);

// SHA-256 over the staged content, independent of the order of the values.
std::expected<std::array<std::uint8_t, kProofSize>, VaultError> equality_proof(
    const ImportEnvironmentStage& stage);
// A fresh random v4 UUID in lower case.
std::expected<std::string, VaultError> reference();
// The current UTC time in RFC 3339.
std::expected<std::string, VaultError> timestamp();

}  // namespace caldermoss::secret_vault::detail::import_storage

namespace caldermoss::secret_vault::detail {

// Turns a record without receipt into an aborted one: the staged content and the proof are wiped
// and an abort record with a fresh reference and time replaces any earlier one.
std::expected<void, VaultError> abort_stored(StoredImport& record,
                                             std::optional<std::string> intent);

}  // namespace caldermoss::secret_vault::detail
