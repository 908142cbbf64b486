/*
 * Checks an action on a chat thread's message queue and posts it to the sidecar. The table of
 * action shapes drives the check: queue_request_body finds the shape by its tag, and read_member
 * copies each listed member into a new body. manage_pm_chat_message_queue posts that rebuilt body,
 * not the caller's JSON, and sends nothing when the action does not fit.
 */
#include "planning_chat/pm_chat_queue/queue.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "command_binding/bind.hpp"
#include "planning_chat/pm_chat/commands.hpp"
#include "planning_chat/pm_chat/records.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::planning_chat::pm_chat_queue {

namespace {

// What each action carries besides its tag, in the order it is sent.
enum class Member { id, body, attachment_ids, submission_id, review };

// One action: its tag, matched exactly, and the members it must carry.
struct ActionShape {
  std::string_view tag;
  std::initializer_list<Member> members;
};

// A new action needs a row here, and the array size raised to match. A new kind of member also
// needs a case in read_member.
const std::array<ActionShape, 8> kActions{{
    {"list", {}},
    {"enqueue", {Member::id, Member::body, Member::attachment_ids}},
    {"edit", {Member::id, Member::body}},
    {"begin_edit", {Member::id}},
    {"cancel_edit", {Member::id}},
    {"remove", {Member::id}},
    {"steer", {Member::id}},
    {"try_once", {Member::id, Member::submission_id, Member::review}},
}};

// Copies one member from the action into `out` under the same name. False means it was missing or
// of the wrong kind, and the caller then drops the whole body.
bool read_member(json::ObjectReader& r, Member member, json::Value& out) {
  switch (member) {
    case Member::id:
    case Member::body:
    case Member::submission_id: {
      const std::string_view name = member == Member::id     ? "id"
                                    : member == Member::body ? "body"
                                                             : "submissionId";
      auto text = r.string(name);
      if (!text)
        return false;
      out[std::string(name)] = std::move(*text);
      return true;
    }
    case Member::attachment_ids: {
      auto array = r.array("attachmentIds");
      if (!array)
        return false;
      auto ids = array->strings();
      if (!ids)
        return false;
      out["attachmentIds"] = std::move(*ids);
      return true;
    }
    case Member::review: {
      auto value = r.value("review");
      if (!value)
        return false;
      // Goes through the typed record and back, so the review is held to the strict rules of
      // read_try_once_review before it is sent.
      auto review = pm_chat::read_try_once_review(**value);
      if (!review)
        return false;
      out["review"] = pm_chat::to_json(*review);
      return true;
    }
  }
  return false;
}

}  // namespace

// For example, {"action": "edit", "id": "a", "body": "b"} comes back with the same three members.
// Without "body" the read fails, and with an extra member finish() does; both give nullopt.
std::optional<json::Value> queue_request_body(const json::Value& action) {
  auto r = json::ObjectReader::over(action, json::UnknownMembers::reject);
  if (!r)
    return std::nullopt;
  auto tag = r->string("action");
  if (!tag)
    return std::nullopt;
  for (const ActionShape& shape : kActions) {
    if (shape.tag != *tag)
      continue;
    json::Value body = json::Value::object();
    body["action"] = *tag;
    // A list carries nothing, so whatever else came with it is ignored rather than refused.
    if (shape.members.size() == 0)
      return body;
    for (const Member member : shape.members) {
      if (!read_member(*r, member, body))
        return std::nullopt;
    }
    if (!r->finish())
      return std::nullopt;
    return body;
  }
  // The tag matched no row in the table.
  return std::nullopt;
}

std::expected<json::Value, std::string> manage_pm_chat_message_queue(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, json::Value action) {
  auto body = queue_request_body(action);
  if (!body)
    return std::unexpected(std::string(kInvalidActionText));
  // Only the thread id is encoded; the slashes around it are path separators and must stay as they
  // are.
  const std::string path = std::string(pm_chat::kThreadsPath) + "/" +
                           sidecar::loopback_client::encode_component(thread_id) + "/message-queue";
  return sidecar::supervisor_http::post_sidecar_json(supervisor, path, *body);
}

namespace {
// The names pair by position with the parameters after the supervisor.
constexpr std::array kBindings{
    command_binding::bind<&manage_pm_chat_message_queue>("manage_pm_chat_message_queue",
                                                         {"threadId", "action"}),
};
}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::planning_chat::pm_chat_queue
