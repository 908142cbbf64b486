#pragma once

// The commands of a form's testing previews and of its testing files.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_requests::hitl::testing_preview {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_requests::hitl::testing_preview
