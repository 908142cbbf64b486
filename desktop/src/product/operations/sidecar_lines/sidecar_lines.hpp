#pragma once

// The agent service's product-operations lines: its first useful task (a usage event), its crash
// reports, and its notice that it cannot report crashes (crash reporting then stays off for the
// run). And the other way: the context line that tells it what it may report now.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::product_operations::sidecar_lines {

inline constexpr std::string_view kChangedEvent = "product-diagnostics:changed";
// Longer context lines are not sent: the agent service keeps the one it has.
inline constexpr std::size_t kMaxContextLine = 2'048;

// The first-useful-task line, through the event router.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::function<std::optional<platform::App>()> find_app);

// Offered every output line before anything else reads it, on the output reader (never blocks).
// True when the line is a crash-reporting line: it is then taken off the output whatever it
// holds. `still_current` comes with a line whose agent service is current; without it the line
// is only taken off.
bool accepted_sidecar_diagnostic(const std::optional<platform::App>& app, std::string_view line,
                                 std::function<bool()> still_current);

// The agent service's context line for the current decision, with its line feed; none when it
// is too long.
std::optional<std::string> context_line(const std::optional<platform::App>& app);

// After every change of the decision: the page is told to fetch its context again, and the
// running agent service gets its new one.
void publish(const std::optional<platform::App>& app);

}  // namespace caldermoss::product_operations::sidecar_lines
