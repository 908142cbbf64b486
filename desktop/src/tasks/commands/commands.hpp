/*
 * Declares the handlers that the command table binds by address. They share one shape: the
 * supervisor by const reference, then the arguments by value, so that a handler can move them into
 * its request. The result is a JSON value on success and a text on failure. Parameter order is
 * part of the contract with the table, which lists argument names in the same order.
 */
#pragma once

// The front end's task, plan-stage and plan-run commands. Each one is a single request to the
// agent service; typed replies are checked and rewritten in their fixed form, the others are
// passed on as they came. Failures are the loopback client's texts or the service's own message.

#include <expected>
#include <optional>
#include <string>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "tasks/commands/arguments.hpp"

namespace caldermoss::tasks::commands {

using sidecar::SidecarSupervisor;
using Result = std::expected<json::Value, std::string>;

// ---- tasks ----
Result get_project_tasks(const SidecarSupervisor& s, std::string project_id,
                         std::optional<std::string> query, std::optional<std::string> status);
// Yields one checked task record, the same form that create, update, cancel and the dependency
// command return.
Result get_project_task(const SidecarSupervisor& s, std::string task_id);
// Title and project are mandatory; everything else travels in the fields.
Result create_project_task(const SidecarSupervisor& s, std::string project_id, std::string title,
                           TaskFields fields);
// Clearing the description takes precedence over a description given in the same call. Leaving
// both out keeps the description out of the change.
Result update_project_task(const SidecarSupervisor& s, std::string task_id,
                           std::optional<std::string> title, std::optional<bool> clear_description,
                           TaskFields fields);
Result cancel_project_task(const SidecarSupervisor& s, std::string task_id,
                           std::optional<std::string> cancellation_reason);

// ---- dependencies, results, capacity ----
Result update_project_task_dependencies(const SidecarSupervisor& s, std::string task_id,
                                        std::vector<std::string> blocker_task_ids,
                                        std::vector<std::string> blocked_task_ids,
                                        std::optional<std::vector<std::string>> input_task_ids);
// Every filter may be absent, the limit included. The reply is not read into a record.
Result list_task_results(const SidecarSupervisor& s, std::optional<std::string> project_id,
                         std::optional<std::string> task_id, std::optional<std::string> run_id,
                         std::optional<std::string> result_id,
                         std::optional<std::string> deliverable_id,
                         std::optional<std::string> project_resource_id,
                         std::optional<std::string> repo_path, std::optional<std::uint32_t> limit);
// The only command here that takes no argument besides the supervisor.
Result get_task_execution_capacity(const SidecarSupervisor& s);

// ---- graph and stages ----
Result get_project_execution_graph(const SidecarSupervisor& s, std::string project_id,
                                   std::optional<std::uint32_t> max_nodes);
// Can fail before any request is sent, when no path can be built from the two ids.
Result delete_project_plan_stage(const SidecarSupervisor& s, std::string project_id,
                                 std::string stage_id);

// ---- plan runs ----
Result get_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id);
// Start, pause, resume and stop differ only in the last part of the path they post to.
Result start_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id);
Result pause_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id);
Result resume_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id);
Result stop_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id);
Result pause_project_execution_plan_task(const SidecarSupervisor& s, std::string project_id,
                                         std::string task_id);
// The expected run id and the retry may each be left out. Neither is checked against the other
// here.
Result resume_project_execution_plan_task(const SidecarSupervisor& s, std::string project_id,
                                          std::string task_id,
                                          std::optional<std::string> expected_run_id,
                                          OptionalRetry retry);
// Without an expected id this only reads the additions; passing one posts it as the review id.
Result review_project_execution_plan_additions(const SidecarSupervisor& s, std::string project_id,
                                               std::optional<std::string> expected_review_id);

}  // namespace caldermoss::tasks::commands
