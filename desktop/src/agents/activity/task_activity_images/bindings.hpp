#pragma once

// The page's commands of this module, for the shell's command table.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_activity::task_activity_images {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_activity::task_activity_images
