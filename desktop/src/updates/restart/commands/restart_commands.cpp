/*
 * Answers the page's calls about a restart preparation by moving the one shared UpdatePreparation
 * and handing further work to tasks. Each command first checks the window, then finds the
 * preparation in the application state, and on success returns a snapshot as JSON. Begin issues a
 * ticket and starts the deadline and inspection tasks, confirm commits that ticket and starts the
 * next task, and cancel releases it. The tasks hold their own copies of the app handle and the
 * ticket, because they can outlive the call.
 */
#include "updates/restart/commands/restart_commands.hpp"

#include <nlohmann/json.hpp>

#include "async_runtime/runtime.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "updates/commands/update_commands.hpp"
#include "updates/restart/preparation/restart_preparation.hpp"
#include "updates/restart/preparation_workflow/preparation_workflow.hpp"

namespace caldermoss::updates::restart_commands {

namespace {

namespace workflow = preparation_workflow;
using restart_preparation::UpdatePreparation;

std::expected<void, std::string> require_main_window(const platform::Window& window) {
  if (window.label() != workflow::kMainWindow)
    return std::unexpected(std::string(restart_preparation::kMainWorkspaceOnlyText));
  return {};
}

std::expected<std::shared_ptr<UpdatePreparation>, std::string> preparation_of(
    const platform::App& app) {
  auto found = app.state<UpdatePreparation>();
  if (!found)
    return std::unexpected(std::string(kUnavailableText));
  return *found;
}

// False when the task will not run: no thread could be made for it (the user's process limit).
template <class F>
bool spawn(const platform::App& app, F&& task) {
  if (auto runtime = app.state<async_runtime::Runtime>())
    return !(*runtime)->spawn(std::forward<F>(task)).refused();
  return true;
}

}  // namespace

// Only the shape is read here; UpdatePreparation::begin refuses an id that is not 64 lower-case
// hexadecimal digits.
std::expected<BeginInput, std::string> BeginInput::from_json_arg(const json::Value& value) {
  CALDERMOSS_TRY(id, update_commands::one_text_member<"operationId">(value));
  return BeginInput{std::move(id)};
}

std::expected<TokenInput, std::string> TokenInput::from_json_arg(const json::Value& value) {
  CALDERMOSS_TRY(token, update_commands::one_text_member<"token">(value));
  return TokenInput{std::move(token)};
}

std::expected<json::Value, std::string> get_app_update_preparation(platform::App app,
                                                                   platform::Window window) {
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_TRY(preparation, preparation_of(app));
  CALDERMOSS_TRY(snapshot, preparation->snapshot());
  return to_json(snapshot);
}

std::expected<json::Value, std::string> begin_app_update_preparation(BeginInput input,
                                                                     platform::App app,
                                                                     platform::Window window) {
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_TRY(preparation, preparation_of(app));
  std::uint64_t generation = 0;
  // Without a supervisor the generation stays 0, which begin accepts.
  if (auto supervisor = app.state<sidecar::SidecarSupervisor>())
    generation = (*supervisor)->generation();
  CALDERMOSS_TRY(snapshot, preparation->begin(input.operation_id, generation));
  if (!snapshot.token)
    return std::unexpected(std::string(kUnavailableText));
  // begin returns only the snapshot, while the tasks need the ticket with its deadline and
  // generation.
  CALDERMOSS_TRY(ticket, preparation->ticket(*snapshot.token));
  // A preparation whose deadline or inspection cannot run would stay begun for good.
  const auto refused = [&] {
    workflow::release(app, *snapshot.token, std::nullopt);
    return std::unexpected(std::string(kUnavailableText));
  };
  // The deadline task goes first: if it is refused, no inspection is started.
  if (!spawn(app, [app, ticket](std::stop_token stop) { workflow::expire(app, ticket, stop); }))
    return refused();
  // Emitted before the inspection starts, so that nothing the inspection emits can come ahead of
  // the "checking" status.
  workflow::emit(app, snapshot);
  if (!spawn(app, [app, ticket] { workflow::inspect(app, ticket); }))
    return refused();
  return to_json(snapshot);
}

std::expected<json::Value, std::string> confirm_app_update_preparation(TokenInput input,
                                                                       platform::App app,
                                                                       platform::Window window) {
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_TRY(preparation, preparation_of(app));
  CALDERMOSS_TRY(ticket, preparation->confirm(input.token));
  CALDERMOSS_TRY(snapshot, preparation->snapshot());
  workflow::emit(app, snapshot);
  if (!spawn(app, [app, ticket] { workflow::confirm(app, ticket); })) {
    // The ticket is already committed, so UpdatePreparation::release does not go back to "idle":
    // with no blocker given it sets "restart_required" with settlement_failed and leaves the gates
    // closed.
    workflow::release(app, input.token, std::nullopt);
    return std::unexpected(std::string(kUnavailableText));
  }
  return to_json(snapshot);
}

std::expected<json::Value, std::string> cancel_app_update_preparation(TokenInput input,
                                                                      platform::App app,
                                                                      platform::Window window) {
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_TRY(preparation, preparation_of(app));
  // No result is read here: a token that is no longer current gets the present snapshot, not an
  // error.
  workflow::release(app, input.token, std::nullopt);
  CALDERMOSS_TRY(snapshot, preparation->snapshot());
  return to_json(snapshot);
}

}  // namespace caldermoss::updates::restart_commands
