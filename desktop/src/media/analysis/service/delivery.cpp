/*
 * Connects the four analysis line types to the line registry and hands each parsed event to the
 * coordinator. Services are looked up in the application's state when an event is handled, not
 * when the lines are registered. If one that the event needs is missing, the event is dropped with
 * a log entry.
 */
#include "media/analysis/service/delivery.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "media/analysis/service/service.hpp"
#include "providers/keys/readiness/readiness.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/event_types.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::artifact_analysis::native_events {
namespace {

using service::ArtifactAnalysisCoordinator;

// Null means the service is not there; the error has then been logged, so callers just return.
template <class T>
std::shared_ptr<T> service_of(const platform::App& app) {
  auto found = app.state<T>();
  if (!found) {
    log::error("Automatic analysis dropped a line: {}", found.error());
    return nullptr;
  }
  return *found;
}

}  // namespace

void deliver_native_event(const platform::App& app, async_runtime::Runtime& runtime,
                          ArtifactAnalysisNativeEvent event) {
  // Handled without a task, so a cancel does not depend on the runtime getting round to it.
  if (auto* cancel = std::get_if<CancelRequested>(&event)) {
    if (auto coordinator = service_of<ArtifactAnalysisCoordinator>(app))
      coordinator->cancel(cancel->run_id);
    return;
  }
  // `app` and `event` are captured by value because the task outlives this call.
  runtime.spawn([app, event = std::move(event)] {
    auto coordinator = service_of<ArtifactAnalysisCoordinator>(app);
    auto supervisor = service_of<sidecar::SidecarSupervisor>(app);
    auto keys = service_of<provider_keys::gemini::GeminiKeyService>(app);
    if (!coordinator || !supervisor || !keys)
      return;
    if (auto* requested = std::get_if<Requested>(&event)) {
      // Deleting the Gemini key cancels the runs that would use it.
      std::stop_token key_deletion;
      // The hook is optional. Without it the token stays empty and can never request a stop, and
      // the run simply has no link to key deletion.
      if (auto hook = app.state<provider_keys::readiness::ArtifactAnalysisCoordinator>())
        key_deletion = (*hook)->begin_analysis();
      coordinator->run_requested(requested->run_id, *supervisor, *keys, key_deletion);
    } else if (auto* cleanup = std::get_if<CleanupRequested>(&event)) {
      coordinator->cleanup_requested(cleanup->run_id, *supervisor, *keys);
    } else {
      // Cancels returned above, so only a readiness request is left.
      coordinator->readiness_requested(*supervisor, *keys);
    }
  });
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime,
    std::function<std::optional<platform::App>()> find_app) {
  return sidecar::live_event_delivery::add_event_types(
      registry,
      {kRequestedType, kCancelRequestedType, kCleanupRequestedType, kReadinessRequestedType},
      [](const json::Value& value) { return parse_native_event(value); },
      [runtime, find_app](auto event) {
        auto app = find_app();
        if (!app)
          return false;
        deliver_native_event(*app, *runtime, std::move(event));
        return true;
      });
}

}  // namespace caldermoss::artifact_analysis::native_events
