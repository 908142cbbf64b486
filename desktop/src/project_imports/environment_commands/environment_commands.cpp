/*
 * Entry points for the commands that work on a project import's environment. Each one takes a
 * lease from environment.enter(), decodes its payload, builds an EnvironmentHttp and hands these
 * to the matching action, and the first step that fails ends the command with an error text. The
 * lease is taken before the payload is looked at and given back by Leave on return. Four of the
 * five answers go through project_response; show_project_import_environment_value returns the
 * result of its action directly. Saving also wipes the payload as soon as it has been decoded.
 */
#include "project_imports/environment_commands/environment_commands.hpp"

#include <nlohmann/json.hpp>

#include "project_imports/environment_actions/environment_actions.hpp"
#include "project_imports/environment_actions/environment_picker.hpp"
#include "project_imports/environment_http/environment_http.hpp"
#include "project_imports/environment_input/environment_input.hpp"
#include "project_imports/environment_reconcile/environment_reconcile.hpp"
#include "project_imports/environment_resume/environment_resume.hpp"
#include "project_imports/environment_save/environment_save.hpp"
#include "project_imports/environment_value_viewer/environment_value_viewer.hpp"
#include "project_imports/input/input.hpp"
#include "project_imports/source_selection_policy/source_selection_policy.hpp"

namespace caldermoss::project_imports::environment_commands {
namespace {

using environment_view::EnvironmentView;

// Counts the command in the service's in-flight operations for as long as it runs.
struct Leave {
  // Takes over a counter that must already include this command: only the subtraction is done
  // here, and the destructor dereferences the counter unchecked. Copying is deleted because a
  // second Leave would subtract a second time.
  explicit Leave(admission::InFlightCounter c) : counter(std::move(c)) {}
  admission::InFlightCounter counter;
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  // Runs after the return expression has been evaluated, so the count still covers the action and
  // the shaping of its answer. The release half of acq_rel lets a thread that reads the lower
  // count with acquire see what the command wrote.
  ~Leave() { counter->fetch_sub(1, std::memory_order_acq_rel); }
};

// Null when the application state has no Runtime; the callers pass that null on to the action
// instead of failing the command.
std::shared_ptr<async_runtime::Runtime> blocking_pool(const platform::App& app) {
  auto pool = app.state<async_runtime::Runtime>();
  return pool ? *pool : nullptr;
}

// Every answer passes here: the view may only promise files the application still holds.
std::expected<json::Value, std::string> project_response(
    environment_native::NativeImportEnvironment& environment,
    std::expected<types::ImportResult<EnvironmentView>, std::string> result) {
  if (!result)
    return std::unexpected(std::move(result.error()));
  // Projection can fail too, and then its error replaces the finished result, so an unprojected
  // view does not leave through here.
  auto shaped = environment.project_view(std::move(*result));
  if (!shaped)
    return std::unexpected(std::move(shaped.error()));
  return environment_http::envelope_value(*shaped);
}

}  // namespace

// The chooser and the policy are handed over as callables, so the user is not asked and the policy
// is not read until the action calls them.
std::expected<json::Value, std::string> inspect_project_import_environment(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets, std::stop_token stop) {
  auto lease = environment.enter();
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  const Leave leave{std::move(*lease)};

  // Undecodable and invalid input give the same fixed text. The local may share its name with the
  // namespace, because a name before :: is looked up among namespaces and types only.
  auto input = input::decode<environment_input::InspectInput>(payload);
  if (!input || !input->valid())
    return std::unexpected(std::string(input::kImportInputNotAccepted));
  auto http = environment_http::EnvironmentHttp::create(supervisor, selections);
  if (!http)
    return std::unexpected(std::move(http.error()));
  auto dialogs = app.state<platform::Dialogs>();
  environment_actions::Chooser choose;
  // Without Dialogs in the application state, choose stays default-constructed and the action
  // receives it like that.
  if (dialogs) {
    choose = [app, dialogs = *dialogs, stop] {
      return environment_picker::pick(app, dialogs, stop);
    };
  }
  const environment_actions::InspectServices services{
      *http,
      environment,
      secrets,
      std::move(choose),
      [app] { return source_selection_policy::native_policy(app); },
      blocking_pool(app)};
  return project_response(environment, environment_actions::inspect(*input, services));
}

// Resuming is handed only the HTTP client, the environment and the secrets: no chooser, policy or
// pool, which is why it takes no app.
std::expected<json::Value, std::string> resume_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets) {
  auto lease = environment.enter();
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  const Leave leave{std::move(*lease)};

  auto input = input::decode<environment_input::ResumeInput>(payload);
  if (!input || !input->valid())
    return std::unexpected(std::string(input::kImportInputNotAccepted));
  auto http = environment_http::EnvironmentHttp::create(supervisor, selections);
  if (!http)
    return std::unexpected(std::move(http.error()));
  return project_response(environment,
                          environment_resume::resume(*input, {*http, environment, secrets}));
}

// Takes the same steps in the same order as resume_project_import_environment; only the input type
// and the action differ.
std::expected<json::Value, std::string> reconcile_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets) {
  auto lease = environment.enter();
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  const Leave leave{std::move(*lease)};

  auto input = input::decode<environment_input::ReconcileInput>(payload);
  if (!input || !input->valid())
    return std::unexpected(std::string(input::kImportInputNotAccepted));
  auto http = environment_http::EnvironmentHttp::create(supervisor, selections);
  if (!http)
    return std::unexpected(std::move(http.error()));
  return project_response(environment,
                          environment_reconcile::reconcile(*input, {*http, environment, secrets}));
}

// The action already answers with a JSON value and not with an ImportResult, so there is nothing
// for project_response to shape.
std::expected<json::Value, std::string> show_project_import_environment_value(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets,
    const platform::SecretWindowPresenter& window, std::stop_token stop) {
  auto lease = environment.enter();
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  const Leave leave{std::move(*lease)};

  auto input = input::decode<environment_value_viewer::ViewInput>(payload);
  if (!input || !input->valid())
    return std::unexpected(std::string(input::kImportInputNotAccepted));
  auto http = environment_http::EnvironmentHttp::create(supervisor, selections);
  if (!http)
    return std::unexpected(std::move(http.error()));
  const environment_value_viewer::ViewServices services{
      *http,
      environment,
      secrets,
      window,
      [app] { return source_selection_policy::native_policy(app); },
      blocking_pool(app),
      std::move(stop)};
  return environment_value_viewer::show(*input, services);
}

std::expected<json::Value, std::string> save_project_import_environment(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets) {
  auto lease = environment.enter();
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  const Leave leave{std::move(*lease)};

  // decode_save brings its own error text, unlike the decode and valid() pair of the other
  // commands. Its result is tested only after the wipe, so a payload that fails to decode is wiped
  // as well.
  auto save = environment_input::decode_save(payload);
  // The values now live in the decoded save's zeroed buffers only.
  payload.wipe();
  if (!save)
    return std::unexpected(std::move(save.error()));
  auto http = environment_http::EnvironmentHttp::create(supervisor, selections);
  if (!http)
    return std::unexpected(std::move(http.error()));
  // The services take a plain pointer, so the handle stays in a local that lives until save has
  // returned.
  auto runtime = app.state<async_runtime::Runtime>();
  const environment_save::SaveServices services{
      *http, environment, secrets, [app] { return source_selection_policy::native_policy(app); },
      runtime ? runtime->get() : nullptr};
  return project_response(environment, environment_save::save(std::move(*save), services));
}

}  // namespace caldermoss::project_imports::environment_commands
