/*
 * Runs the list, save, delete and show commands as a chain of steps in which the first failure
 * returns its error text and skips the rest. The three that take a key normalize it together with
 * the project id before the secret service sees either. Save and show also ask the agent service
 * whether the project exists; list and delete do not, so they do not depend on its answer.
 */
#include "vault/project_secrets/commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::project_secrets::commands {

namespace {

// Any successful reply means the agent service knows the project; its body is not inspected.
std::expected<void, std::string> check_project(sidecar::SidecarSupervisor& supervisor,
                                               std::string_view project_id) {
  // An id that project_path refuses ends here, before any request is sent.
  CALDERMOSS_TRY(path, service::project_path(project_id));
  CALDERMOSS_CHECK(sidecar::supervisor_http::get_project_json(supervisor, path));
  return {};
}

struct Target {
  std::string project_id;
  std::string key;
};

// The project id is checked first, so when both arguments are bad the error is about the id.
std::expected<Target, std::string> normalize_target(std::string project_id, std::string key) {
  CALDERMOSS_TRY(id,
                 validation::normalize_required(std::move(project_id), service::kProjectIdLabel));
  CALDERMOSS_TRY(normalized_key, validation::normalize_project_secret_key(std::move(key)));
  return Target{std::move(id), std::move(normalized_key)};
}

}  // namespace

std::expected<json::Value, std::string> list_project_secrets(const ProjectSecretService& service,
                                                             std::string project_id) {
  CALDERMOSS_TRY(records, service.list_project_secrets(std::move(project_id)));
  return validation::list_result_json(records);
}

std::expected<json::Value, std::string> save_project_secret(
    const SecretVault& vault, ProjectSecretService& service, sidecar::SidecarSupervisor& supervisor,
    SaveTurn turn, std::string key, secret::SecretString value,
    std::optional<std::string> description) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held until the end
  // Reads turn.project_id, so it has to run before the next step moves that string away.
  CALDERMOSS_CHECK(check_project(supervisor, turn.project_id));
  CALDERMOSS_TRY(target, normalize_target(std::move(turn.project_id), std::move(key)));
  // Trimming serves this test only. A value of two spaces is refused with the normalized key in
  // the message, while " a " goes on to the service with both spaces.
  if (text::trim(value.reveal()).empty())
    return std::unexpected(target.key + std::string(validation::kRequiredSuffix));
  // The place taken at dispatch is handed over here, after the checks. If a check fails instead,
  // it goes away with `turn`.
  CALDERMOSS_TRY(saved,
                 service.save_project_secret(std::move(turn.place), target.project_id, target.key,
                                             std::move(value), std::move(description)));
  return validation::to_json(saved);
}

std::expected<json::Value, std::string> delete_project_secret(const SecretVault& vault,
                                                              ProjectSecretService& service,
                                                              std::string project_id,
                                                              std::string key) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held until the end
  CALDERMOSS_TRY(target, normalize_target(std::move(project_id), std::move(key)));
  // The service answers with the records left after the deletion, so no second list call is
  // needed.
  CALDERMOSS_TRY(records, service.delete_project_secret(target.project_id, target.key));
  return validation::list_result_json(records);
}

std::expected<json::Value, std::string> show_project_secret_value(
    const SecretVault& vault, ProjectSecretService& service, sidecar::SidecarSupervisor& supervisor,
    const platform::SecretWindowPresenter& window, std::string project_id, std::string key,
    std::stop_token stop) {
  // Held until the window has been closed.
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held until the end
  CALDERMOSS_TRY(target, normalize_target(std::move(project_id), std::move(key)));
  // Comes before the value is read, so no secret is fetched for a project the agent service does
  // not confirm.
  CALDERMOSS_CHECK(check_project(supervisor, target.project_id));
  CALDERMOSS_TRY(value, service.value_for_view(target.project_id, target.key, std::nullopt));
  // The presenter owns the value from here and zeroes it once the window is closed.
  auto shown = window.show(target.key, std::move(value), std::move(stop));
  // Whatever kept the window from being shown, the page gets one fixed text.
  if (!shown)
    return std::unexpected(std::string(service::kValueNotShownText));
  return json::Value(true);
}

}  // namespace caldermoss::project_secrets::commands
