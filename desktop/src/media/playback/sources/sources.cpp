/*
 * Holds the request step shared by the playback sources, the authorisers for project resources and
 * chat attachments, and the dispatch that repeats an authorisation for an existing grant. Each
 * authoriser supplies a path, a body, a reader and a confinement step to authorize_with, which
 * calls back into request_source. Reauthorize picks the authoriser from the subject stored in the
 * grant, so a repeated check follows the same steps as the first.
 */
#include "media/playback/sources/sources.hpp"

#include <nlohmann/json.hpp>

#include "media/playback/sources/authorize_with.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::media_playback {
namespace detail {

// The error is itself optional: a code when the service refused with one, empty when the exchange
// failed or the body was cut short.
std::expected<std::string, std::optional<std::string>> request_source(
    const SidecarSupervisor& supervisor, std::string_view path, const json::Value& body) {
  auto reply = sidecar::supervisor_http::exchange(
      supervisor, sidecar::loopback_client::Method::post, path, &body);
  if (!reply)
    return std::unexpected(std::nullopt);
  auto checked = sidecar::loopback_client::ensure_success_response_detailed(std::move(*reply));
  if (!checked)
    return std::unexpected(std::move(checked.error().code));
  // A success status can still come with a truncated body; it is refused here so that the reader
  // never sees part of a reply.
  if (!checked->body_complete)
    return std::unexpected(std::nullopt);
  return std::move(checked->body);
}

}  // namespace detail

PlaybackAuthorization authorize_resource(const SidecarSupervisor& supervisor,
                                         const std::filesystem::path& app_data_dir,
                                         const std::string& project_id,
                                         const std::string& resource_id) {
  json::Value body = {{"projectId", project_id}, {"resourceId", resource_id}};
  return detail::authorize_with(
      supervisor, "/media-generation/playback-source", body, read_playback_source,
      [&](const PlaybackSource& source) {
        return confine_source(app_data_dir, project_id, resource_id, source);
      },
      {"resource_not_found", "media_type_unsupported"});
}

PlaybackAuthorization authorize_conversation(const SidecarSupervisor& supervisor,
                                             const std::filesystem::path& app_data_dir,
                                             const std::string& thread_id,
                                             const std::string& attachment_id) {
  using sidecar::loopback_client::encode_component;
  // Each id is encoded by itself, which leaves the route's own slashes alone. The path already
  // names the attachment, so the body is an empty object.
  const auto path = "/pm-chat/threads/" + encode_component(thread_id) + "/attachments/" +
                    encode_component(attachment_id) + "/playback-source";
  return detail::authorize_with(
      supervisor, path, json::Value::object(), read_conversation_playback_source,
      [&](const ConversationPlaybackSource& source) {
        return confine_conversation_source(app_data_dir, thread_id, attachment_id, source);
      },
      {"resource_not_found", "media_type_unsupported"});
}

PlaybackAuthorization reauthorize(const SidecarSupervisor& supervisor,
                                  const std::filesystem::path& app_data_dir,
                                  const AuthorizedFile& granted) {
  return std::visit(
      [&](const auto& subject) -> PlaybackAuthorization {
        using S = std::decay_t<decltype(subject)>;
        // The choice has to be made at compile time: the lambda is instantiated for each subject
        // type, and a branch names members the other types lack.
        if constexpr (std::is_same_v<S, ResourceSubject>) {
          return authorize_resource(supervisor, app_data_dir, granted.owner_id,
                                    subject.resource_id);
        } else if constexpr (std::is_same_v<S, ConversationSubject>) {
          // For a conversation, owner_id holds the thread id, not a project id.
          return authorize_conversation(supervisor, app_data_dir, granted.owner_id,
                                        subject.attachment_id);
        } else if constexpr (std::is_same_v<S, TaskChangeSubject>) {
          // Reuses the lease from the first open, so the check is made for the copy the grant
          // stands for and revoking still releases it.
          return task_changes::authorize(supervisor, app_data_dir, subject.change,
                                         subject.lease_id);
        } else {
          // Takes every remaining subject type; a new kind needs its own branch above, or it is
          // handled as a project file.
          return project_files::authorize(supervisor, granted.owner_id, subject.path);
        }
      },
      granted.subject);
}

}  // namespace caldermoss::media_playback
