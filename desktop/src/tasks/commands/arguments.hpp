#pragma once

// Command arguments of the task commands that the plain binding types do not cover. Each reads
// its own members from the call; absent and null mean not given, and any other mistake is the
// framework's invalid-argument text naming the member.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/command_binding/binding.hpp"
#include "tasks/contracts/contracts.hpp"

namespace caldermoss::tasks::commands {

struct OptionalRetry {
  std::optional<contracts::UnreservedPlanTaskRetry> value;
  static std::expected<OptionalRetry, std::string> from_call(const command_binding::Call& call,
                                                             std::string_view name);
};

// The optional task members shared by creation and update, read in the order of the creation
// arguments: description, status, complexity, assignedAgentType, requirements, tags,
// blockerTaskIds, cancellationReason, stageId. Its own argument name is not used.
struct TaskFields {
  std::optional<std::string> description;
  std::optional<contracts::TaskStatus> status;
  std::optional<contracts::TaskComplexity> complexity;
  std::optional<std::string> assigned_agent_type;
  std::optional<std::vector<contracts::TaskRequirement>> requirements;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> blocker_task_ids;
  std::optional<std::string> cancellation_reason;
  std::optional<std::string> stage_id;

  static std::expected<TaskFields, std::string> from_call(const command_binding::Call& call,
                                                          std::string_view name);
};

}  // namespace caldermoss::tasks::commands
