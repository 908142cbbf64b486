/*
 * Carries navigation requests from the service's output lines to the main window, and the window's
 * answer back. A registered deliverer passes each line to deliver, which reads it, checks its
 * destination and its launch, and emits it as an event. The answer comes later as a separate
 * command that posts to the service. Only the request id ties the two halves together, as nothing
 * here remembers which requests were emitted.
 */
#include "product/onboarding/ui_navigation/ui_navigation.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::onboarding::ui_navigation {
namespace {

namespace live = sidecar::live_event_delivery;
namespace record = json::record;
using record::optional;
using record::Text;

// Lines are bounded by the supervisor's framing; this only keeps a runaway one from being parsed.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// The line's `type` is read on its own: it says what the line is, and is not passed on.
using Request = NavigationRequest;
// Unlike the acknowledgement table below, this one does not ask for unknown members to be ignored;
// naming the tag is what lets `type` stand among the others.
constexpr auto kRequest = record::fields<Request>(
    record::Options{.array_form = false, .tag = "type", .located = true},
    record::required<Text>("requestId", &Request::request_id),
    record::required<record::Enum<Destination>>("destination", &Request::destination),
    record::or_null<Text>("projectId", &Request::project_id),
    optional<Text>("costSearch", &Request::cost_search),
    record::required<Text>("pmThreadId", &Request::pm_thread_id),
    optional<Text>("voiceSessionId", &Request::voice_session_id),
    optional<Text>("taskId", &Request::task_id),
    optional<Text>("resourceId", &Request::resource_id),
    optional<Text>("fileId", &Request::file_id), optional<Text>("noteId", &Request::note_id),
    record::required<record::U64>("expiresAt", &Request::expires_at));

// Holds the one member wanted from the reply; others in it are skipped.
struct Acknowledgement {
  bool acknowledged = false;
};
constexpr auto kAcknowledgement = record::fields<Acknowledgement>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
    record::required<record::Bool>("acknowledged", &Acknowledgement::acknowledged));

}  // namespace

// The tag is read before the other members, so a line of another kind is turned away for its type
// and not for lacking a requestId. The size limit is 1 << 20, or 1,048,576 bytes.
std::expected<NavigationRequest, json::ReadError> read_request(std::string_view line) {
  json::ReadOptions options;
  options.max_bytes = kMaxLineBytes;
  CALDERMOSS_TRY(value, json::parse(line, options));
  CALDERMOSS_TRY(type, record::read_tag(value, "type"));
  if (type != kLineType)
    return std::unexpected(json::ReadError::invalid("type", "not a navigation request"));
  return record::read(kRequest, value);
}

json::Value to_json(const NavigationRequest& request) {
  return record::write(kRequest, request);
}

// Costs pass whatever else is set. For the other destinations only the project and the cost search
// are looked at: a task with a projectId and no costSearch passes even without a taskId, and
// adding a costSearch makes it fail.
bool destination_allowed(const NavigationRequest& request) {
  if (request.destination == Destination::costs)
    return true;
  return request.project_id.has_value() && !request.cost_search.has_value();
}

// The line is read and checked before the supervisor is looked up, so unrelated lines cost no
// state access. False covers each way of not delivering: an unreadable line, a refused
// destination, no supervisor, an old launch or a failed emit.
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

// The lookup function is moved into the deliverer, which may run long after this call has
// returned.
std::expected<void, std::string> register_lines(
    live::LineRegistry& registry, std::function<std::optional<platform::App>()> find_app) {
  return registry.add_special(live::SpecialDeliverer::navigation,
                              [find_app = std::move(find_app)](const live::EventLine& line) {
                                // Asked again for each line, so registration can come before the
                                // application exists.
                                auto app = find_app();
                                if (app && deliver(*app, line.text, line.generation))
                                  return live::StdoutEventOutcome::delivered;
                                // The registry is not told why: a request from an old launch is
                                // reported just like a line of another type.
                                return live::StdoutEventOutcome::not_mine;
                              });
}

std::expected<bool, std::string> acknowledge_ui_navigation(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id, bool opened) {
  // Checked before anything is sent, so a malformed id gets the fixed text without a call to the
  // service.
  if (!safe_text::uuid(request_id))
    return std::unexpected(std::string(kInvalidRequestText));
  // Members in the order of their names.
  json::Value body = json::Value::object();
  body["opened"] = opened;
  body["requestId"] = std::move(request_id);
  CALDERMOSS_TRY(reply, sidecar::supervisor_http::post_sidecar_json(
                            supervisor, "/ui-navigation/acknowledge", body));
  // An acknowledged of false is a normal result passed to the caller; only a reply without a
  // readable boolean becomes an error.
  auto acknowledgement = record::read(kAcknowledgement, reply);
  if (!acknowledgement)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return acknowledgement->acknowledged;
}

}  // namespace caldermoss::onboarding::ui_navigation
