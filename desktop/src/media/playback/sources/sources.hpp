#pragma once

// The four kinds of playback source. For each, the agent service says where the file lies; the
// answer is read strictly and the file confined before it may become a grant. The same
// authorisation runs again on every use of a grant, so a source the service no longer confirms
// stops playing.
//
// No authoriser passes the service's own words on: the outcome is one of three, and the commands
// word it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "media/playback/grants/grants.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::media_playback {

using sidecar::SidecarSupervisor;

// ---- task changes ----

// The agent service's playback copy of one side of a task change.
struct TaskChangeSource {
  std::string project_id;
  std::string worktree_id;
  std::string run_id;
  std::string path;
  std::string revision;
  ChangeSide side = ChangeSide::after;
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::string sha256;
  std::string file_path;
};
std::expected<TaskChangeSource, json::ReadError> read_task_change_source(std::string_view text);

namespace task_changes {

// Has the agent service place a copy of the changed file in the object store under `lease_id`.
// `change` must be valid: its worktree id goes into the path as it stands.
PlaybackAuthorization authorize(const SidecarSupervisor& supervisor,
                                const std::filesystem::path& app_data_dir,
                                const ChangeIdentity& change, const std::string& lease_id);
// The copy at <data>/objects/projects/<project>/task-changes/<id>/preview-media/<sha256>, with
// no link anywhere from it up to the data directory.
std::optional<AuthorizedFile> confine_source(const std::filesystem::path& app_data_dir,
                                             const ChangeIdentity& change,
                                             const TaskChangeSource& source,
                                             const std::string& lease_id);
// Lets the agent service drop the copy; whatever it answers is ignored.
void release(const SidecarSupervisor& supervisor, const std::string& worktree_id,
             const std::string& lease_id);

}  // namespace task_changes

// ---- project files ----

struct ProjectFileSource {
  std::string project_id;
  std::string path;
  std::string revision;
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::string root_path;
  std::string file_path;
};
std::expected<ProjectFileSource, json::ReadError> read_project_file_source(std::string_view text);

namespace project_files {

// `project_id` valid and `path` a valid relative path: both go into the request unchanged.
PlaybackAuthorization authorize(const SidecarSupervisor& supervisor, const std::string& project_id,
                                const std::string& path);
std::optional<AuthorizedFile> confine_project_file(std::string_view project_id,
                                                   std::string_view path,
                                                   const ProjectFileSource& source);

}  // namespace project_files

// ---- resources and chat attachments ----

PlaybackAuthorization authorize_resource(const SidecarSupervisor& supervisor,
                                         const std::filesystem::path& app_data_dir,
                                         const std::string& project_id,
                                         const std::string& resource_id);
PlaybackAuthorization authorize_conversation(const SidecarSupervisor& supervisor,
                                             const std::filesystem::path& app_data_dir,
                                             const std::string& thread_id,
                                             const std::string& attachment_id);

// Authorises `subject` again with what the grant kept.
PlaybackAuthorization reauthorize(const SidecarSupervisor& supervisor,
                                  const std::filesystem::path& app_data_dir,
                                  const AuthorizedFile& granted);

namespace detail {
// One POST to the agent service: the 2xx body, or the refusal's error code (none for a failure
// that carries none).
std::expected<std::string, std::optional<std::string>> request_source(
    const SidecarSupervisor& supervisor, std::string_view path, const json::Value& body);
}  // namespace detail

}  // namespace caldermoss::media_playback
