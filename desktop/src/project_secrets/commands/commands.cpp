/*
 * Carries out the project secret commands and turns their results into JSON or an error text. The
 * commands that save, delete or show first begin an operation on the vault and keep its result
 * until they return, then normalize the project id and key before calling the secret service.
 * Saving and showing also ask the agent service whether it knows the project. The first failed
 * step ends the command with its message, so later steps do not run.
 */
#include "project_secrets/commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "project_secrets/validation/validation.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::project_secrets::commands {

namespace {

// Any successful reply means the agent service knows the project; its body is not inspected.
std::expected<void, std::string> check_project(sidecar::SidecarSupervisor& supervisor,
                                               std::string_view project_id) {
  // An id that cannot be made into a path fails here, before a request is sent.
  auto path = service::project_path(project_id);
  if (!path)
    return std::unexpected(std::move(path.error()));
  auto reply = sidecar::supervisor_http::get_project_json(supervisor, *path);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  return {};
}

// A project id and key that have both passed normalization; normalize_target is what builds it
// here, so code holding a Target need not check them again.
struct Target {
  std::string project_id;
  std::string key;
};

// The id is checked first, so when both are bad the caller hears about the id. Both strings are
// taken by value so that they can be moved along without copies.
std::expected<Target, std::string> normalize_target(std::string project_id, std::string key) {
  auto id = validation::normalize_required(std::move(project_id), service::kProjectIdLabel);
  if (!id)
    return std::unexpected(std::move(id.error()));
  auto normalized_key = validation::normalize_project_secret_key(std::move(key));
  if (!normalized_key)
    return std::unexpected(std::move(normalized_key.error()));
  return Target{std::move(*id), std::move(*normalized_key)};
}

}  // namespace

// Takes no vault and begins no operation, unlike the other commands.
std::expected<json::Value, std::string> list_project_secrets(const ProjectSecretService& service,
                                                             std::string project_id) {
  auto records = service.list_project_secrets(std::move(project_id));
  if (!records)
    return std::unexpected(std::move(records.error()));
  return validation::list_result_json(*records);
}

// The reply describes the saved record as written by validation::to_json; the value itself is
// moved into the service.
std::expected<json::Value, std::string> save_project_secret(
    const SecretVault& vault, ProjectSecretService& service, sidecar::SidecarSupervisor& supervisor,
    std::string project_id, std::string key, secret::SecretString value,
    std::optional<std::string> description) {
  auto operation = vault.begin_native_operation();
  if (!operation)
    return std::unexpected(std::move(operation.error()));
  // check_project borrows project_id as a view, so it has to run before normalize_target takes the
  // string by move.
  if (auto known = check_project(supervisor, project_id); !known)
    return std::unexpected(std::move(known.error()));
  auto target = normalize_target(std::move(project_id), std::move(key));
  if (!target)
    return std::unexpected(std::move(target.error()));
  // Trimming serves this test only. A value of blanks is refused, while one with blanks around its
  // text is passed on with them. The message is built from the normalized key and does not contain
  // the value. The test must come before the move below.
  if (text::trim(value.reveal()).empty())
    return std::unexpected(target->key + std::string(validation::kRequiredSuffix));
  auto saved = service.save_project_secret(target->project_id, target->key, std::move(value),
                                           std::move(description));
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  return validation::to_json(*saved);
}

// Does not ask the agent service about the project, so a secret can be deleted when that service
// is down or no longer knows the project. The reply is the list returned by the service after the
// deletion.
std::expected<json::Value, std::string> delete_project_secret(const SecretVault& vault,
                                                              ProjectSecretService& service,
                                                              std::string project_id,
                                                              std::string key) {
  auto operation = vault.begin_native_operation();
  if (!operation)
    return std::unexpected(std::move(operation.error()));
  auto target = normalize_target(std::move(project_id), std::move(key));
  if (!target)
    return std::unexpected(std::move(target.error()));
  auto records = service.delete_project_secret(target->project_id, target->key);
  if (!records)
    return std::unexpected(std::move(records.error()));
  return validation::list_result_json(*records);
}

// The value goes to the presenter's window and never into the reply, which is just true.
std::expected<json::Value, std::string> show_project_secret_value(
    const SecretVault& vault, ProjectSecretService& service, sidecar::SidecarSupervisor& supervisor,
    const platform::SecretWindowPresenter& window, std::string project_id, std::string key,
    std::stop_token stop) {
  // Held until the window has been closed.
  auto operation = vault.begin_native_operation();
  if (!operation)
    return std::unexpected(std::move(operation.error()));
  auto target = normalize_target(std::move(project_id), std::move(key));
  if (!target)
    return std::unexpected(std::move(target.error()));
  // Runs before the value is fetched, so for an unknown project the secret is not read at all.
  if (auto known = check_project(supervisor, target->project_id); !known)
    return std::unexpected(std::move(known.error()));
  auto value = service.value_for_view(target->project_id, target->key, std::nullopt);
  if (!value)
    return std::unexpected(std::move(value.error()));
  // The presenter owns the value from here and zeroes it once the window is closed.
  auto shown = window.show(target->key, std::move(*value), std::move(stop));
  // The presenter's own error is replaced with a fixed text, so its details do not reach the
  // caller.
  if (!shown)
    return std::unexpected(std::string(service::kValueNotShownText));
  return json::Value(true);
}

}  // namespace caldermoss::project_secrets::commands
