#pragma once

// The command that fetches a managed preview font.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_requests::hitl::preview_font {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_requests::hitl::preview_font
