/*
 * Connects event lines from the sidecar to the media coordinator and reports provider readiness
 * back to the service. A line is parsed into a typed event and then delivered: a cancel acts at
 * once, while a requested attempt or a readiness check runs as a task on the runtime. Key changes
 * take a separate path that cancels affected attempts before new readiness is published. Services
 * are looked up in the application state at the moment of use, and an event whose services are
 * absent is dropped.
 */
#include "media/generation/native_events/native_events.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "providers/keys/endpoints/endpoints.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/event_types.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::media_generation::native_events {
namespace {

using coordinator::MediaGenerationCoordinator;

// Gives null when the application holds no such service. The returned shared pointer keeps the
// service alive for as long as the caller works with it.
template <class T>
std::shared_ptr<T> service_of(const platform::App& app) {
  auto found = app.state<T>();
  return found ? *found : nullptr;
}

}  // namespace

std::optional<MediaGenerationNativeEvent> parse_native_event(const json::Value& line) {
  if (!line.is_object())
    return std::nullopt;
  auto type = line.find("type");
  if (type == line.end() || !type->is_string())
    return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  // Decided before the id is looked at, because a readiness request concerns no single attempt and
  // carries none.
  if (name == kReadinessRequestedType)
    return ReadinessRequested{};
  // Both remaining types need a valid id, so a line without one is dropped whatever its type.
  auto id = line.find("attemptId");
  if (id == line.end() || !id->is_string() ||
      !capability::valid_attempt_id(id->get_ref<const std::string&>()))
    return std::nullopt;
  if (name == kRequestedType)
    return Requested{id->get<std::string>()};
  if (name == kCancelRequestedType)
    return CancelRequested{id->get<std::string>()};
  return std::nullopt;
}

// The runtime may be null when the caller collects without probes, as key_changed does.
readiness::CollectSettings default_readiness_settings(
    std::shared_ptr<async_runtime::Runtime> runtime) {
  const auto endpoints = provider_keys::endpoints::from_environment();
  readiness::CollectSettings settings;
  settings.probes.gemini_base = endpoints.gemini;
  settings.probes.openai_speech_url = endpoints.openai + "/v1/audio/speech";
  settings.probes.higgsfield_base = endpoints.higgsfield;
  settings.probes.http = endpoints.http;
  settings.runtime = std::move(runtime);
  return settings;
}

void publish_readiness(const sidecar::SidecarSupervisor& supervisor,
                       const provider_keys::gemini::GeminiKeyService& gemini,
                       const provider_keys::ProviderKeyService& keys, bool probe_models,
                       const readiness::CollectSettings& settings, async_runtime::Duration limit) {
  json::Value body = json::Value::object();
  // Collecting comes before the deadline is set, so the limit covers only the sending and slow
  // probes do not use it up.
  body["readiness"] = readiness::to_json(readiness::collect(gemini, keys, probe_models, settings));
  const auto deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), limit);
  const auto sent =
      sidecar::supervisor_http::put_sidecar_json_until(supervisor, kReadinessRoute, body, deadline);
  // A failed report is logged and goes no further: callers get no result and nothing is retried
  // here.
  if (!sent)
    log::always("{}", kReadinessFailedLine);
}

std::shared_ptr<MediaGenerationCoordinator> create_default(runner::FlowTable flows,
                                                           capability::DelegatedRules rules) {
  const auto endpoints = provider_keys::endpoints::from_environment();
  coordinator::CoordinatorSettings settings;
  settings.rules = std::move(rules);
  // Remote deletion uses the same Gemini address and HTTP settings as the environment gives the
  // flows, with 15 seconds passed as its limit.
  settings.delete_object =
      coordinator::gemini_delete(endpoints.gemini, endpoints.http, std::chrono::seconds(15));
  // The runner is shared as const, so the flow table is fixed once the coordinator exists.
  return std::make_shared<MediaGenerationCoordinator>(
      std::make_shared<const runner::MediaRunner>(std::move(flows)), std::move(settings));
}

void key_changed(const KeyServices& services, std::string_view provider, bool deleted,
                 const std::function<void()>& before_publish) {
  std::optional<coordinator::AttemptProvider> which;
  if (provider == "gemini")
    which = coordinator::AttemptProvider::google;
  else if (provider == "openai")
    which = coordinator::AttemptProvider::openai;
  else if (provider == "together")
    which = coordinator::AttemptProvider::together;
  else if (provider == "higgsfield")
    which = coordinator::AttemptProvider::higgsfield;
  // An unknown provider name ends the call here: nothing is cancelled, before_publish is not
  // called and no readiness is sent.
  if (!which)
    return;
  // The cancel comes before any report, so no attempt runs on a key the record calls missing.
  if (deleted)
    services.media.cancel_provider(*which);
  // The hook runs after the cancel and before the report, and may be empty.
  if (before_publish)
    before_publish();
  // Without probes nothing runs side by side, so no runtime is needed.
  publish_readiness(services.supervisor, services.gemini, services.keys, false,
                    default_readiness_settings(nullptr));
}

void deliver_native_event(const platform::App& app,
                          const std::shared_ptr<async_runtime::Runtime>& runtime,
                          MediaGenerationNativeEvent event) {
  // Cancelling happens on the calling thread, so it does not wait for a task to be scheduled
  // behind work that may be the very attempt to stop.
  if (auto* cancel = std::get_if<CancelRequested>(&event)) {
    if (auto coordinator = service_of<MediaGenerationCoordinator>(app))
      (void)coordinator->cancel(cancel->attempt_id);
    return;
  }
  // The task holds its own copies of the application handle, the runtime pointer and the event,
  // since the caller's references may be gone when it runs.
  runtime->spawn([app, runtime, event = std::move(event)] {
    auto supervisor = service_of<sidecar::SidecarSupervisor>(app);
    auto keys = service_of<provider_keys::ProviderKeyService>(app);
    auto gemini = service_of<provider_keys::gemini::GeminiKeyService>(app);
    // All three services are required for either kind of work. If one is missing the task ends
    // without a report.
    if (!supervisor || !keys || !gemini)
      return;
    if (auto* requested = std::get_if<Requested>(&event)) {
      auto coordinator = service_of<MediaGenerationCoordinator>(app);
      if (!coordinator)
        return;
      // A missing data directory is passed on as an empty path, leaving the outcome to run_hosted.
      auto data_dir = app.path().app_data_dir();
      // What comes back is a refusal before the claim or an undelivered result: nothing to tell.
      (void)coordinator->run_hosted(data_dir ? *data_dir : std::filesystem::path(),
                                    requested->attempt_id, *supervisor, *gemini, *keys, runtime);
    } else {
      // Cancels have already returned above, so what is left is a readiness request. This is the
      // path that probes the models, which is why it passes the runtime.
      publish_readiness(*supervisor, *gemini, *keys, true, default_readiness_settings(runtime));
    }
  });
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime,
    std::function<std::optional<platform::App>()> find_app) {
  // The three types share one parser and one handler, so a new type must be added to this list and
  // to parse_native_event alike.
  return sidecar::live_event_delivery::add_event_types(
      registry, {kRequestedType, kCancelRequestedType, kReadinessRequestedType},
      [](const json::Value& value) { return parse_native_event(value); },
      [runtime, find_app](auto event) {
        auto app = find_app();
        // The application is looked up for each event because it may not exist yet when the lines
        // are registered. False tells the registry that the event was not taken; true means it was
        // handed over, not that its work succeeded.
        if (!app)
          return false;
        deliver_native_event(*app, runtime, std::move(event));
        return true;
      });
}

}  // namespace caldermoss::media_generation::native_events
