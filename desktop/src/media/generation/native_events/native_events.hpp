#pragma once

// The agent service's media lines: an attempt to claim, a cancel, and a question about which
// providers are ready. A cancel is handled on the router's thread; the others each start a task.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "media/generation/capability/capability.hpp"
#include "media/generation/coordinator/coordinator.hpp"
#include "media/generation/readiness/readiness.hpp"
#include "media/generation/runner/runner.hpp"
#include "providers/keys/service/gemini.hpp"
#include "providers/keys/service/service.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::media_generation::native_events {

inline constexpr std::string_view kRequestedType = "media.generation.requested";
inline constexpr std::string_view kCancelRequestedType = "media.generation.cancel_requested";
inline constexpr std::string_view kReadinessRequestedType = "media.generation.readiness_requested";
inline constexpr std::string_view kReadinessRoute = "/media-generation/native/readiness";
inline constexpr std::string_view kReadinessFailedLine =
    "Forvale could not publish media readiness to the sidecar.";

struct Requested {
  std::string attempt_id;
  bool operator==(const Requested&) const = default;
};
struct CancelRequested {
  std::string attempt_id;
  bool operator==(const CancelRequested&) const = default;
};
struct ReadinessRequested {
  bool operator==(const ReadinessRequested&) const = default;
};
using MediaGenerationNativeEvent = std::variant<Requested, CancelRequested, ReadinessRequested>;

// Nothing for a line of another type, or without a valid attempt id where one is needed.
std::optional<MediaGenerationNativeEvent> parse_native_event(const json::Value& line);

// The probes' hosts of this build (and their test override).
readiness::CollectSettings default_readiness_settings(
    std::shared_ptr<async_runtime::Runtime> runtime);

// A key command holds the vault's native operation while it publishes, so the PUT is bounded:
// a silent agent service cannot hold an update or a shutdown behind it for long.
inline constexpr async_runtime::Duration kPublishLimit = std::chrono::seconds(10);

// Collects and PUTs the readiness record; a failure leaves one line on standard error.
void publish_readiness(const sidecar::SidecarSupervisor& supervisor,
                       const provider_keys::gemini::GeminiKeyService& gemini,
                       const provider_keys::ProviderKeyService& keys, bool probe_models,
                       const readiness::CollectSettings& settings,
                       async_runtime::Duration limit = kPublishLimit);

// The application's coordinator around these flows and provider rules, with the provider hosts
// of this build.
std::shared_ptr<coordinator::MediaGenerationCoordinator> create_default(
    runner::FlowTable flows, capability::DelegatedRules rules);

struct KeyServices {
  const sidecar::SidecarSupervisor& supervisor;
  const provider_keys::gemini::GeminiKeyService& gemini;
  const provider_keys::ProviderKeyService& keys;
  coordinator::MediaGenerationCoordinator& media;
};

// After the user changed the key of "gemini", "openai", "together" or "higgsfield" (any other
// name changes nothing): when the key is gone its provider's running attempts are cancelled,
// then `before_publish` runs (the Gemini commands send their analysis report there), then the
// readiness is published without probes. Returns once the record was sent or given up.
void key_changed(const KeyServices& services, std::string_view provider, bool deleted,
                 const std::function<void()>& before_publish = {});

void deliver_native_event(const platform::App& app,
                          const std::shared_ptr<async_runtime::Runtime>& runtime,
                          MediaGenerationNativeEvent event);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime,
    std::function<std::optional<platform::App>()> find_app);

}  // namespace caldermoss::media_generation::native_events
