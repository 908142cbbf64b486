#pragma once

// The task worktree commands as the page calls them.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::task_worktrees {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::task_worktrees
