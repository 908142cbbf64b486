#pragma once

// The commands of secret capture requests.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_requests::hitl::secret_capture
