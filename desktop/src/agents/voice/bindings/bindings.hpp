#pragma once

// The voice session commands and their output line, for the shell's tables.

#include <expected>
#include <span>
#include <string>

#include "shared/command_binding/binding.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::voice_sessions {

std::span<const command_binding::Binding> bindings();

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::voice_sessions
