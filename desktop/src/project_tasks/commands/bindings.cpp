/*
 * Holds the table that ties each project task command name to the function that runs it and to the
 * names of its arguments. The table is built at compile time, and bindings() hands out a view of
 * it.
 */
#include "project_tasks/commands/bindings.hpp"

#include <array>

#include "command_binding/bind.hpp"
#include "project_tasks/commands/commands.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"

namespace caldermoss::project_tasks::commands {
namespace {

using command_binding::bind;

// The function is a template argument and the strings are plain data. C++ does not expose
// parameter names, so the order of the strings has to follow the order of the parameters they
// feed: for pause_project_execution_plan_task that is projectId, then taskId. A command without
// named arguments, such as get_task_execution_capacity, leaves the list out. The array size is
// deduced, so a new entry needs no count.
constexpr std::array kBindings{
    bind<&cancel_project_task>("cancel_project_task", {"taskId", "cancellationReason"}),
    bind<&create_project_task>("create_project_task", {"projectId", "title", "description"}),
    bind<&delete_project_plan_stage>("delete_project_plan_stage", {"projectId", "stageId"}),
    bind<&get_project_execution_graph>("get_project_execution_graph", {"projectId", "maxNodes"}),
    bind<&get_project_execution_plan_run>("get_project_execution_plan_run", {"projectId"}),
    bind<&get_project_task>("get_project_task", {"taskId"}),
    bind<&get_project_tasks>("get_project_tasks", {"projectId", "query", "status"}),
    bind<&get_task_execution_capacity>("get_task_execution_capacity"),
    bind<&list_task_results>("list_task_results",
                             {"projectId", "taskId", "runId", "resultId", "deliverableId",
                              "projectResourceId", "repoPath", "limit"}),
    bind<&pause_project_execution_plan_run>("pause_project_execution_plan_run", {"projectId"}),
    bind<&pause_project_execution_plan_task>("pause_project_execution_plan_task",
                                             {"projectId", "taskId"}),
    bind<&resume_project_execution_plan_run>("resume_project_execution_plan_run", {"projectId"}),
    bind<&resume_project_execution_plan_task>("resume_project_execution_plan_task",
                                              {"projectId", "taskId", "expectedRunId", "retry"}),
    bind<&review_project_execution_plan_additions>("review_project_execution_plan_additions",
                                                   {"projectId", "expectedReviewId"}),
    bind<&start_project_execution_plan_run>("start_project_execution_plan_run", {"projectId"}),
    bind<&stop_project_execution_plan_run>("stop_project_execution_plan_run", {"projectId"}),
    bind<&update_project_task>("update_project_task",
                               {"taskId", "title", "clearDescription", "description"}),
    bind<&update_project_task_dependencies>(
        "update_project_task_dependencies",
        {"taskId", "blockerTaskIds", "blockedTaskIds", "inputTaskIds"}),
};

}  // namespace

// The view points at an array with static storage, so it stays valid for the life of the program
// and callers need no copy.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::project_tasks::commands
