/*
 * Turns JSON replies about project-creation requests into typed results, writes such results out
 * as JSON, and judges whether a result agrees with itself. Reading settles only the shape: a
 * missing member, a wrong type or an unknown status word ends the read with an error that is
 * handed up to the caller. The is_valid and is_consistent functions check the meaning, for example
 * that a completed request names its project. No reader calls them, so a caller that needs both
 * must ask for the second check itself. Cancel, resolve and continue results share one reader for
 * the embedded request, and in all three a not_found outcome is the one that may lack it.
 */
#include "project_creation/requests/types.hpp"

#include <nlohmann/json.hpp>

#include "project_creation/wire/wire.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::project_creation::requests {

using json::ObjectReader;
using json::ReadError;
using sidecar::live_event_delivery::not_blank;
using wire::object_of;
using wire::optional_text;
using wire::read_enum;
using wire::read_list;

namespace {

// The tag picks the outcome wherever it stands among the members.
template <class E>
std::expected<E, ReadError> read_tag(ObjectReader& r) {
  return read_enum<E>(r, "status");
}

// Required in every outcome but not_found, where absent and null mean none.
std::expected<std::optional<ProjectCreationRequestView>, ReadError> read_embedded_request(
    ObjectReader& r, bool optional) {
  // The caller must have read the status tag already, because the outcome decides what it passes
  // as optional.
  const json::Value* value = r.optional_value("request");
  // Optional excuses only a request that is absent or null. One that is present is still read in
  // full and kept, and is_consistent then refuses it under not_found.
  if (optional && (value == nullptr || value->is_null()))
    return std::optional<ProjectCreationRequestView>{};
  // Only absence is reported here. A null where a request is required goes on to read_request,
  // which expects an object.
  if (value == nullptr)
    return std::unexpected(
        ReadError{json::ReadErrorKind::missing_member, "missing member", r.member_path("request")});
  CALDERMOSS_TRY(request, read_request(*value, r.member_path("request")));
  return std::optional<ProjectCreationRequestView>{std::move(request)};
}

// Works as read_embedded_request does, for the tool result of a resolve. Only a canceled resolve
// passes optional; resolved, requires_user_step and failed must bring a tool result, and not_found
// never gets here.
std::expected<std::optional<ProjectCreationToolResultView>, ReadError> read_embedded_tool_result(
    ObjectReader& r, bool optional) {
  const json::Value* value = r.optional_value("projectCreation");
  if (optional && (value == nullptr || value->is_null()))
    return std::optional<ProjectCreationToolResultView>{};
  if (value == nullptr)
    return std::unexpected(ReadError{json::ReadErrorKind::missing_member, "missing member",
                                     r.member_path("projectCreation")});
  CALDERMOSS_TRY(result, read_tool_result(*value, r.member_path("projectCreation")));
  return std::optional<ProjectCreationToolResultView>{std::move(result)};
}

// An empty request is written as an explicit null, so the "request" key stands in every action
// result, whatever the outcome.
json::Value request_or_null(const std::optional<ProjectCreationRequestView>& request) {
  return request ? to_json(*request) : json::Value(nullptr);
}

// An empty optional counts as invalid too, so once this has returned true the callers may
// dereference the request without a further check.
bool valid_request(const std::optional<ProjectCreationRequestView>& request) {
  return request && is_valid(*request);
}

}  // namespace

// Stops at the first fault. The path tells where the value stands in the outer document, so errors
// from an embedded request can name their full place. Blank strings and contradictory states get
// through here; is_valid is what refuses them.
std::expected<ProjectCreationRequestView, ReadError> read_request(const json::Value& value,
                                                                  std::string path) {
  CALDERMOSS_TRY(r, object_of(value, std::move(path)));
  ProjectCreationRequestView v;
  CALDERMOSS_TRY_ASSIGN(v.request_id, r.string("requestId"));
  CALDERMOSS_TRY_ASSIGN(v.status, read_enum<ProjectCreationRequestStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(v.source, read_enum<ProjectCreationRequestSource>(r, "source"));
  CALDERMOSS_TRY_ASSIGN(v.scope, read_enum<ProjectCreationRequestScope>(r, "scope"));
  CALDERMOSS_TRY_ASSIGN(v.scope_id, r.string("scopeId"));
  {
    // The project name sits one level down, inside "intent", and is the only member taken from it.
    // The block keeps the nested reader apart from r, which goes on with the outer members.
    CALDERMOSS_TRY(intent, r.object("intent"));
    CALDERMOSS_TRY_ASSIGN(v.project_name, intent.string("name"));
  }
  CALDERMOSS_TRY_ASSIGN(v.required_step, read_enum<ProjectCreationRequiredStep>(r, "requiredStep"));
  CALDERMOSS_TRY_ASSIGN(v.workspace_root_state,
                        read_enum<ProjectCreationWorkspaceRootState>(r, "workspaceRootState"));
  CALDERMOSS_TRY_ASSIGN(v.continuation_status,
                        read_enum<ProjectCreationContinuationStatus>(r, "continuationStatus"));
  CALDERMOSS_TRY_ASSIGN(v.continuation_error, r.optional_string("continuationError"));
  CALDERMOSS_TRY_ASSIGN(v.continuation_updated_at, r.optional_string("continuationUpdatedAt"));
  CALDERMOSS_TRY_ASSIGN(v.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(v.error_code, r.optional_string("errorCode"));
  CALDERMOSS_TRY_ASSIGN(v.error_message, r.optional_string("errorMessage"));
  CALDERMOSS_TRY_ASSIGN(v.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(v.updated_at, r.string("updatedAt"));
  CALDERMOSS_TRY_ASSIGN(v.resolved_at, r.optional_string("resolvedAt"));
  CALDERMOSS_TRY_ASSIGN(v.canceled_at, r.optional_string("canceledAt"));
  return v;
}

// Every key is written every time, with null for an empty optional, so a consumer sees the same
// set of keys for a pending request as for a completed one.
json::Value to_json(const ProjectCreationRequestView& v) {
  json::Value out = json::Value::object();
  out["requestId"] = v.request_id;
  out["status"] = named_enum::to_string(v.status);
  out["source"] = named_enum::to_string(v.source);
  out["scope"] = named_enum::to_string(v.scope);
  out["scopeId"] = v.scope_id;
  // The name goes out flat as "projectName", whereas read_request takes it from "intent". The
  // output is therefore a different shape from the input and can't be fed back to read_request.
  out["projectName"] = v.project_name;
  out["requiredStep"] = named_enum::to_string(v.required_step);
  out["workspaceRootState"] = named_enum::to_string(v.workspace_root_state);
  out["continuationStatus"] = named_enum::to_string(v.continuation_status);
  out["continuationError"] = optional_text(v.continuation_error);
  out["continuationUpdatedAt"] = optional_text(v.continuation_updated_at);
  out["projectId"] = optional_text(v.project_id);
  out["errorCode"] = optional_text(v.error_code);
  out["errorMessage"] = optional_text(v.error_message);
  out["createdAt"] = v.created_at;
  out["updatedAt"] = v.updated_at;
  out["resolvedAt"] = optional_text(v.resolved_at);
  out["canceledAt"] = optional_text(v.canceled_at);
  return out;
}

// Checks the rules that span fields or concern blank text. The error and continuation fields are
// not looked at here; the continue overload of is_consistent weighs the continuation status
// against the outcome.
bool is_valid(const ProjectCreationRequestView& v) {
  if (!not_blank(v.request_id) || !not_blank(v.scope_id) || !not_blank(v.project_name) ||
      !not_blank(v.created_at) || !not_blank(v.updated_at)) {
    return false;
  }
  // A project id may be missing at this point, but one that is present must not be blank.
  if (v.project_id && !not_blank(*v.project_id))
    return false;
  // The rule runs one way: a pm_chat request must have chat_thread scope, while a chat_thread
  // request from another source passes.
  if (v.source == ProjectCreationRequestSource::pm_chat &&
      v.scope != ProjectCreationRequestScope::chat_thread) {
    return false;
  }
  // Only completion demands a project id. A pending request without one gives true through the
  // first half, and a completed one without it gives false.
  return v.status != ProjectCreationRequestStatus::completed || v.project_id.has_value();
}

std::expected<ListProjectCreationRequestsResult, ReadError> read_list_result(
    const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  // "listed" is the only word; it carries nothing beyond being right.
  CALDERMOSS_TRY(status, r.string("status"));
  if (status != "listed")
    return std::unexpected(ReadError::invalid(r.member_path("status"), "unknown name"));
  ListProjectCreationRequestsResult out;
  CALDERMOSS_TRY_ASSIGN(out.requests,
                        read_list<ProjectCreationRequestView>(r, "requests", read_request));
  // The count is kept as sent rather than taken from the list, so that is_consistent can compare
  // the two. A reply with two requests and a count of 3 reads without error and fails there.
  CALDERMOSS_TRY_ASSIGN(out.count, r.u64("count"));
  return out;
}

json::Value to_json(const ListProjectCreationRequestsResult& result) {
  json::Value requests = json::Value::array();
  for (const auto& request : result.requests)
    requests.push_back(to_json(request));
  json::Value out = json::Value::object();
  out["status"] = "listed";
  out["requests"] = std::move(requests);
  out["count"] = result.count;
  return out;
}

// One invalid request spoils the whole list. An empty list with a count of 0 is consistent.
bool is_consistent(const ListProjectCreationRequestsResult& result) {
  if (result.count != result.requests.size())
    return false;
  for (const auto& request : result.requests) {
    if (!is_valid(request))
      return false;
  }
  return true;
}

// ---- tool result ----

namespace {

enum class ToolResultTag : std::uint8_t { created, requires_user_step, rejected };
// The names stand in the same order as the enumerators and the last enumerator is the template
// argument, so a new tag needs changes in both places as well as a case in read_tool_result.
inline constexpr auto kToolResultTagNames =
    named_enum::name_table<ToolResultTag::rejected>({"created", "requires_user_step", "rejected"});
// The parameter has no name because only its type matters: it selects the table that belongs to
// ToolResultTag.
constexpr const auto& enum_names(ToolResultTag) {
  return kToolResultTagNames;
}

// In a tool result "requiredStep" is an object with its own kind and texts, unlike the bare name
// that read_request finds under the same key.
std::expected<ProjectCreationRequiredStepView, ReadError> read_required_step(ObjectReader& parent) {
  CALDERMOSS_TRY(r, parent.object("requiredStep"));
  ProjectCreationRequiredStepView step;
  CALDERMOSS_TRY_ASSIGN(step.kind, read_enum<ProjectCreationRequiredStep>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(step.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(step.message, r.string("message"));
  CALDERMOSS_TRY_ASSIGN(step.action_label, r.string("actionLabel"));
  return step;
}

}  // namespace

// The tag is read first and decides which members are required. Each case fills its own struct,
// which converts to the matching alternative of the variant on return.
std::expected<ProjectCreationToolResultView, ReadError> read_tool_result(const json::Value& value,
                                                                         std::string path) {
  CALDERMOSS_TRY(r, object_of(value, std::move(path)));
  CALDERMOSS_TRY(tag, read_tag<ToolResultTag>(r));
  switch (tag) {
    case ToolResultTag::created: {
      ProjectCreated c;
      CALDERMOSS_TRY_ASSIGN(c.project_id, r.string("projectId"));
      CALDERMOSS_TRY_ASSIGN(c.display_name, r.string("displayName"));
      CALDERMOSS_TRY_ASSIGN(c.message, r.string("message"));
      return c;
    }
    case ToolResultTag::requires_user_step: {
      ProjectCreationRequiresUserStep s;
      CALDERMOSS_TRY_ASSIGN(s.request_id, r.string("requestId"));
      CALDERMOSS_TRY_ASSIGN(s.project_name, r.string("projectName"));
      CALDERMOSS_TRY_ASSIGN(s.required_step, read_required_step(r));
      CALDERMOSS_TRY_ASSIGN(s.message, r.string("message"));
      return s;
    }
    case ToolResultTag::rejected: {
      ProjectCreationRejected j;
      CALDERMOSS_TRY_ASSIGN(j.error_code, r.string("errorCode"));
      CALDERMOSS_TRY_ASSIGN(j.message, r.string("message"));
      CALDERMOSS_TRY_ASSIGN(j.repair_action, r.optional_string("repairAction"));
      return j;
    }
  }
  // Each tag returns from its own case, so this line only gives the function a result on the path
  // after the switch.
  return std::unexpected(ReadError::invalid(r.member_path("status"), "unknown name"));
}

// The status word comes from the alternative the variant holds, not from a stored field, so the
// word and the members beside it can't disagree.
json::Value to_json(const ProjectCreationToolResultView& result) {
  json::Value out = json::Value::object();
  if (const auto* c = std::get_if<ProjectCreated>(&result)) {
    out["status"] = "created";
    out["projectId"] = c->project_id;
    out["displayName"] = c->display_name;
    out["message"] = c->message;
  } else if (const auto* s = std::get_if<ProjectCreationRequiresUserStep>(&result)) {
    json::Value step = json::Value::object();
    step["kind"] = named_enum::to_string(s->required_step.kind);
    step["title"] = s->required_step.title;
    step["message"] = s->required_step.message;
    step["actionLabel"] = s->required_step.action_label;
    out["status"] = "requires_user_step";
    out["requestId"] = s->request_id;
    out["projectName"] = s->project_name;
    out["requiredStep"] = std::move(step);
    out["message"] = s->message;
  } else {
    // The last branch takes for granted that only a rejection is left. If the variant gained
    // another alternative, std::get would throw std::bad_variant_access here.
    const auto& j = std::get<ProjectCreationRejected>(result);
    out["status"] = "rejected";
    out["errorCode"] = j.error_code;
    out["message"] = j.message;
    out["repairAction"] = optional_text(j.repair_action);
  }
  return out;
}

// ---- action results ----

std::expected<CancelProjectCreationRequestResult, ReadError> read_cancel_result(
    const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  CancelProjectCreationRequestResult out;
  // The status has to be read before the request, since it tells the next call whether the request
  // may be missing.
  CALDERMOSS_TRY_ASSIGN(out.status, read_tag<CancelOutcome>(r));
  CALDERMOSS_TRY_ASSIGN(out.request,
                        read_embedded_request(r, out.status == CancelOutcome::not_found));
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  return out;
}

std::expected<ResolveProjectCreationRequestResult, ReadError> read_resolve_result(
    const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  ResolveProjectCreationRequestResult out;
  CALDERMOSS_TRY_ASSIGN(out.status, read_tag<ResolveOutcome>(r));
  const bool not_found = out.status == ResolveOutcome::not_found;
  CALDERMOSS_TRY_ASSIGN(out.request, read_embedded_request(r, not_found));
  // Under not_found the "projectCreation" member isn't looked at, and the field stays empty even
  // if the reply carried one.
  if (!not_found) {
    CALDERMOSS_TRY_ASSIGN(out.project_creation,
                          read_embedded_tool_result(r, out.status == ResolveOutcome::canceled));
  }
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  return out;
}

std::expected<ContinueProjectCreationRequestResult, ReadError> read_continue_result(
    const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  ContinueProjectCreationRequestResult out;
  CALDERMOSS_TRY_ASSIGN(out.status, read_tag<ContinueOutcome>(r));
  CALDERMOSS_TRY_ASSIGN(out.request,
                        read_embedded_request(r, out.status == ContinueOutcome::not_found));
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  // Only a failed outcome must say whether it can be retried. For the others the member is not
  // read, and retryable keeps its initial value.
  if (out.status == ContinueOutcome::failed)
    CALDERMOSS_TRY_ASSIGN(out.retryable, r.boolean("retryable"));
  return out;
}

json::Value to_json(const CancelProjectCreationRequestResult& result) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(result.status);
  out["request"] = request_or_null(result.request);
  out["message"] = result.message;
  return out;
}

json::Value to_json(const ResolveProjectCreationRequestResult& result) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(result.status);
  out["request"] = request_or_null(result.request);
  // The key is left out altogether for not_found, but written as null when another outcome holds
  // no tool result, as a canceled one should.
  if (result.status != ResolveOutcome::not_found) {
    out["projectCreation"] =
        result.project_creation ? to_json(*result.project_creation) : json::Value(nullptr);
  }
  out["message"] = result.message;
  return out;
}

json::Value to_json(const ContinueProjectCreationRequestResult& result) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(result.status);
  out["request"] = request_or_null(result.request);
  out["message"] = result.message;
  // Mirrors read_continue_result, which asks for this member under failed alone.
  if (result.status == ContinueOutcome::failed)
    out["retryable"] = result.retryable;
  return out;
}

// The outcome must match the state of the request it carries. For example, an outcome of resolved
// with a request still pending gives false. Every outcome needs a message that isn't blank, and
// not_found must come without a request.
bool is_consistent(const CancelProjectCreationRequestResult& result) {
  if (!not_blank(result.message))
    return false;
  if (result.status == CancelOutcome::not_found)
    return !result.request.has_value();
  if (!valid_request(result.request))
    return false;
  using S = ProjectCreationRequestStatus;
  switch (result.status) {
    case CancelOutcome::canceled:
      return result.request->status == S::canceled;
    case CancelOutcome::resolved:
      return result.request->status == S::completed;
    case CancelOutcome::failed:
      return result.request->status == S::failed;
    // Already answered above, so it falls through to the final false; naming it keeps the switch
    // complete.
    case CancelOutcome::not_found:
      break;
  }
  return false;
}

// Compares three things: the outcome, the request's status and the kind of tool result. The
// not_found check comes before valid_request, which would refuse the missing request that
// not_found calls for.
bool is_consistent(const ResolveProjectCreationRequestResult& result) {
  if (!not_blank(result.message))
    return false;
  if (result.status == ResolveOutcome::not_found)
    return !result.request.has_value();
  if (!valid_request(result.request))
    return false;
  using S = ProjectCreationRequestStatus;
  const ProjectCreationRequestView& request = *result.request;
  // Points into the result itself, null when there is no tool result, so the cases below can test
  // it directly.
  const auto* tool = result.project_creation ? &*result.project_creation : nullptr;
  switch (result.status) {
    // Both sides must name the same project: a request with project id "a" beside a created
    // project "b" fails, even though each part is valid alone.
    case ResolveOutcome::resolved: {
      const auto* created = tool ? std::get_if<ProjectCreated>(tool) : nullptr;
      return created && request.status == S::completed && request.project_id &&
             *request.project_id == created->project_id;
    }
    // The user still has something to do, so the request must be pending, and the step must belong
    // to this very request.
    case ResolveOutcome::requires_user_step: {
      const auto* step = tool ? std::get_if<ProjectCreationRequiresUserStep>(tool) : nullptr;
      return step && request.status == S::pending && request.request_id == step->request_id;
    }
    case ResolveOutcome::failed:
      return tool && std::holds_alternative<ProjectCreationRejected>(*tool) &&
             request.status == S::failed;
    // The reader lets a tool result through for a canceled outcome if the reply has one; this is
    // where it is refused.
    case ResolveOutcome::canceled:
      return tool == nullptr && request.status == S::canceled;
    case ResolveOutcome::not_found:
      break;
  }
  return false;
}

// Here the outcome is weighed against a pair of states, that of the request and that of its
// continuation, because a completed request may still have its continuation ahead of it.
bool is_consistent(const ContinueProjectCreationRequestResult& result) {
  if (!not_blank(result.message))
    return false;
  if (result.status == ContinueOutcome::not_found)
    return !result.request.has_value();
  if (!valid_request(result.request))
    return false;
  using S = ProjectCreationRequestStatus;
  using C = ProjectCreationContinuationStatus;
  const S status = result.request->status;
  const C continuation = result.request->continuation_status;
  const bool completed = status == S::completed;
  switch (result.status) {
    case ContinueOutcome::started:
    case ContinueOutcome::voice_resume_required:
      return completed && continuation == C::started;
    case ContinueOutcome::completed:
      return completed && continuation == C::completed;
    // Busy covers two stages: a completed request whose continuation is pending or started, and a
    // request that is itself pending. In the second stage the continuation must be pending too, so
    // a pending request with a started continuation fails.
    case ContinueOutcome::busy:
      return (completed && (continuation == C::pending || continuation == C::started)) ||
             (status == S::pending && continuation == C::pending);
    // A failed request is enough, whatever its continuation says. A completed one passes only with
    // a pending or failed continuation, so completed with started gives false.
    case ContinueOutcome::failed:
      return status == S::failed ||
             (completed && (continuation == C::pending || continuation == C::failed));
    case ContinueOutcome::not_required:
      return completed && continuation == C::not_required;
    // The continuation status is left out of account once the request is canceled.
    case ContinueOutcome::canceled:
      return status == S::canceled;
    case ContinueOutcome::not_found:
      break;
  }
  return false;
}

}  // namespace caldermoss::project_creation::requests
