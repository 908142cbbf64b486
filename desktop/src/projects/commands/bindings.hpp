#pragma once

// The project, workspace, active-context and settings commands.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::projects::commands {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::projects::commands
