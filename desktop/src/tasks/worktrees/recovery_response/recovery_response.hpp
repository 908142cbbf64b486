#pragma once

// Where a task run's completion stands, as the agent service describes it inside a worktree
// record. Stages, actions and the fencing values (run, result, version) are the agent service's
// decisions; the application reads and writes them and interprets none.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::task_worktrees::recovery_response {

template <class T>
using Read = std::expected<T, json::ReadError>;

enum class RecoveryStage : std::uint8_t {
  completed,
  awaiting_review,
  finishing_completion,
  interrupted,
  completion_needed,
  blocked,
  running,
};
inline constexpr auto kRecoveryStageNames = named_enum::name_table<RecoveryStage::running>(
    {"completed", "awaiting_review", "finishing_completion", "interrupted", "completion_needed",
     "blocked", "running"});
constexpr const auto& enum_names(RecoveryStage) {
  return kRecoveryStageNames;
}

enum class RecoveryAction : std::uint8_t {
  review_and_merge,
  resume_task,
  finish_completion,
  repair_task,
  repair_source_task,
};
inline constexpr auto kRecoveryActionNames =
    named_enum::name_table<RecoveryAction::repair_source_task>({"review_and_merge", "resume_task",
                                                                "finish_completion", "repair_task",
                                                                "repair_source_task"});
constexpr const auto& enum_names(RecoveryAction) {
  return kRecoveryActionNames;
}

enum class CancelledInputKind : std::uint8_t { human_input, secret_capture };
inline constexpr auto kCancelledInputKindNames =
    named_enum::name_table<CancelledInputKind::secret_capture>({"human_input", "secret_capture"});
constexpr const auto& enum_names(CancelledInputKind) {
  return kCancelledInputKindNames;
}

enum class CompletionDisposition : std::uint8_t {
  blocked_before_integration,
  failed_before_integration,
};
inline constexpr auto kCompletionDispositionNames =
    named_enum::name_table<CompletionDisposition::failed_before_integration>(
        {"blocked_before_integration", "failed_before_integration"});
constexpr const auto& enum_names(CompletionDisposition) {
  return kCompletionDispositionNames;
}

// A human-input form or a secret capture of the task that was cancelled.
struct CancelledInputRequest {
  CancelledInputKind kind = CancelledInputKind::human_input;
  std::string request_id;
};

struct TaskCompletionRecoveryView {
  RecoveryStage stage = RecoveryStage::running;
  std::optional<RecoveryAction> action;
  std::string reason;
  std::string run_id;
  std::optional<std::string> result_id;
  std::optional<bool> retained_workspace;
  std::string worktree_id;
  std::string version;  // opaque to the application
  std::optional<CancelledInputRequest> cancelled_input_request;
};

Read<CancelledInputRequest> read_cancelled_input_request(const json::Value& value,
                                                         const std::string& path);
Read<TaskCompletionRecoveryView> read_recovery_view(const json::Value& value,
                                                    const std::string& path);

json::Value to_json(const CancelledInputRequest& request);
// `action` and `resultId` as null when none; `retainedWorkspace` and `cancelledInputRequest`
// left out when none.
json::Value to_json(const TaskCompletionRecoveryView& view);

}  // namespace caldermoss::task_worktrees::recovery_response
