#pragma once

// Where the agent service's image lines go: a cancel is handled on the router's thread, a new
// attempt and a readiness question each start one task and return at once.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "media/images/native_events/native_events.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::image_generation::native_events {

void deliver_native_event(const platform::App& app,
                          const std::shared_ptr<async_runtime::Runtime>& runtime,
                          ImageGenerationNativeEvent event);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime,
    std::function<std::optional<platform::App>()> find_app);

}  // namespace caldermoss::image_generation::native_events
