#pragma once

// The commands of the agents' input forms and of what waits for the user.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_requests::hitl {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_requests::hitl
