/*
 * Builds the compile-time table that ties command names to the handler functions and to the names
 * of their arguments. A caller gets the table through bindings(), so the array itself stays
 * private to this unit. Each entry takes the handler as a template argument, with its name and
 * argument names as ordinary values. Adding a command means declaring its handler in commands.hpp
 * and adding an entry here.
 */
#include "tasks/commands/bindings.hpp"

#include <array>

#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "tasks/commands/commands.hpp"

namespace caldermoss::tasks::commands {
namespace {

using command_binding::bind;
using command_binding::segment;

// Argument names follow the order of the handler's parameters after the supervisor. They are plain
// strings, so swapping two of the same type, such as blockerTaskIds and blockedTaskIds, still
// compiles but feeds the wrong list. The ids wrapped in segment are ones the handlers build into a
// request path. The ids of delete_project_plan_stage are plain, and there the path builder itself
// can report an error.
constexpr std::array kBindings{
    bind<&cancel_project_task>("cancel_project_task", {segment("taskId"), "cancellationReason"}),
    bind<&create_project_task>("create_project_task",
                               {segment("projectId"), "title", "description"}),
    bind<&delete_project_plan_stage>("delete_project_plan_stage", {"projectId", "stageId"}),
    bind<&get_project_execution_graph>("get_project_execution_graph",
                                       {segment("projectId"), "maxNodes"}),
    bind<&get_project_execution_plan_run>("get_project_execution_plan_run", {segment("projectId")}),
    bind<&get_project_task>("get_project_task", {segment("taskId")}),
    bind<&get_project_tasks>("get_project_tasks", {segment("projectId"), "query", "status"}),
    bind<&get_task_execution_capacity>("get_task_execution_capacity"),
    bind<&list_task_results>("list_task_results",
                             {"projectId", "taskId", "runId", "resultId", "deliverableId",
                              "projectResourceId", "repoPath", "limit"}),
    bind<&pause_project_execution_plan_run>("pause_project_execution_plan_run",
                                            {segment("projectId")}),
    bind<&pause_project_execution_plan_task>("pause_project_execution_plan_task",
                                             {segment("projectId"), segment("taskId")}),
    bind<&resume_project_execution_plan_run>("resume_project_execution_plan_run",
                                             {segment("projectId")}),
    bind<&resume_project_execution_plan_task>(
        "resume_project_execution_plan_task",
        {segment("projectId"), segment("taskId"), "expectedRunId", "retry"}),
    bind<&review_project_execution_plan_additions>("review_project_execution_plan_additions",
                                                   {segment("projectId"), "expectedReviewId"}),
    bind<&start_project_execution_plan_run>("start_project_execution_plan_run",
                                            {segment("projectId")}),
    bind<&stop_project_execution_plan_run>("stop_project_execution_plan_run",
                                           {segment("projectId")}),
    bind<&update_project_task>("update_project_task",
                               {segment("taskId"), "title", "clearDescription", "description"}),
    bind<&update_project_task_dependencies>(
        "update_project_task_dependencies",
        {segment("taskId"), "blockerTaskIds", "blockedTaskIds", "inputTaskIds"}),
};

}  // namespace

// The span only refers to the table. It stays valid for the whole run because a namespace-scope
// constexpr array has static storage.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::tasks::commands
