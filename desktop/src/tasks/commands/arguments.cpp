/*
 * Reads optional arguments of the task commands from a call into typed values. optional_member
 * does the shared work: it fetches a member, gives none when there is no value, and otherwise runs
 * the reader it was handed. The from_call functions supply the member names and readers, and the
 * first member that fails ends the read with its error.
 */
#include "tasks/commands/arguments.hpp"

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::tasks::commands {

namespace {

// The member read with `read(value)`, or none when absent or null.
template <class T, class F>
std::expected<std::optional<T>, std::string> optional_member(const command_binding::Call& call,
                                                             std::string_view name, F&& read) {
  CALDERMOSS_TRY(value, platform::optional_arg_json(call.invoke(), name));
  if (!value)
    return std::optional<T>{};
  // Readers report a json::ReadError, while commands report text. Only the message is taken over,
  // joined with the command and member names.
  auto read_value = read(*value);
  if (!read_value)
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, read_value.error().message));
  return std::optional<T>(std::move(*read_value));
}

// Fits the two-argument Texts::read to the one-argument call that optional_member makes.
std::expected<std::vector<std::string>, json::ReadError> strings(const json::Value& value) {
  return json::record::Texts::read(value, {});
}

// E appears only in the result, so it cannot be deduced and callers must name it, as in
// enumeration<contracts::TaskStatus>.
template <class E>
std::expected<E, json::ReadError> enumeration(const json::Value& value) {
  return json::record::read_enum<E>(value);
}

}  // namespace

std::expected<OptionalRetry, std::string> OptionalRetry::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(value, optional_member<contracts::UnreservedPlanTaskRetry>(
                            call, name, contracts::read_unreserved_retry));
  return OptionalRetry{std::move(value)};
}

// One binding argument covers nine members, so their names are fixed here and the name passed in
// is ignored. With both status and tags wrong, the caller sees the error for status, which is read
// first. Nothing is returned half filled.
std::expected<TaskFields, std::string> TaskFields::from_call(const command_binding::Call& call,
                                                             std::string_view) {
  const platform::Invoke& invoke = call.invoke();
  TaskFields f;
  CALDERMOSS_TRY_ASSIGN(f.description, platform::optional_arg_string(invoke, "description"));
  CALDERMOSS_TRY_ASSIGN(f.status, optional_member<contracts::TaskStatus>(
                                      call, "status", enumeration<contracts::TaskStatus>));
  CALDERMOSS_TRY_ASSIGN(f.complexity,
                        optional_member<contracts::TaskComplexity>(
                            call, "complexity", enumeration<contracts::TaskComplexity>));
  CALDERMOSS_TRY_ASSIGN(f.assigned_agent_type,
                        platform::optional_arg_string(invoke, "assignedAgentType"));
  CALDERMOSS_TRY_ASSIGN(f.requirements, optional_member<std::vector<contracts::TaskRequirement>>(
                                            call, "requirements", [](const json::Value& v) {
                                              return contracts::read_task_requirements(v);
                                            }));
  // Tags not given stay none and do not become an empty list as they would with TextList, so the
  // two cases remain distinct for the command.
  CALDERMOSS_TRY_ASSIGN(f.tags, optional_member<std::vector<std::string>>(call, "tags", strings));
  CALDERMOSS_TRY_ASSIGN(f.blocker_task_ids,
                        optional_member<std::vector<std::string>>(call, "blockerTaskIds", strings));
  CALDERMOSS_TRY_ASSIGN(f.cancellation_reason,
                        platform::optional_arg_string(invoke, "cancellationReason"));
  CALDERMOSS_TRY_ASSIGN(f.stage_id, platform::optional_arg_string(invoke, "stageId"));
  return f;
}

}  // namespace caldermoss::tasks::commands
