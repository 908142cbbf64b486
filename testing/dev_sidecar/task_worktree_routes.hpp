#pragma once

// Task worktrees, their changes and the workspace checkpoints, held in memory. There is no git
// behind them: a created worktree is clean, a merge always merges, a discard or cleanup removes
// it, and a task has no changed files. Held discards, blocked merges and refusals are scripted.

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> task_worktree_routes();

}  // namespace caldermoss::dev_sidecar
