#pragma once

// Ending a save the agent service announced but never recorded an intent for. Its values may sit
// staged in the vault or may never have reached it: staged ones are aborted, and an operation that
// left nothing is fenced, so the vault refuses to stage or commit it later. Only an operation that
// provably belongs to the import state the agent service now reports is touched; every doubt
// answers nothing and changes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imports/environment/private/environment_private.hpp"
#include "secret_vault/error.hpp"
#include "secret_vault/vault.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::environment_unissued {

using environment_private::EnvironmentAuthority;

// The import state an operation belonged to, as canonical JSON: the same for two authorities that
// differ only in their references to this request's turn (authority, import and request revisions)
// or in the generations. Fails with the environment message when it cannot be written.
std::expected<std::string, std::string> subject(const EnvironmentAuthority& authority);

// What the vault did with an unissued operation it could settle.
struct Attestation {
  std::optional<std::string> stage_authority_ref;  // when values had been staged
  std::string attestation_ref;
  std::string checked_at;
  friend bool operator==(const Attestation&, const Attestation&) = default;
};

struct UnissuedOperation {
  std::string project_id;
  std::string operation_id;
  std::string import_ref;
  std::string subject;  // of the current authority
  std::optional<std::uint64_t> request_revision;
};

// On the vault worker: fences an operation never stored, aborts a staged one made for this very
// state, and answers nothing for everything else.
std::expected<std::optional<Attestation>, secret_vault::VaultError> settle(
    secret_vault::Vault& vault, const UnissuedOperation& operation);

// The settling for the current authority, as one import operation of the project's secrets.
// Fails with the environment message (no subject), the deleted-project text, or the vault
// step's message.
std::expected<std::optional<Attestation>, std::string> reconcile_unissued(
    project_secrets::service::ProjectSecretService& secrets, const EnvironmentAuthority& authority,
    std::string_view operation_id);

}  // namespace caldermoss::imports::environment_unissued
