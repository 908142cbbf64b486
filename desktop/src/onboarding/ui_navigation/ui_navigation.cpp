/*
 * Carries navigation requests from the supervisor's output lines to the main window, and the
 * window's answer back. register_lines hooks a callback into the line registry; for each line it
 * runs deliver, which parses, checks the destination, checks that the line comes from the current
 * connection, and then emits an event. The answer takes a separate route:
 * acknowledge_ui_navigation posts it to the sidecar under the request's id. Nothing is stored here
 * between the two, so that id is the only link.
 */
#include "onboarding/ui_navigation/ui_navigation.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "project_imports/types/safe_text.hpp"
#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::onboarding::ui_navigation {
namespace {

namespace forms = project_tasks::record_forms;
namespace live = sidecar::live_event_delivery;

// Lines are bounded by the supervisor's framing; this only keeps a runaway one from being parsed.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Leaves the key out when there is no value, where writing the optional directly would need a
// null. to_json uses it for the optional members other than "projectId".
void put_optional(json::Value& out, std::string_view name, const std::optional<std::string>& v) {
  if (v)
    out[std::string(name)] = *v;
}

}  // namespace

// Parses one line with the size limit set in the options, so an oversized line fails like any
// other unreadable one.
std::expected<NavigationRequest, json::ReadError> read_request(std::string_view line) {
  json::ReadOptions options;
  options.max_bytes = kMaxLineBytes;
  return json::read_record<NavigationRequest>(
      line, options,
      [](json::ObjectReader& r) -> std::expected<NavigationRequest, json::ReadError> {
        // The type is checked before the other members, so a line of another kind is turned away
        // at once and not reported for lacking, say, a "requestId".
        CALDERMOSS_TRY(type, r.string("type"));
        if (type != kLineType)
          return std::unexpected(json::ReadError::invalid("type", "not a navigation request"));
        NavigationRequest out;
        CALDERMOSS_TRY_ASSIGN(out.request_id, r.string("requestId"));
        CALDERMOSS_TRY_ASSIGN(out.destination, forms::enum_member<Destination>(r, "destination"));
        CALDERMOSS_TRY_ASSIGN(out.project_id, r.optional_string("projectId"));
        CALDERMOSS_TRY_ASSIGN(out.cost_search, r.optional_string("costSearch"));
        CALDERMOSS_TRY_ASSIGN(out.pm_thread_id, r.string("pmThreadId"));
        CALDERMOSS_TRY_ASSIGN(out.voice_session_id, r.optional_string("voiceSessionId"));
        CALDERMOSS_TRY_ASSIGN(out.task_id, r.optional_string("taskId"));
        CALDERMOSS_TRY_ASSIGN(out.resource_id, r.optional_string("resourceId"));
        CALDERMOSS_TRY_ASSIGN(out.file_id, r.optional_string("fileId"));
        CALDERMOSS_TRY_ASSIGN(out.note_id, r.optional_string("noteId"));
        CALDERMOSS_TRY_ASSIGN(out.expires_at, r.u64("expiresAt"));
        return out;
      });
}

// "projectId" is always present and may be null, while the other optional ids are omitted when
// empty. The line's "type" is not repeated, as the event name already tells the window what it
// gets.
json::Value to_json(const NavigationRequest& request) {
  json::Value out = json::Value::object();
  out["requestId"] = request.request_id;
  out["destination"] = named_enum::to_string(request.destination);
  out["projectId"] = request.project_id ? json::Value(*request.project_id) : json::Value(nullptr);
  put_optional(out, "costSearch", request.cost_search);
  out["pmThreadId"] = request.pm_thread_id;
  put_optional(out, "voiceSessionId", request.voice_session_id);
  put_optional(out, "taskId", request.task_id);
  put_optional(out, "resourceId", request.resource_id);
  put_optional(out, "fileId", request.file_id);
  put_optional(out, "noteId", request.note_id);
  out["expiresAt"] = request.expires_at;
  return out;
}

// The costs destination passes with or without a project or a search text. Every other destination
// needs a project and must not carry a cost search: a project id plus a search text is refused
// there, as is a request with neither.
bool destination_allowed(const NavigationRequest& request) {
  if (request.destination == Destination::costs)
    return true;
  return request.project_id.has_value() && !request.cost_search.has_value();
}

// Returns true only once the event has been emitted. Unreadable lines, refused destinations, a
// missing supervisor, a stale generation and a failed emit all give false, with no word on which
// it was.
bool deliver(const platform::App& app, std::string_view line, std::uint64_t generation) {
  auto request = read_request(line);
  if (!request || !destination_allowed(*request))
    return false;
  auto supervisor = app.state<sidecar::SidecarSupervisor>();
  // A request from a launch that has since been replaced must not move the window.
  if (!supervisor || !(*supervisor)->connection_is_current(generation))
    return false;
  // Expiry is the window's to judge: it answers an expired request with opened false.
  return app.emit_to("main", kEvent, to_json(*request)).has_value();
}

std::expected<void, std::string> register_lines(
    live::LineRegistry& registry, std::function<std::optional<platform::App>()> find_app) {
  return registry.add_special(live::SpecialDeliverer::navigation,
                              [find_app = std::move(find_app)](const live::EventLine& line) {
                                // Looked up again for each line and not captured once, so
                                // registration can happen before there is an app to find. Until
                                // then lines are answered with not_mine.
                                auto app = find_app();
                                if (app && deliver(*app, line.text, line.generation))
                                  return live::StdoutEventOutcome::delivered;
                                // This also covers navigation requests that were recognised but
                                // not delivered, because deliver gives a single false for all of
                                // them.
                                return live::StdoutEventOutcome::not_mine;
                              });
}

// The id is checked before anything is sent, so a malformed one costs no HTTP call. The result is
// the sidecar's own "acknowledged" value: false is a successful answer and must not be treated as
// an error. A reply that is not an object, or lacks that boolean, gives the invalid-response
// error.
std::expected<bool, std::string> acknowledge_ui_navigation(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id, bool opened) {
  if (!project_imports::types::uuid(request_id))
    return std::unexpected(std::string(kInvalidRequestText));
  // Members in the order of their names.
  json::Value body = json::Value::object();
  body["opened"] = opened;
  // The id is moved from here, so it must not be used after this line.
  body["requestId"] = std::move(request_id);
  CALDERMOSS_TRY(reply, sidecar::supervisor_http::post_sidecar_json(
                            supervisor, "/ui-navigation/acknowledge", body));
  auto r = json::ObjectReader::over(reply, json::UnknownMembers::ignore);
  if (!r)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  auto acknowledged = r->boolean("acknowledged");
  if (!acknowledged)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return *acknowledged;
}

}  // namespace caldermoss::onboarding::ui_navigation
