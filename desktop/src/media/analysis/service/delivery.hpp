#pragma once

// Where the agent service's analysis lines go: a cancel is handled on the router's thread, every
// other line starts one task on the application's runtime and returns at once.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "media/analysis/native_events/native_events.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::artifact_analysis::native_events {

// Takes the coordinator, the supervisor and the Gemini key service from the application.
void deliver_native_event(const platform::App& app, async_runtime::Runtime& runtime,
                          ArtifactAnalysisNativeEvent event);

// The four analysis line types. `find_app` gives the running application, if any.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime,
    std::function<std::optional<platform::App>()> find_app);

}  // namespace caldermoss::artifact_analysis::native_events
