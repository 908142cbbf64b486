#pragma once

// The bindings of the task, plan-stage and plan-run commands, for the shell's command table.

#include <span>

#include "command_binding/binding.hpp"

namespace caldermoss::project_tasks::commands {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::project_tasks::commands
