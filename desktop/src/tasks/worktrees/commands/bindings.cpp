/*
 * Ties each worktree command name the page uses to its handler and to the names of its arguments.
 * The table is built at compile time and handed out as a view, so no registration step has to run
 * first.
 */
#include "tasks/worktrees/commands/bindings.hpp"

#include <array>

#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "tasks/worktrees/commands/commands.hpp"

namespace caldermoss::task_worktrees {
namespace {

using command_binding::bind;

// Names must follow each handler's parameter order, which differs between commands: create takes
// runId before taskId, reveal takes taskId before runId. Both are plain strings, so swapping them
// would still compile and send each id under the other's name. The supervisor parameter is left
// unnamed.
constexpr std::array kBindings{
    bind<&get_task_worktree>("get_task_worktree", {"worktreeId"}),
    bind<&get_task_worktree_for_run>("get_task_worktree_for_run", {"runId"}),
    bind<&list_project_task_worktrees>("list_project_task_worktrees",
                                       {"projectId", "taskId", "status"}),
    bind<&create_task_worktree>("create_task_worktree",
                                {"projectId", "runId", "taskId", "metadata"}),
    bind<&refresh_task_worktree>("refresh_task_worktree", {"worktreeId"}),
    bind<&park_task_worktree>("park_task_worktree", {"worktreeId", "metadata"}),
    bind<&reveal_task_worktree>("reveal_task_worktree",
                                {"projectId", "taskId", "runId", "worktreeId"}),
    bind<&merge_task_worktree>("merge_task_worktree", {"worktreeId", "metadata"}),
    bind<&discard_task_worktree>("discard_task_worktree",
                                 {"worktreeId", "taskId", "branchName", "metadata"}),
    bind<&cleanup_task_worktree>("cleanup_task_worktree", {"worktreeId", "metadata"}),
    bind<&complete_task_worktree>(
        "complete_task_worktree",
        {"worktreeId", "providerSucceeded", "completionEvidence", "qaPassed", "qaEvidence",
         "agentReportedSetupChanges", "agentReportedCommandChanges",
         "agentReportedEnvironmentChanges", "agentReportedDependencyChanges", "metadata"}),
    bind<&resume_task_completion>(
        "resume_task_completion",
        {"worktreeId", "expectedRunId", "expectedResultId", "expectedVersion", "action"}),
};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::task_worktrees
