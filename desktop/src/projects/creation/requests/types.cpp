/*
 * Reads the agent service's replies about project-creation requests, writes them for the page and
 * checks that their parts agree. A reader looks at the `status` word first and then reads the
 * whole value with the description that fits that word; the matching `to_json` chooses by the same
 * status. Reading settles only names and types, so callers run `is_consistent` afterwards to
 * compare the outcome with the request and tool result it carries. Requests are the one asymmetric
 * part: they are read with a nested `intent` and written with a flat `projectName`.
 */
#include "projects/creation/requests/types.hpp"

#include <nlohmann/json.hpp>

#include "projects/creation/wire/wire.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::project_creation::requests {

using json::ReadError;
using sidecar::live_event_delivery::not_blank;

namespace {

namespace record = json::record;
using record::Name;
using record::or_null;
using record::required;
using record::Text;
using wire::kForm;

// The agent service names the project in the request's `intent`; the page reads it flat.
struct Intent {
  std::string name;
};
constexpr auto kIntent = record::fields<Intent>(kForm, required<Text>("name", &Intent::name));
// Lets a description treat the `intent` object as a plain string field: `{"name": "Garden"}` is
// read as `Garden`, and writing wraps the string again.
struct IntentName {
  using type = std::string;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    // Reads at the path it was given, so an error inside the object is still reported under the
    // member that holds it.
    auto intent = record::Of<kIntent>::read(v, path);
    if (!intent)
      return std::unexpected(std::move(intent.error()));
    return std::move(intent->name);
  }
  static void write(const type& name, json::Value& out) {
    record::write(kIntent, Intent{name}, out);
  }
};

// One request, its project's name read by `ProjectName` under `project_name`.
template <class ProjectName>
constexpr auto request_form(std::string_view project_name) {
  using V = ProjectCreationRequestView;
  // Both forms come from this one list, so a member added here is read from the service and also
  // reaches the page. Only the key and the type that reads the project's name vary between them.
  return record::fields<V>(
      kForm, required<Text>("requestId", &V::request_id),
      required<Name<ProjectCreationRequestStatus>>("status", &V::status),
      required<Name<ProjectCreationRequestSource>>("source", &V::source),
      required<Name<ProjectCreationRequestScope>>("scope", &V::scope),
      required<Text>("scopeId", &V::scope_id),
      required<ProjectName>(project_name, &V::project_name),
      required<Name<ProjectCreationRequiredStep>>("requiredStep", &V::required_step),
      required<Name<ProjectCreationWorkspaceRootState>>("workspaceRootState",
                                                        &V::workspace_root_state),
      required<Name<ProjectCreationContinuationStatus>>("continuationStatus",
                                                        &V::continuation_status),
      or_null<Text>("continuationError", &V::continuation_error),
      or_null<Text>("continuationUpdatedAt", &V::continuation_updated_at),
      or_null<Text>("projectId", &V::project_id), or_null<Text>("errorCode", &V::error_code),
      or_null<Text>("errorMessage", &V::error_message), required<Text>("createdAt", &V::created_at),
      required<Text>("updatedAt", &V::updated_at), or_null<Text>("resolvedAt", &V::resolved_at),
      or_null<Text>("canceledAt", &V::canceled_at));
}
// As the agent service sends it, and as the page receives it.
constexpr auto kServiceRequest = request_form<IntentName>("intent");
constexpr auto kPageRequest = request_form<Text>("projectName");

// Read in the agent service's form, written in the page's.
struct Request {
  using type = ProjectCreationRequestView;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    return record::Of<kServiceRequest>::read(v, path);
  }
  static void write(const type& request, json::Value& out) {
    record::write(kPageRequest, request, out);
  }
};

// Beside the `status` that the caller reads first.
constexpr record::Options kVariantForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .tag = "status", .located = true};

// `status` is not listed because the struct has no field for it; `kVariantForm` names it as the
// tag instead. `count` is read as its own number and compared with the list only in
// `is_consistent`.
constexpr auto kList = record::fields<ListProjectCreationRequestsResult>(
    kVariantForm,
    required<record::List<Request>>("requests", &ListProjectCreationRequestsResult::requests),
    required<record::U64>("count", &ListProjectCreationRequestsResult::count));

// Tests presence before validity, so once this returns true the checks below may dereference the
// optional.
bool valid_request(const std::optional<ProjectCreationRequestView>& request) {
  return request && is_valid(*request);
}

}  // namespace

std::expected<ProjectCreationRequestView, ReadError> read_request(const json::Value& value,
                                                                  std::string path) {
  return Request::read(value, path);
}

// The result cannot be given back to `read_request`: it has `projectName`, while reading requires
// an `intent` object.
json::Value to_json(const ProjectCreationRequestView& request) {
  return record::write(kPageRequest, request);
}

// Holds the rules a single request has to meet whatever reply it came in. The list check and the
// outcome checks all rely on it.
bool is_valid(const ProjectCreationRequestView& v) {
  if (!not_blank(v.request_id) || !not_blank(v.scope_id) || !not_blank(v.project_name) ||
      !not_blank(v.created_at) || !not_blank(v.updated_at)) {
    return false;
  }
  // Having no project yet is fine, but an id that is present must not be blank.
  if (v.project_id && !not_blank(*v.project_id))
    return false;
  // Binds one source to one scope: a `pm_chat` request must belong to a chat thread. Other sources
  // are not restricted here.
  if (v.source == ProjectCreationRequestSource::pm_chat &&
      v.scope != ProjectCreationRequestScope::chat_thread) {
    return false;
  }
  // Only a completed request must name its project. A pending one without a project id passes, and
  // so does a failed one that has an id.
  return v.status != ProjectCreationRequestStatus::completed || v.project_id.has_value();
}

std::expected<ListProjectCreationRequestsResult, ReadError> read_list_result(
    const json::Value& value) {
  // "listed" is the only word; it carries nothing beyond being right.
  CALDERMOSS_TRY(status, record::read_tag(value, "status"));
  if (status != "listed")
    return std::unexpected(ReadError::invalid("status", "unknown name"));
  return record::read(kList, value);
}

// The struct does not store the status word, so it is added back here and has to stay the same
// word that `read_list_result` accepts.
json::Value to_json(const ListProjectCreationRequestsResult& result) {
  return record::tagged("status", "listed", record::write(kList, result));
}

// A count of 3 with two requests is refused, while a count of 0 with an empty list passes. One
// invalid request refuses the whole list instead of being left out of it.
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

// Words and enumerators pair up by position, and the table is given the last enumerator, so a new
// tag needs its word at the same place and, if added at the end, a new template argument.
enum class ToolResultTag : std::uint8_t { created, requires_user_step, rejected };
inline constexpr auto kToolResultTagNames =
    named_enum::name_table<ToolResultTag::rejected>({"created", "requires_user_step", "rejected"});
// The parameter is unnamed because only its type matters: it selects this table for
// `ToolResultTag`.
constexpr const auto& enum_names(ToolResultTag) {
  return kToolResultTagNames;
}

using Step = ProjectCreationRequiredStepView;
// `kind` uses the same enumeration as a request's `requiredStep`, but here the step is an object
// that also carries the texts to display.
constexpr auto kStep = record::fields<Step>(
    kForm, required<Name<ProjectCreationRequiredStep>>("kind", &Step::kind),
    required<Text>("title", &Step::title), required<Text>("message", &Step::message),
    required<Text>("actionLabel", &Step::action_label));

// The three variant descriptions leave out `status`, because the type held in the variant already
// says which one it is. `to_json` has to put the word back.
constexpr auto kCreated = record::fields<ProjectCreated>(
    kVariantForm, required<Text>("projectId", &ProjectCreated::project_id),
    required<Text>("displayName", &ProjectCreated::display_name),
    required<Text>("message", &ProjectCreated::message));

using UserStep = ProjectCreationRequiresUserStep;
constexpr auto kUserStep =
    record::fields<UserStep>(kVariantForm, required<Text>("requestId", &UserStep::request_id),
                             required<Text>("projectName", &UserStep::project_name),
                             required<record::Of<kStep>>("requiredStep", &UserStep::required_step),
                             required<Text>("message", &UserStep::message));

using Rejected = ProjectCreationRejected;
constexpr auto kRejected =
    record::fields<Rejected>(kVariantForm, required<Text>("errorCode", &Rejected::error_code),
                             required<Text>("message", &Rejected::message),
                             or_null<Text>("repairAction", &Rejected::repair_action));

// The descriptions yield different structs, so each is converted to the common variant here; that
// lets the switch in `read_tool_result` return any of them.
template <const auto& Description>
std::expected<ProjectCreationToolResultView, ReadError> read_variant(const json::Value& value,
                                                                     std::string_view path) {
  CALDERMOSS_TRY(variant, record::Of<Description>::read(value, path));
  return ProjectCreationToolResultView(std::move(variant));
}

// Adapts the free functions below to the type, read and write shape that descriptions expect, so
// that a tool result can be a member of a resolve outcome.
struct ToolResult {
  using type = ProjectCreationToolResultView;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    return read_tool_result(v, std::string(path));
  }
  static void write(const type& result, json::Value& out) { out = to_json(result); }
};

}  // namespace

// The tag decides which members are required: `projectId` must be there for `created` but is not
// looked for in `rejected`. The path is passed to both steps so that errors in a nested tool
// result keep their location.
std::expected<ProjectCreationToolResultView, ReadError> read_tool_result(const json::Value& value,
                                                                         std::string path) {
  CALDERMOSS_TRY(tag, record::read_tag<Name<ToolResultTag>>(value, "status", path));
  switch (tag) {
    case ToolResultTag::created:
      return read_variant<kCreated>(value, path);
    case ToolResultTag::requires_user_step:
      return read_variant<kUserStep>(value, path);
    case ToolResultTag::rejected:
      return read_variant<kRejected>(value, path);
  }
  // The switch returns for each enumerator, so this line only answers a tag value outside them.
  return std::unexpected(ReadError::invalid(record::member_path(path, "status"), "unknown name"));
}

json::Value to_json(const ProjectCreationToolResultView& result) {
  if (const auto* created = std::get_if<ProjectCreated>(&result))
    return record::tagged("status", "created", record::write(kCreated, *created));
  if (const auto* step = std::get_if<UserStep>(&result))
    return record::tagged("status", "requires_user_step", record::write(kUserStep, *step));
  // Reached when neither earlier type is held. std::get throws if the variant holds something
  // else, so a new alternative needs its own branch above this line.
  return record::tagged("status", "rejected", record::write(kRejected, std::get<Rejected>(result)));
}

// ---- action results ----

namespace {

// The outcome's `status` says whether it carries a request (and, on resolve, a tool result):
// where it does, the member must be there; where it may not, absent and null are none.
using CarriedRequest = record::Held<Request>;

using Cancel = CancelProjectCreationRequestResult;
// A request sent along with not_found is still read, not refused, which lets `is_consistent` see
// the contradiction and reject the reply.
constexpr auto kCancelNotFound = record::fields<Cancel>(
    kForm, required<Name<CancelOutcome>>("status", &Cancel::status),
    or_null<Request>("request", &Cancel::request), required<Text>("message", &Cancel::message));
constexpr auto kCancel =
    record::fields<Cancel>(kForm, required<Name<CancelOutcome>>("status", &Cancel::status),
                           required<CarriedRequest>("request", &Cancel::request),
                           required<Text>("message", &Cancel::message));

using Resolve = ResolveProjectCreationRequestResult;
// `projectCreation` is not described for this outcome, so the field stays empty after reading and
// the key is not written.
constexpr auto kResolveNotFound = record::fields<Resolve>(
    kForm, required<Name<ResolveOutcome>>("status", &Resolve::status),
    or_null<Request>("request", &Resolve::request), required<Text>("message", &Resolve::message));
// A tool result is tolerated while reading but refused by `is_consistent`, which wants none for a
// canceled request.
constexpr auto kResolveCanceled =
    record::fields<Resolve>(kForm, required<Name<ResolveOutcome>>("status", &Resolve::status),
                            required<CarriedRequest>("request", &Resolve::request),
                            or_null<ToolResult>("projectCreation", &Resolve::project_creation),
                            required<Text>("message", &Resolve::message));
// Shared by the resolved, requires_user_step and failed outcomes; which kind of tool result
// belongs to which is left to `is_consistent`.
constexpr auto kResolve = record::fields<Resolve>(
    kForm, required<Name<ResolveOutcome>>("status", &Resolve::status),
    required<CarriedRequest>("request", &Resolve::request),
    required<record::Held<ToolResult>>("projectCreation", &Resolve::project_creation),
    required<Text>("message", &Resolve::message));

using Continue = ContinueProjectCreationRequestResult;
constexpr auto kContinueNotFound = record::fields<Continue>(
    kForm, required<Name<ContinueOutcome>>("status", &Continue::status),
    or_null<Request>("request", &Continue::request), required<Text>("message", &Continue::message));
constexpr auto kContinue =
    record::fields<Continue>(kForm, required<Name<ContinueOutcome>>("status", &Continue::status),
                             required<CarriedRequest>("request", &Continue::request),
                             required<Text>("message", &Continue::message));
// Only a failure says whether trying again may help.
constexpr auto kContinueFailed =
    record::extend<Continue>(kContinue, required<record::Bool>("retryable", &Continue::retryable));

// Reads the outcome's status, then the outcome with the description `pick` gives for it.
template <class Result, class Outcome, class Pick>
std::expected<Result, ReadError> read_outcome(const json::Value& value, Pick pick) {
  // The status is read on its own here and again as a field of the chosen description, so the
  // result carries it as well.
  CALDERMOSS_TRY(status, record::read_tag<Name<Outcome>>(value, "status"));
  // The descriptions have different types, so `pick` cannot simply return one. It is handed a
  // generic function to call with its choice, and each call gives the same result type.
  return pick(status, [&](const auto& description) { return record::read(description, value); });
}

}  // namespace

std::expected<CancelProjectCreationRequestResult, ReadError> read_cancel_result(
    const json::Value& value) {
  return read_outcome<Cancel, CancelOutcome>(value, [](CancelOutcome status, auto read) {
    return status == CancelOutcome::not_found ? read(kCancelNotFound) : read(kCancel);
  });
}

std::expected<ResolveProjectCreationRequestResult, ReadError> read_resolve_result(
    const json::Value& value) {
  return read_outcome<Resolve, ResolveOutcome>(value, [](ResolveOutcome status, auto read) {
    if (status == ResolveOutcome::not_found)
      return read(kResolveNotFound);
    return status == ResolveOutcome::canceled ? read(kResolveCanceled) : read(kResolve);
  });
}

std::expected<ContinueProjectCreationRequestResult, ReadError> read_continue_result(
    const json::Value& value) {
  return read_outcome<Continue, ContinueOutcome>(value, [](ContinueOutcome status, auto read) {
    if (status == ContinueOutcome::not_found)
      return read(kContinueNotFound);
    return status == ContinueOutcome::failed ? read(kContinueFailed) : read(kContinue);
  });
}

// Splits on status exactly as `read_cancel_result` does, and the two have to change together. A
// not_found result without a request is written with `request` as null.
json::Value to_json(const CancelProjectCreationRequestResult& result) {
  return result.status == CancelOutcome::not_found ? record::write(kCancelNotFound, result)
                                                   : record::write(kCancel, result);
}

json::Value to_json(const ResolveProjectCreationRequestResult& result) {
  if (result.status == ResolveOutcome::not_found)
    return record::write(kResolveNotFound, result);
  return result.status == ResolveOutcome::canceled ? record::write(kResolveCanceled, result)
                                                   : record::write(kResolve, result);
}

// `retryable` reaches the page only for a failed outcome; for the others the field is not written,
// whatever it holds.
json::Value to_json(const ContinueProjectCreationRequestResult& result) {
  if (result.status == ContinueOutcome::not_found)
    return record::write(kContinueNotFound, result);
  return result.status == ContinueOutcome::failed ? record::write(kContinueFailed, result)
                                                  : record::write(kContinue, result);
}

// The order of the checks matters: the message applies to all outcomes, not_found must carry no
// request, and only after `valid_request` may the switch dereference it.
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
    // The words differ here: a `resolved` outcome goes with a request whose own status is
    // `completed`.
    case CancelOutcome::resolved:
      return result.request->status == S::completed;
    case CancelOutcome::failed:
      return result.request->status == S::failed;
    case CancelOutcome::not_found:
      break;
  }
  return false;
}

bool is_consistent(const ResolveProjectCreationRequestResult& result) {
  if (!not_blank(result.message))
    return false;
  if (result.status == ResolveOutcome::not_found)
    return !result.request.has_value();
  if (!valid_request(result.request))
    return false;
  using S = ProjectCreationRequestStatus;
  const ProjectCreationRequestView& request = *result.request;
  // A null pointer stands for no tool result, so the cases below can test presence and kind
  // together.
  const auto* tool = result.project_creation ? &*result.project_creation : nullptr;
  switch (result.status) {
    case ResolveOutcome::resolved: {
      const auto* created = tool ? std::get_if<ProjectCreated>(tool) : nullptr;
      // The project is named twice, in the request and in the tool result, and both must agree:
      // `p1` in one and `p2` in the other is refused. The presence test has to come before the
      // dereference.
      return created && request.status == S::completed && request.project_id &&
             *request.project_id == created->project_id;
    }
    case ResolveOutcome::requires_user_step: {
      const auto* step = tool ? std::get_if<ProjectCreationRequiresUserStep>(tool) : nullptr;
      // The tool result names a request too, and it must be the one carried beside it, or the page
      // would show a step for another request.
      return step && request.status == S::pending && request.request_id == step->request_id;
    }
    case ResolveOutcome::failed:
      return tool && std::holds_alternative<ProjectCreationRejected>(*tool) &&
             request.status == S::failed;
    case ResolveOutcome::canceled:
      // The only outcome with a request where a tool result makes the reply inconsistent.
      return tool == nullptr && request.status == S::canceled;
    case ResolveOutcome::not_found:
      break;
  }
  return false;
}

// Compares the outcome with two states of the request, its own status and that of its
// continuation. Apart from busy, failed and canceled, the outcomes that carry a request need a
// completed one.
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
    // Both outcomes need the same request state, so the request alone does not tell them apart.
    case ContinueOutcome::voice_resume_required:
      return completed && continuation == C::started;
    case ContinueOutcome::completed:
      return completed && continuation == C::completed;
    case ContinueOutcome::busy:
      // Accepts three pairs of status and continuation: completed with pending, completed with
      // started, and pending with pending. A pending request whose continuation has started is
      // refused.
      return (completed && (continuation == C::pending || continuation == C::started)) ||
             (status == S::pending && continuation == C::pending);
    case ContinueOutcome::failed:
      // Either the request itself failed, whatever its continuation says, or it completed and the
      // continuation did not get through. Completed with a pending continuation fits both busy and
      // failed, so the outcome's status cannot be derived from the request.
      return status == S::failed ||
             (completed && (continuation == C::pending || continuation == C::failed));
    case ContinueOutcome::not_required:
      return completed && continuation == C::not_required;
    case ContinueOutcome::canceled:
      // The continuation's state is not looked at once the request is canceled.
      return status == S::canceled;
    case ContinueOutcome::not_found:
      break;
  }
  // Reached for not_found, which was answered above, and for a value outside the enumeration; an
  // outcome without a rule is refused.
  return false;
}

}  // namespace caldermoss::project_creation::requests
