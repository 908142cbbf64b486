/*
 * Settles a save that has no recorded intent by looking up what the vault holds under its
 * operation id. reconcile_unissued turns the current authority into an UnissuedOperation and hands
 * settle to the project's secrets service to run. When the lookup finds no record, settle fences
 * the id; when it finds a stage or an intent-less abort, made_for must accept the stored binding
 * before the abort is requested. A revision_conflict from the vault becomes an empty answer, while
 * its other errors go back to the caller.
 */
#include "imports/environment/save/unissued/environment_unissued.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "imports/environment/save/stage/environment_stage.hpp"
#include "imports/environment/sources/environment_sources.hpp"

namespace caldermoss::imports::environment_unissued {
namespace {

using secret_vault::ImportEnvironmentAbort;
using secret_vault::ImportEnvironmentReceipt;
using secret_vault::ImportEnvironmentScope;
using secret_vault::ImportEnvironmentStage;
using secret_vault::VaultError;

// Absent text becomes JSON null rather than "", so an authority without a reference and one with
// an empty reference give different subjects.
json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Whether the binding stored with a staged operation was made for exactly this operation in the
// state the agent service reports now.
bool made_for(std::string_view stored, const ImportEnvironmentScope& scope,
              const UnissuedOperation& operation) {
  // A binding that cannot be read or is not valid counts as made for something else, which leaves
  // the stored operation untouched.
  auto binding = environment_stage::read_binding(stored);
  if (!binding || !binding->authority.valid() || !binding->input.valid())
    return false;
  // The scope derived from the binding must equal the scope stored beside it, so a binding that
  // belongs to another stage is not accepted.
  if (!(binding->scope() == scope) || binding->input.operation_id != operation.operation_id)
    return false;
  // The stored authority goes through the same function that produced operation.subject, so plain
  // text equality is enough.
  auto staged_for = subject(binding->authority);
  if (!staged_for || *staged_for != operation.subject)
    return false;
  // A stage for a newer turn of the request than the one reported is not ours to end.
  const auto& made_at = binding->authority.request_revision;
  // A stage made at revision 4 passes when 4 or 5 is reported and fails for 3 or for no revision;
  // one made without a revision passes.
  return !made_at || (operation.request_revision && *operation.request_revision >= *made_at);
}

}  // namespace

// The members written here decide which authorities count as the same state, both in made_for and
// in the subject given to the vault's fence.
std::expected<std::string, std::string> subject(const EnvironmentAuthority& authority) {
  json::Value proposal = json::Value::object();
  proposal["ref"] = authority.proposal.ref;
  proposal["revision"] = authority.proposal.revision;
  proposal["digest"] = authority.proposal.digest;
  json::Value out = json::Value::object();
  out["baselineSha"] = authority.baseline_sha;
  out["configurationRef"] = nullable(authority.configuration_ref);
  out["environmentRevision"] = authority.environment_revision;
  out["importRef"] = authority.import_ref;
  out["projectId"] = authority.project_id;
  out["proposal"] = std::move(proposal);
  out["requestRef"] = nullable(authority.request_ref);
  out["sourceRevision"] = authority.source_revision;
  auto text = json::write_canonical(out);
  if (!text)
    return std::unexpected(std::string(environment_sources::kUnconfirmed));
  return std::move(*text);
}

std::expected<std::optional<Attestation>, VaultError> settle(secret_vault::Vault& vault,
                                                             const UnissuedOperation& operation) {
  using Answer = std::expected<std::optional<Attestation>, VaultError>;
  // Success without an attestation, which callers can tell apart from a vault error.
  const Answer nothing = std::optional<Attestation>{};
  auto found =
      vault.lookup_import_environment_operation(operation.project_id, operation.operation_id);
  if (!found) {
    // The operation id belongs to another project.
    if (found.error() == VaultError::revision_conflict)
      return nothing;
    return std::unexpected(found.error());
  }
  if (!*found) {
    auto fenced = vault.fence_unissued_import_environment(
        {operation.project_id, operation.import_ref, operation.operation_id, operation.subject});
    if (!fenced) {
      if (fenced.error() == VaultError::revision_conflict)
        return nothing;
      return std::unexpected(fenced.error());
    }
    // No stage authority is given, which tells the caller that no staged values were found.
    return std::optional(Attestation{std::nullopt, std::move(fenced->attestation_ref),
                                     std::move(fenced->checked_at)});
  }

  // Both pointers refer into the lookup result and stay null for records this function must leave
  // alone.
  const ImportEnvironmentScope* scope = nullptr;
  const std::string* binding = nullptr;
  if (const auto* staged = std::get_if<ImportEnvironmentStage>(&**found)) {
    scope = &staged->scope;
    binding = &staged->binding;
  } else if (const auto* aborted = std::get_if<ImportEnvironmentAbort>(&**found);
             aborted != nullptr && !aborted->intent) {
    scope = &aborted->scope;
    binding = &aborted->binding;
  }
  // Committed, or aborted for a recorded intent: the intent path reports those.
  if (scope == nullptr || !made_for(*binding, *scope, operation))
    return nothing;

  // Copied because the scope is needed for the abort and again for the attestation, independent of
  // the pointer into the lookup result.
  const ImportEnvironmentScope held = *scope;
  auto ended = vault.abort_unissued_import_environment(held);
  if (!ended) {
    if (ended.error() == VaultError::revision_conflict)
      return nothing;
    return std::unexpected(ended.error());
  }
  // The vault may answer with no record or with another kind; neither proves an abort, so neither
  // yields an attestation.
  const auto* record = *ended ? std::get_if<ImportEnvironmentAbort>(&**ended) : nullptr;
  if (record == nullptr)
    return nothing;
  return std::optional(
      Attestation{held.authority_ref, record->attestation_ref, record->checked_at});
}

std::expected<std::optional<Attestation>, std::string> reconcile_unissued(
    project_secrets::service::ProjectSecretService& secrets, const EnvironmentAuthority& authority,
    std::string_view operation_id) {
  // Without a subject nothing can be matched, so a failure here returns before the vault is asked.
  auto current = subject(authority);
  if (!current)
    return std::unexpected(std::move(current.error()));
  UnissuedOperation operation{authority.project_id, std::string(operation_id), authority.import_ref,
                              std::move(*current), authority.request_revision};
  // The closure owns the operation, so the work refers to none of this function's locals.
  auto settled = secrets.import_operation(
      authority.project_id,
      [operation = std::move(operation)](secret_vault::Vault& v) { return settle(v, operation); });
  // The service's error may carry no message; the general text then takes its place.
  if (!settled)
    return std::unexpected(settled.error() ? std::move(*settled.error())
                                           : std::string(environment_sources::kValuesUnconfirmed));
  return std::move(*settled);
}

}  // namespace caldermoss::imports::environment_unissued
