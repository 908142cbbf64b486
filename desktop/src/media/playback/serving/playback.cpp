/*
 * Turns the page's requests to open or revoke playback into changes to the grant table. Each open
 * function checks its input, has the matching authoriser ask the agent service about the file, and
 * passes the outcome to issue_playback, which either stores a grant or picks a fixed text for the
 * refusal. The handle in the reply is the page's key to that grant, for loading as for revoking.
 * Task changes also carry a lease, which is released when no grant comes of it or when the grant
 * is revoked.
 */
#include "media/playback/serving/playback.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "random/random.hpp"

namespace caldermoss::media_playback {

void to_json(nlohmann::ordered_json& out, const MediaPlayback& playback) {
  out = nlohmann::ordered_json{{"handle", playback.handle},
                               {"url", playback.url},
                               {"mimeType", playback.mime_type},
                               {"byteSize", playback.byte_size},
                               {"expiresAt", playback.expires_at}};
}

std::expected<MediaPlayback, std::string> issue_playback(PlaybackGrants& grants,
                                                         PlaybackAuthorization authorization) {
  if (std::holds_alternative<Unavailable>(authorization))
    return std::unexpected(std::string(kUnavailableText));
  if (std::holds_alternative<ServiceUnavailable>(authorization))
    return std::unexpected(std::string(kServiceUnavailableText));
  // With both refusals handled above only a file is left; a further alternative without its own
  // branch would make std::get throw.
  auto& file = std::get<AuthorizedFile>(authorization);
  MediaPlayback playback;
  // Type and size are copied out first, because the file is moved into the grant table below and
  // must not be read after that.
  playback.mime_type = file.mime_type;
  playback.byte_size = file.byte_size;
  auto handle = grants.issue(std::move(file));
  if (!handle)
    return std::unexpected(std::move(handle.error()));
  try {
    // Rounded down to whole seconds, since fmt prints a fraction for a finer clock: 12:00:07.9
    // becomes 12:00:07Z.
    const auto expires =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + kGrantIdleLife);
    playback.expires_at = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", expires);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kLocalTimeText));
  }
  // Built while the handle is still intact; the next statement moves it out.
  playback.url = std::string(kScheme) + "://localhost/" + *handle;
  playback.handle = std::move(*handle);
  return playback;
}

std::expected<MediaPlayback, std::string> open_media_playback(const SidecarSupervisor& supervisor,
                                                              PlaybackGrants& grants,
                                                              const PlaybackStorage& storage,
                                                              std::string project_id,
                                                              std::string resource_id) {
  if (!valid_identifier(project_id) || !valid_identifier(resource_id))
    return std::unexpected(std::string(kInvalidResourceText));
  if (!storage.app_data_dir)
    return std::unexpected(std::string(kStorageText));
  return issue_playback(
      grants, authorize_resource(supervisor, *storage.app_data_dir, project_id, resource_id));
}

namespace {

// Sixteen random bytes written as 32 lowercase hex digits. Padding each byte to two digits keeps
// the length fixed: byte 10 gives 0a, not a. If no random bytes can be had, there is no lease and
// the open fails.
std::expected<std::string, std::string> lease_id() {
  std::array<std::byte, 16> bytes{};
  if (!random::fill(bytes))
    return std::unexpected(std::string(kServiceUnavailableText));
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{:02x}", std::to_integer<unsigned>(b));
  return out;
}

}  // namespace

std::expected<MediaPlayback, std::string> open_task_change_playback(
    const SidecarSupervisor& supervisor, PlaybackGrants& grants, const PlaybackStorage& storage,
    std::string worktree_id, std::string run_id, std::string path, std::string revision,
    ChangeSide side) {
  ChangeIdentity change{std::move(worktree_id), std::move(run_id), std::move(path),
                        std::move(revision), side};
  // Checked before a lease is made or the service asked, because the worktree id goes into the
  // request path unescaped.
  if (!change.valid())
    return std::unexpected(std::string(kInvalidChangeText));
  if (!storage.app_data_dir)
    return std::unexpected(std::string(kStorageText));
  auto lease = lease_id();
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  // The lease is chosen on this side, so it is known for the release below even when the request
  // fails without a usable reply.
  auto playback = issue_playback(
      grants, task_changes::authorize(supervisor, *storage.app_data_dir, change, *lease));
  // Without a grant nothing would ever release the copy the agent service made for it.
  if (!playback)
    task_changes::release(supervisor, change.worktree_id, *lease);
  return playback;
}

std::expected<MediaPlayback, std::string> open_project_file_playback(
    const SidecarSupervisor& supervisor, PlaybackGrants& grants, std::string project_id,
    std::string path) {
  if (!valid_identifier(project_id) || !valid_relative_path(path))
    return std::unexpected(std::string(kInvalidProjectFileText));
  return issue_playback(grants, project_files::authorize(supervisor, project_id, path));
}

std::expected<MediaPlayback, std::string> open_pm_chat_attachment_playback(
    const SidecarSupervisor& supervisor, PlaybackGrants& grants, const PlaybackStorage& storage,
    std::string thread_id, std::string attachment_id) {
  if (!valid_identifier(thread_id) || !valid_identifier(attachment_id))
    return std::unexpected(std::string(kInvalidAttachmentText));
  if (!storage.app_data_dir)
    return std::unexpected(std::string(kStorageText));
  return issue_playback(
      grants, authorize_conversation(supervisor, *storage.app_data_dir, thread_id, attachment_id));
}

json::Value revoke_media_playback(const SidecarSupervisor& supervisor, PlaybackGrants& grants,
                                  std::string handle) {
  std::optional<AuthorizedFile> removed;
  // A malformed handle skips the table and is answered with revoked false, not with an error.
  if (valid_handle(handle))
    removed = grants.remove(handle);
  if (removed) {
    // The grant kept the lease, so the service's copy can be named here. Other subjects have
    // nothing to release.
    if (auto* change = std::get_if<TaskChangeSubject>(&removed->subject))
      task_changes::release(supervisor, change->change.worktree_id, change->lease_id);
  }
  return json::Value{{"revoked", removed.has_value()}};
}

}  // namespace caldermoss::media_playback
