/*
 * Checks a queue action from the page and posts it to the thread's queue at the agent service. The
 * action's tag picks a description, the action is read by it, and a new body is built from what
 * was read, so the page's own object is not forwarded. An action that fails any check ends in one
 * fixed error text before a request is made.
 */
#include "agents/planning_chat/pm_chat/queue/queue.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/planning_chat/pm_chat/commands.hpp"
#include "agents/planning_chat/pm_chat/records.hpp"
#include "json/record.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::planning_chat::pm_chat_queue {

namespace {

namespace record = json::record;
using record::Text;

// The review the page made before a try-once, written back as read.
struct Review {
  using type = pm_chat::ProviderTryOnceReview;
  // The page's strict reader is used here too, so an unknown member inside the review refuses the
  // whole try-once.
  static record::Read<type> read(const json::Value& value) {
    return pm_chat::read_try_once_review(value);
  }
  static void write(const type& review, json::Value& out) { out = pm_chat::to_json(review); }
};

// Whatever an action carries besides its tag; each action's description names its own part,
// in the order it is sent, and allows nothing else.
struct Action {
  // Named by every description below; the other fields stay empty unless the chosen description
  // names them.
  std::string id;
  std::string body;
  std::vector<std::string> attachment_ids;
  std::string submission_id;
  pm_chat::ProviderTryOnceReview review;
};
// Naming the tag lets "action" stand in an object that otherwise may hold only described members.
constexpr record::Options kAction{.array_form = false, .tag = "action"};
// `attachmentIds` is required, so a message without attachments has to carry an empty list.
constexpr auto kEnqueue = record::fields<Action>(
    kAction, record::required<Text>("id", &Action::id),
    record::required<Text>("body", &Action::body),
    record::required<record::Texts>("attachmentIds", &Action::attachment_ids));
constexpr auto kEdit = record::fields<Action>(kAction, record::required<Text>("id", &Action::id),
                                              record::required<Text>("body", &Action::body));
// Shared by four actions that need nothing but the message's id; only the tag in the body tells
// them apart.
constexpr auto kById = record::fields<Action>(kAction, record::required<Text>("id", &Action::id));
constexpr auto kTryOnce =
    record::fields<Action>(kAction, record::required<Text>("id", &Action::id),
                           record::required<Text>("submissionId", &Action::submission_id),
                           record::required<Review>("review", &Action::review));

// The body sent for the action: its tag, then what its description read.
template <const auto& Description>
std::optional<json::Value> body_of(const std::string& tag, const json::Value& action) {
  // The reader's error is dropped here, so the caller learns that the action is invalid but not
  // which member was at fault.
  auto read = record::read(Description, action);
  if (!read)
    return std::nullopt;
  json::Value body = json::Value::object();
  // Set before the append to keep the tag first: an edit becomes
  // {"action":"edit","id":"m1","body":"hi"}.
  body["action"] = tag;
  record::append(Description, *read, body);
  return body;
}

}  // namespace

std::optional<json::Value> queue_request_body(const json::Value& action) {
  if (!action.is_object())
    return std::nullopt;
  auto member = action.find("action");
  if (member == action.end() || !member->is_string())
    return std::nullopt;
  // A reference into `action`, taken only after the string test because `get_ref` throws on
  // another type.
  const auto& tag = member->get_ref<const std::string&>();
  // A list carries nothing, so whatever else came with it is ignored rather than refused.
  if (tag == "list")
    return json::Value{{"action", tag}};
  if (tag == "enqueue")
    return body_of<kEnqueue>(tag, action);
  if (tag == "edit")
    return body_of<kEdit>(tag, action);
  if (tag == "begin_edit" || tag == "cancel_edit" || tag == "remove" || tag == "steer")
    return body_of<kById>(tag, action);
  if (tag == "try_once")
    return body_of<kTryOnce>(tag, action);
  // Tags are compared exactly, so "Edit" or a new name ends here until it gets a branch above.
  return std::nullopt;
}

std::expected<json::Value, std::string> manage_pm_chat_message_queue(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, json::Value action) {
  auto body = queue_request_body(action);
  if (!body)
    return std::unexpected(std::string(kInvalidActionText));
  // The id is encoded by itself before joining, so the slashes between the path's segments stay as
  // they are.
  const std::string path = std::string(pm_chat::kThreadsPath) + "/" +
                           sidecar::loopback_client::encode_component(thread_id) + "/message-queue";
  return sidecar::supervisor_http::post_sidecar_json(supervisor, path, *body);
}

namespace {
// The names follow the order of the function's parameters after `supervisor`, which has no name
// here.
constexpr std::array kBindings{
    command_binding::bind<&manage_pm_chat_message_queue>("manage_pm_chat_message_queue",
                                                         {"threadId", "action"}),
};
}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::planning_chat::pm_chat_queue
