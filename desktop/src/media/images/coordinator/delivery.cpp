/*
 * Routes parsed image events to the coordinator. register_lines ties the event types to a parser
 * and a handler; the handler finds the app and passes the event to deliver_native_event, which
 * cancels directly or spawns a task for the rest.
 */
#include "media/images/coordinator/delivery.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "media/images/coordinator/coordinator.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/event_types.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::image_generation::native_events {
namespace {

using coordinator::ImageGenerationCoordinator;

// A service that is not found is logged and returned as null, so each caller has to test the
// pointer and drop the event.
template <class T>
std::shared_ptr<T> service_of(const platform::App& app) {
  auto found = app.state<T>();
  if (!found) {
    log::error("An image line was dropped: {}", found.error());
    return nullptr;
  }
  return *found;
}

}  // namespace

void deliver_native_event(const platform::App& app,
                          const std::shared_ptr<async_runtime::Runtime>& runtime,
                          ImageGenerationNativeEvent event) {
  // Needs no task, so a cancel does not queue behind attempts that keep the runtime busy.
  if (auto* cancel = std::get_if<CancelRequested>(&event)) {
    if (auto coordinator = service_of<ImageGenerationCoordinator>(app))
      coordinator->cancel(cancel->attempt_id);
    return;
  }
  // The task outlives this call and so owns its app, runtime and event. The shared pointers taken
  // inside keep the services alive while run uses them by reference.
  runtime->spawn([app, runtime, event = std::move(event)] {
    auto supervisor = service_of<sidecar::SidecarSupervisor>(app);
    auto keys = service_of<provider_keys::ProviderKeyService>(app);
    auto gemini = service_of<provider_keys::gemini::GeminiKeyService>(app);
    auto coordinator = service_of<ImageGenerationCoordinator>(app);
    if (!supervisor || !keys || !gemini || !coordinator)
      return;
    // Cancels have already returned, so whatever is not Requested is answered as a readiness
    // question.
    if (auto* requested = std::get_if<Requested>(&event)) {
      auto ran = coordinator->run(requested->attempt_id, *supervisor, *keys, *gemini, runtime);
      if (!ran)
        log::warn("Image attempt refused: {}", ran.error());
    } else {
      ImageGenerationCoordinator::answer_readiness(*supervisor, *keys, *gemini);
    }
  });
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime,
    std::function<std::optional<platform::App>()> find_app) {
  return sidecar::live_event_delivery::add_event_types(
      registry, {kRequestedType, kCancelRequestedType, kReadinessRequestedType},
      [](const json::Value& value) { return parse_native_event(value); },
      [runtime, find_app](auto event) {
        auto app = find_app();
        // Without an app nothing is started, and false tells the registry so.
        if (!app)
          return false;
        deliver_native_event(*app, runtime, std::move(event));
        return true;
      });
}

}  // namespace caldermoss::image_generation::native_events
