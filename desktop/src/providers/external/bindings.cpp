/*
 * Ties command names to the functions that serve them in one constant table and hands that table
 * out as a span. A binding names just the arguments a caller sends; the supervisor and the task
 * owner recovery are services, filled in by the binding layer.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "providers/external/runs.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::command_binding {
// Must stand before the table below, which binds a function with this parameter. Cancel takes four
// parameters but lists two names, since the supervisor and this service are not call arguments.
template <>
struct service_parameter<external_agent_provider::TaskOwnerRecovery> {
  static constexpr std::string_view name = "task owner recovery";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::external_agent_provider {
namespace {

using command_binding::bind;

// Names follow the order of the function's parameters after its services, so both change together.
constexpr std::array kBindings{
    bind<&get_external_agent_provider_status>("get_external_agent_provider_status"),
    bind<&launch_external_agent_provider_run>(
        "launch_external_agent_provider_run",
        {"provider", "mode", "prompt", "projectId", "taskId"}),
    bind<&get_external_agent_run_record>("get_external_agent_run_record", {"runId"}),
    bind<&cancel_external_agent_provider_run>("cancel_external_agent_provider_run",
                                              {"runId", "forceInputHandoff"}),
    bind<&list_project_task_runs>("list_project_task_runs",
                                  {"projectId", "taskId", "status", "limit"}),
    bind<&enqueue_task_run>("enqueue_task_run",
                            {"projectId", "taskId", "repairRunId", "repairWorktreeId",
                             "freshWorkspace", "expectedRecoveryVersion"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::external_agent_provider
