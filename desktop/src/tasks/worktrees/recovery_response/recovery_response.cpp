/*
 * Converts the recovery view and its nested cancelled request between JSON and structs. Each
 * reader lays the value out with Fields::of against its name table, then fills the struct member
 * by member, and the first member that fails ends the read with that error. The view reader hands
 * the request reader to optional_record, so nested errors carry the full path. The writers build
 * objects only, although the readers also accept the array form.
 */
#include "tasks/worktrees/recovery_response/recovery_response.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "result/try.hpp"
#include "tasks/worktrees/record_fields/record_fields.hpp"

namespace caldermoss::task_worktrees::recovery_response {
namespace {

using record_fields::Fields;
using record_fields::nullable;

constexpr std::array<std::string_view, 2> kCancelledNames = {"kind", "requestId"};
// The order is part of the format: an array-form view is matched by position, so it needs exactly
// nine values with resultId fifth. Reordering or inserting a name changes what such arrays mean.
// Each name a getter asks for must also be listed here, or it will read as absent.
constexpr std::array<std::string_view, 9> kViewNames = {
    "stage",      "action",   "reason",
    "runId",      "resultId", "retainedWorkspace",
    "worktreeId", "version",  "cancelledInputRequest"};

}  // namespace

Read<CancelledInputRequest> read_cancelled_input_request(const json::Value& value,
                                                         const std::string& path) {
  CALDERMOSS_TRY(f, Fields::of(value, kCancelledNames, path));
  CancelledInputRequest r;
  CALDERMOSS_TRY_ASSIGN(r.kind, f.choice<CancelledInputKind>("kind"));
  CALDERMOSS_TRY_ASSIGN(r.request_id, f.text("requestId"));
  return r;
}

Read<TaskCompletionRecoveryView> read_recovery_view(const json::Value& value,
                                                    const std::string& path) {
  CALDERMOSS_TRY(f, Fields::of(value, kViewNames, path));
  TaskCompletionRecoveryView v;
  CALDERMOSS_TRY_ASSIGN(v.stage, f.choice<RecoveryStage>("stage"));
  CALDERMOSS_TRY_ASSIGN(v.action, f.optional_choice<RecoveryAction>("action"));
  CALDERMOSS_TRY_ASSIGN(v.reason, f.text("reason"));
  CALDERMOSS_TRY_ASSIGN(v.run_id, f.text("runId"));
  CALDERMOSS_TRY_ASSIGN(v.result_id, f.optional_text("resultId"));
  CALDERMOSS_TRY_ASSIGN(v.retained_workspace, f.optional_flag("retainedWorkspace"));
  CALDERMOSS_TRY_ASSIGN(v.worktree_id, f.text("worktreeId"));
  CALDERMOSS_TRY_ASSIGN(v.version, f.text("version"));
  CALDERMOSS_TRY_ASSIGN(v.cancelled_input_request,
                        f.optional_record("cancelledInputRequest", read_cancelled_input_request));
  return v;
}

json::Value to_json(const CancelledInputRequest& r) {
  json::Value out = json::Value::object();
  // Writes the bare name, so a kind that was read from the object form comes back out as a plain
  // string.
  out["kind"] = record_fields::choice_value(r.kind);
  out["requestId"] = r.request_id;
  return out;
}

json::Value to_json(const TaskCompletionRecoveryView& v) {
  json::Value out = json::Value::object();
  out["stage"] = record_fields::choice_value(v.stage);
  out["action"] = nullable(v.action);
  out["reason"] = v.reason;
  out["runId"] = v.run_id;
  out["resultId"] = nullable(v.result_id);
  // Tests whether a value is present, not whether it is true: a known false is still written as
  // false.
  if (v.retained_workspace)
    out["retainedWorkspace"] = *v.retained_workspace;
  out["worktreeId"] = v.worktree_id;
  out["version"] = v.version;
  if (v.cancelled_input_request)
    out["cancelledInputRequest"] = to_json(*v.cancelled_input_request);
  return out;
}

}  // namespace caldermoss::task_worktrees::recovery_response
