#pragma once

// The commands that reopen a request or retry its resumption.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_requests::hitl_recovery {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_requests::hitl_recovery
