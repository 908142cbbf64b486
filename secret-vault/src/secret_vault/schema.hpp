#pragma once

// The vault database: its identity, settings, tables, verification and upgrades.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "secret_vault/crypto.hpp"
#include "secret_vault/detail/sqlite.hpp"
#include "secret_vault/error.hpp"

namespace caldermoss::secret_vault::schema {

using Connection = detail::Connection;

// "CMV1" as a big-endian number.
inline constexpr std::int64_t kApplicationId = 1129141809;
inline constexpr std::int64_t kUserVersion = 4;
// Sealed into every vault's header (provider "openai", name "vault-header", revision 1): opening
// it proves that the key belongs to the database.
inline constexpr std::string_view kKeyCheckText = "caldermoss secret vault key check";
static_assert(kKeyCheckText.size() == 33);

// Opens an existing database read-write (never creates it) and applies the connection settings.
std::expected<Connection, VaultError> connect(const std::filesystem::path& path);
// Creates the current schema and the key-check header in an empty database.
std::expected<void, VaultError> initialize(Connection& connection, const crypto::VaultKey& key);
// Checks identity, key and integrity, upgrades older schemas and switches to WAL.
std::expected<void, VaultError> verify(Connection& connection, const crypto::VaultKey& key);

}  // namespace caldermoss::secret_vault::schema
