#pragma once

// The agent service's product-operations lines: its first useful task (a usage event) and its
// notice that it cannot report crashes (crash reporting then stays off for the run). Its own
// crash reports are taken off the output and not relayed.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::product_operations::sidecar_lines {

inline constexpr std::string_view kChangedEvent = "product-diagnostics:changed";

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::function<std::optional<platform::App>()> find_app);

}  // namespace caldermoss::product_operations::sidecar_lines
