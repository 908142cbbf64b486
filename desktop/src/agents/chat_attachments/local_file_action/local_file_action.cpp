/*
 * Sends the open or reveal request for one attachment and returns the parsed answer, or an error
 * text.
 */
#include "agents/chat_attachments/local_file_action/local_file_action.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::chat_attachments {

std::expected<contracts::ConversationFileLocalAction, std::string> local_file_action(
    const sidecar::SidecarSupervisor& supervisor, const IdSegment& thread_id,
    const IdSegment& attachment_id, std::string_view action) {
  // The request has nothing to say beyond its route, so the body is an empty object.
  const json::Value body = json::Value::object();
  // The action is appended unchanged, so "reveal" gives a route ending in `/reveal`.
  return resources::wire::exchange<contracts::ConversationFileLocalAction>(
      supervisor, resources::wire::Method::post,
      attachment_path(thread_id, attachment_id) + "/" + std::string(action), &body,
      contracts::read_local_action);
}

}  // namespace caldermoss::chat_attachments
