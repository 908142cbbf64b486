/*
 * Carries out the preview commands: listing, reading, saving, deleting, starting, refreshing,
 * stopping and opening. Simple ones make a single request to the agent service and read its answer
 * into a record, while starts and refreshes go through the environment functions with a bundle of
 * services. Stopping also cancels local work, and does so before the request. Failures come back
 * as text in the unexpected side.
 */
#include "previews/commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "previews/requests/requests.hpp"
#include "result/try.hpp"

namespace caldermoss::previews::commands {

namespace {

using requests::Method;

// One reader for both commands that get a stack back from a request, listing and stopping the
// stack.
const auto read_stack = [](const json::Value& v) { return pending::read_stack_record(v); };

// Gathers the four services that starting, stack starting and refreshing share, so that their
// calls pass them in the same order.
environment::Services services(const sidecar::SidecarSupervisor& supervisor,
                               project_secrets::service::ProjectSecretService& secrets,
                               provider_keys::ProviderKeyService& keys,
                               start_ownership::PreviewStartOwnership& starts) {
  return environment::Services{supervisor, secrets, keys, starts};
}

}  // namespace

// Lets the command layer take a phone connection as an argument; of a read error, only the message
// is kept.
std::expected<PhoneConnectionArg, std::string> PhoneConnectionArg::from_json_arg(
    const json::Value& v) {
  auto connection = phone_types::read_connection(v);
  if (!connection)
    return std::unexpected(connection.error().message);
  return PhoneConnectionArg{*connection};
}

std::expected<Stack, std::string> list_project_previews(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id) {
  return requests::request<Stack>(supervisor, Method::get, requests::stack_path(project_id),
                                  read_stack);
}

// Also the source of the record that open_project_preview_url checks, so a change to what it
// returns affects opening too.
std::expected<ProjectPreviewRecord, std::string> get_project_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    std::optional<std::string> preview_id) {
  return requests::request<ProjectPreviewRecord>(supervisor, Method::get,
                                                 requests::preview_path(project_id, preview_id),
                                                 requests::preview_record);
}

// Posts to the same stack path that listing reads with GET; the answer is the saved spec's record,
// not the stack.
std::expected<types::ProjectPreviewSpecRecord, std::string> upsert_project_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    types::ProjectPreviewSpecInput spec) {
  // Passed by address below, so it needs a name and must live until the request returns.
  const json::Value body = types::to_json(spec);
  return requests::request<types::ProjectPreviewSpecRecord>(
      supervisor, Method::post, requests::stack_path(project_id),
      [](const json::Value& v) { return types::read_spec_record(v); }, &body);
}

// The "/spec" suffix sets this apart from stopping a preview, which sends DELETE to the bare
// preview path.
std::expected<types::ProjectPreviewSpecDeleteResult, std::string> delete_project_preview_spec(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string preview_id) {
  return requests::request<types::ProjectPreviewSpecDeleteResult>(
      supervisor, Method::delete_, requests::preview_path(project_id, preview_id) + "/spec",
      types::read_delete_result);
}

std::expected<ProjectPreviewRecord, std::string> start_project_preview(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets,
    provider_keys::ProviderKeyService& keys, start_ownership::PreviewStartOwnership& starts,
    std::string project_id, std::optional<std::string> preview_id, std::optional<bool> force_setup,
    std::optional<PhoneConnectionArg> phone_connection) {
  // Unwraps the argument type into the plain connection that start_preview takes; no argument
  // stays no connection. force_setup is likewise passed on as an optional, so leaving it out is
  // not turned into false here.
  std::optional<PhoneConnection> connection;
  if (phone_connection)
    connection = phone_connection->value;
  return environment::start_preview(services(supervisor, secrets, keys, starts),
                                    std::move(project_id), std::move(preview_id), force_setup,
                                    connection, false);
}

// Takes the whole input as one optional and passes it on unchanged, absent or not.
std::expected<Stack, std::string> start_project_preview_stack(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets,
    provider_keys::ProviderKeyService& keys, start_ownership::PreviewStartOwnership& starts,
    std::string project_id, std::optional<types::StartProjectPreviewStackInput> input) {
  return environment::start_preview_stack(services(supervisor, secrets, keys, starts),
                                          std::move(project_id), std::move(input), false);
}

std::expected<ProjectPreviewRecord, std::string> refresh_project_preview(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets,
    provider_keys::ProviderKeyService& keys, start_ownership::PreviewStartOwnership& starts,
    std::string project_id, std::string preview_id) {
  return environment::refresh_preview(services(supervisor, secrets, keys, starts),
                                      std::move(project_id), std::move(preview_id));
}

// Has two separate paths. With confirm_setup_cleanup true it only sends the confirmation and
// returns; otherwise, absent or false, it cancels local work and then asks the agent service to
// stop the preview.
std::expected<ProjectPreviewRecord, std::string> stop_project_preview(
    PreviewDockerJobs& docker_jobs, start_ownership::PreviewStartOwnership& starts,
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    std::optional<std::string> preview_id, std::optional<bool> confirm_setup_cleanup) {
  if (confirm_setup_cleanup.value_or(false)) {
    // Confirming a clean-up stops nothing on this machine.
    if (!preview_id)
      return std::unexpected(std::string(kConfirmCleanupText));
    return requests::request<ProjectPreviewRecord>(
        supervisor, Method::delete_,
        requests::preview_path(project_id, preview_id) + "?confirmSetupCleanup=true",
        requests::preview_record);
  }
  // Both stay in force whatever the agent service answers.
  docker_jobs.cancel(project_id, preview_id);
  starts.cancel_preview(project_id, preview_id);
  return requests::request<ProjectPreviewRecord>(supervisor, Method::delete_,
                                                 requests::preview_path(project_id, preview_id),
                                                 requests::preview_record);
}

// Works like stopping one preview, but for the whole project: no preview id is given to the Docker
// jobs, and starts are cancelled by project.
std::expected<Stack, std::string> stop_project_preview_stack(
    PreviewDockerJobs& docker_jobs, start_ownership::PreviewStartOwnership& starts,
    const sidecar::SidecarSupervisor& supervisor, std::string project_id) {
  docker_jobs.cancel(project_id, std::nullopt);
  starts.cancel_project(project_id);
  return requests::request<Stack>(supervisor, Method::delete_, requests::stack_path(project_id),
                                  read_stack);
}

// Fetches the record anew, checks its address, then opens it. An error in either of the first two
// steps returns early, so the opener is not called.
std::expected<json::Value, std::string> open_project_preview_url(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string project_id,
    std::string preview_id) {
  CALDERMOSS_TRY(record, get_project_preview(supervisor, project_id, preview_id));
  // The requested ids are passed along with the record, and it is the address returned here that
  // is opened and reported.
  CALDERMOSS_TRY(address, validate_project_preview_open_url(record, project_id, preview_id));
  if (!opener.open_url(address))
    return std::unexpected(std::string(kOpenFailedText));
  // Built only after the opener has succeeded, so "opened" is never false; failure is reported as
  // an error instead.
  json::Value out = json::Value::object();
  out["opened"] = true;
  out["url"] = std::move(address);
  return out;
}

}  // namespace caldermoss::previews::commands
