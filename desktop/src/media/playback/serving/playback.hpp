#pragma once

// Local media playback for the page: the commands that grant, revoke and describe playback, and
// the forvale-media scheme that serves granted files. The page never sees a path: it gets a
// handle and loads forvale-media://localhost/<handle>.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "media/playback/grants/grants.hpp"
#include "media/playback/sources/sources.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::media_playback {

inline constexpr std::string_view kScheme = "forvale-media";
inline constexpr std::string_view kServiceUnavailableText =
    "Local services are unavailable. Try playback again.";
inline constexpr std::string_view kLocalTimeText = "Local time is unavailable.";
inline constexpr std::string_view kStorageText = "Local storage is unavailable.";
inline constexpr std::string_view kInvalidResourceText = "Choose a valid project media file.";
inline constexpr std::string_view kInvalidChangeText = "Choose a valid media change in this task.";
inline constexpr std::string_view kInvalidProjectFileText =
    "Choose a valid media file in this project.";
inline constexpr std::string_view kInvalidAttachmentText =
    "Choose a valid conversation media file.";
inline constexpr std::string_view kWebviewUnavailableText = "WebView version is unavailable.";

// The application data directory, resolved once when the application is built (none when it
// could not be).
struct PlaybackStorage {
  std::optional<std::filesystem::path> app_data_dir;
};

struct MediaPlayback {
  std::string handle;
  std::string url;
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::string expires_at;
};
void to_json(nlohmann::ordered_json& out, const MediaPlayback& playback);

struct MediaEnvironment {
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> arch;
  std::optional<std::string> webview_version;
  std::optional<std::string> last_error;
};
void to_json(nlohmann::ordered_json& out, const MediaEnvironment& environment);

std::optional<std::string> normalize_string(std::optional<std::string> text);
MediaEnvironment media_environment_from_parts(
    std::optional<std::string> os_name, std::optional<std::string> os_version, std::string arch,
    std::expected<std::string, std::string> webview_version);

// A grant for what the authoriser allowed, or the one text the page gets.
std::expected<MediaPlayback, std::string> issue_playback(PlaybackGrants& grants,
                                                         PlaybackAuthorization authorization);

// ---- command bodies ----
std::expected<MediaPlayback, std::string> open_media_playback(const SidecarSupervisor& supervisor,
                                                              PlaybackGrants& grants,
                                                              const PlaybackStorage& storage,
                                                              std::string project_id,
                                                              std::string resource_id);
std::expected<MediaPlayback, std::string> open_task_change_playback(
    const SidecarSupervisor& supervisor, PlaybackGrants& grants, const PlaybackStorage& storage,
    std::string worktree_id, std::string run_id, std::string path, std::string revision,
    ChangeSide side);
std::expected<MediaPlayback, std::string> open_project_file_playback(
    const SidecarSupervisor& supervisor, PlaybackGrants& grants, std::string project_id,
    std::string path);
std::expected<MediaPlayback, std::string> open_pm_chat_attachment_playback(
    const SidecarSupervisor& supervisor, PlaybackGrants& grants, const PlaybackStorage& storage,
    std::string thread_id, std::string attachment_id);
json::Value revoke_media_playback(const SidecarSupervisor& supervisor, PlaybackGrants& grants,
                                  std::string handle);
MediaEnvironment get_media_environment();

std::span<const command_binding::Binding> bindings();

// Makes the grant table and the storage place managed state and registers the scheme.
platform::Builder register_playback(platform::Builder builder);

// The handler of one scheme request, as the framework calls it.
void handle_request(platform::App& app, platform::SchemeRequest request,
                    platform::SchemeResponder responder);

}  // namespace caldermoss::media_playback
