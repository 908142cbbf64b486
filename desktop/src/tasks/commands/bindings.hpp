#pragma once

// The bindings of the task, plan-stage and plan-run commands, for the shell's command table.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::tasks::commands {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::tasks::commands
