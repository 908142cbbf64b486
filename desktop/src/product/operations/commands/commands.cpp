/*
 * Implements the commands through which the page reads and changes reporting choices, records
 * activity and hands over diagnostics. Each command first checks the calling window, and the two
 * diagnostics commands also check the page it shows. Arguments are converted before the command
 * body runs, by from_call for shared state and from_json_arg for JSON. Preferences and diagnostics
 * may each be absent: without preferences the preference commands fail, while absent diagnostics
 * give an ordinary reply.
 */
#include "product/operations/commands/commands.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "product/operations/sidecar_lines/sidecar_lines.hpp"
#include "product/operations/usage_events/usage_events.hpp"
#include "result/try.hpp"

namespace caldermoss::product_operations::commands {

namespace {

// Looks at the label alone, whatever page the window shows.
std::expected<void, std::string> require_main(const platform::Window& window) {
  if (window.label() != "main")
    return std::unexpected(std::string(kMainWindowOnly));
  return {};
}

// The main window showing the application's own pages.
std::expected<void, std::string> require_main_page(const platform::Window& window) {
  const std::string url = window.url();
  const bool own = (window.url_is_app_content() && url.find("://") == std::string::npos) ||
                   url.starts_with("caldermoss://localhost/") ||
                   url.starts_with("http://caldermoss.localhost/") ||
                   url.starts_with("https://caldermoss.localhost/");
  // A wrong window and a wrong page give the same error text.
  if (window.label() != "main" || !own)
    return std::unexpected(std::string(kDiagnosticsMainOnly));
  return {};
}

namespace record = json::record;
// Both choices are required, so a page changing one has to send the other as well.
constexpr auto kChoices = record::fields<consent::Choices>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Bool>("usage", &consent::Choices::usage),
    record::required<record::Bool>("diagnostics", &consent::Choices::diagnostics));

// Shared by reading and saving, so both replies have the same shape: the view's members plus
// reporting.
json::Value reply(const consent::PreferencesView& view, const ProductOperations& operations) {
  json::Value out = consent::to_json(view);
  out["reporting"] = reporting(operations);
  return out;
}

}  // namespace

// Keeps the application beside the state because a save needs it to publish.
std::expected<Operations, std::string> Operations::from_call(const command_binding::Call& call,
                                                             std::string_view name) {
  CALDERMOSS_TRY(value, call.state<ProductOperations>(name));
  return Operations{std::move(value), call.app()};
}

// Only the message of a read error goes on, since command errors are plain strings.
std::expected<ChoicesArgument, std::string> ChoicesArgument::from_json_arg(
    const json::Value& value) {
  auto choices = json::record::read(kChoices, value);
  if (!choices)
    return std::unexpected(std::move(choices.error().message));
  return ChoicesArgument{*choices};
}

json::Value reporting(const ProductOperations& operations) {
  json::Value out = json::Value::object();
  out["usageConfigured"] = operations.usage_configured();
  // Absent diagnostics count as not configured; the test must come first, as the pointer may be
  // null.
  out["diagnosticsConfigured"] = operations.diagnostics && operations.diagnostics->configured();
  return out;
}

std::expected<json::Value, std::string> get_product_operations_preferences(platform::Window window,
                                                                           Operations operations) {
  CALDERMOSS_CHECK(require_main(window));
  const auto& ops = *operations.value;
  if (!ops.preferences)
    return std::unexpected(std::string(kNotConfirmed));
  return reply(ops.preferences->view(), ops);
}

// The order of steps matters: the attempt opens before the choices are stored and settles after,
// with one publish on each side. Without preferences it returns before any of this, so nothing is
// paused or published.
std::expected<json::Value, std::string> save_product_operations_preferences(
    ChoicesArgument choices, std::optional<std::uint64_t> expected_revision,
    platform::Window window, Operations operations) {
  CALDERMOSS_CHECK(require_main(window));
  auto& ops = *operations.value;
  if (!ops.preferences)
    return std::unexpected(std::string(kNotConfirmed));
  // Crash reporting stops while the choices change, and is decided again after.
  std::optional<diagnostics::Diagnostics::SaveAttempt> attempt;
  // The page and the agent service learn of each change.
  const auto publish = [&] { sidecar_lines::publish(operations.app); };
  // The attempt exists only when diagnostics do, which is why the later reconcile needs no null
  // check of its own.
  if (ops.diagnostics)
    attempt.emplace(ops.diagnostics->begin_save());
  publish();
  // The expected revision is handed on as given, present or not. The outcome is not tested here:
  // whatever view save returns becomes the reply.
  const auto view =
      ops.preferences->save(choices.value.usage, choices.value.diagnostics, expected_revision);
  // Reconciling happens only if settle returns true, and before the second publish, so that one
  // follows the new decision.
  if (attempt && attempt->settle())
    ops.diagnostics->reconcile();
  publish();
  // Every save asks for the one-time activation event; it checks consent itself.
  usage_events::record_activation(operations.value);
  return reply(view, ops);
}

std::expected<json::Value, std::string> record_product_activity(Activity activity,
                                                                platform::Window window,
                                                                Operations operations) {
  CALDERMOSS_CHECK(require_main(window));
  // Taken before the activation call, so the metric carries the time the command began and not
  // that of any later work.
  const auto now = std::chrono::system_clock::now();
  usage_events::record_activation(operations.value);
  auto outcome = usage_events::schedule_metric(
      operations.value,
      usage_events::MetricRequest{"foreground_activity", usage_events::Kind::foreground_activity,
                                  std::string(named_enum::to_string(activity)), now, std::nullopt});
  bool recorded = false;
  // Without a scheduled outcome there is nothing to wait for, and the reply says false instead of
  // failing.
  if (outcome) {
    // Blocks this call until the outcome or the deadline, which is the preparation wait plus one
    // second. The steady clock keeps the deadline fixed if the system time is changed meanwhile.
    recorded = outcome->wait(std::chrono::steady_clock::now() + usage_events::kPreparationWait +
                             std::chrono::seconds(1));
  }
  json::Value out = json::Value::object();
  out["recorded"] = recorded;
  return out;
}

// Runs before the window and page checks of the capture command, so a malformed report is refused
// with its own error first.
std::expected<ReportArgument, std::string> ReportArgument::from_json_arg(const json::Value& value) {
  auto report = diagnostics::DiagnosticReport::from_json_arg(value);
  if (!report)
    return std::unexpected(report.error());
  return ReportArgument{std::move(*report)};
}

std::expected<json::Value, std::string> get_product_diagnostics_context(platform::Window window,
                                                                        Operations operations) {
  CALDERMOSS_CHECK(require_main_page(window));
  // Absent diagnostics give a default context through the same to_json, so the page gets one kind
  // of reply in both cases.
  if (!operations.value->diagnostics)
    return diagnostics::to_json(diagnostics::DiagnosticContext{});
  return diagnostics::to_json(
      operations.value->diagnostics->context(diagnostics::DiagnosticSurface::renderer));
}

std::expected<json::Value, std::string> capture_product_diagnostic(ReportArgument report,
                                                                   platform::Window window,
                                                                   Operations operations) {
  CALDERMOSS_CHECK(require_main_page(window));
  // False covers both absent diagnostics and a report that capture turned down; the page gets a
  // normal reply either way.
  const bool accepted =
      operations.value->diagnostics && operations.value->diagnostics->capture(
                                           report.value, diagnostics::DiagnosticSurface::renderer);
  json::Value out = json::Value::object();
  out["accepted"] = accepted;
  return out;
}

}  // namespace caldermoss::product_operations::commands
