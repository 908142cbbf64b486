#pragma once

// The one error of the vault library. Each kind has a fixed user message and a wire name; no other
// detail (path, database text, secret) ever travels with it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace caldermoss::secret_vault {

enum class VaultError : std::uint8_t {
  missing_master_key,
  invalid_master_key,
  missing_database,
  unsafe_permissions,
  unsafe_path,
  unsupported_format,
  corrupt_vault,
  storage_io,
  in_use,
  invalid_input,
  secret_missing,
  revision_conflict,
  project_deleted,
};

// The text shown to the user.
std::string_view message(VaultError error);
// The snake_case name sent to the front end ("revision_conflict").
std::string_view serialized_name(VaultError error);

// JSON form: the serialised name as a plain string.
void to_json(nlohmann::json& out, const VaultError& error);
void to_json(nlohmann::ordered_json& out, const VaultError& error);

}  // namespace caldermoss::secret_vault
