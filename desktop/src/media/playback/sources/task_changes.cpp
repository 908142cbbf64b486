/*
 * Authorises playback of one side of a task change from a copy that the agent service places in
 * the object store. The authorize call sends the change and a lease id, then confine_source checks
 * the reply against the change, the fixed directory layout and the absence of links before it
 * builds the file for a grant. The lease ties the steps together: it is kept in the subject, sent
 * again on each repeated check, and finally handed to release.
 */
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "media/playback/sources/authorize_with.hpp"
#include "media/playback/sources/sources.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::media_playback {
namespace fs = std::filesystem;

namespace {

namespace record = json::record;
using record::required;
using record::Text;

// Field reader for the side, which arrives as a name. An unknown name is a read error that carries
// the field's path, so the whole reply is rejected and no default side is assumed.
struct Side {
  using type = ChangeSide;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(side, json::as_string(v, path));
    auto parsed = named_enum::from_string<ChangeSide>(side);
    if (!parsed)
      return std::unexpected(json::ReadError::invalid(std::string(path), "unknown side"));
    return *parsed;
  }
};

using S = TaskChangeSource;
constexpr auto kSource = record::fields<S>(
    record::Options{.array_form = false, .located = true},
    required<Text>("projectId", &S::project_id), required<Text>("worktreeId", &S::worktree_id),
    required<Text>("runId", &S::run_id), required<Text>("path", &S::path),
    required<Text>("revision", &S::revision), required<Side>("side", &S::side),
    required<Text>("mimeType", &S::mime_type), required<record::U64>("byteSize", &S::byte_size),
    required<Text>("sha256", &S::sha256), required<Text>("filePath", &S::file_path));

}  // namespace

std::expected<TaskChangeSource, json::ReadError> read_task_change_source(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, source_reply_options()));
  return record::read(kSource, value);
}

namespace task_changes {
namespace {

// From the file up to the data directory itself, nothing may be a link: the copy is the agent
// service's, and a link on the way could point the grant anywhere.
bool no_link_up_to(const fs::path& file, const fs::path& app_data_dir) {
  // Goes by the path's text, one parent at a time, and checks the data directory itself before
  // stopping. The root is its own parent, which ends the loop if the directory is never met.
  for (fs::path at = file;; at = at.parent_path()) {
    struct stat st {};
    // Uses lstat because stat would follow a link and report its target. A part that cannot be
    // examined counts as a failure.
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
      return false;
    if (at == app_data_dir || at == at.parent_path())
      return true;
  }
}

}  // namespace

std::optional<AuthorizedFile> confine_source(const fs::path& app_data_dir,
                                             const ChangeIdentity& change,
                                             const TaskChangeSource& source,
                                             const std::string& lease_id) {
  // The project id is the one identifier not known from the request, so it is validated before it
  // becomes a directory name. The other identifying fields must equal those of the change.
  if (!change.valid() || !valid_identifier(source.project_id) ||
      source.worktree_id != change.worktree_id || source.run_id != change.run_id ||
      source.path != change.path || source.revision != change.revision ||
      source.side != change.side || !playable_mime_type(source.mime_type) ||
      source.byte_size == 0 || !valid_sha256(source.sha256))
    return std::nullopt;
  const auto project_root = app_data_dir / "objects" / "projects" / source.project_id;
  const fs::path file_path(source.file_path);
  // Must come before the walk below, which steps past as many parts as the root has and would run
  // off the end of a shorter path.
  if (!confinement::starts_with(file_path, project_root))
    return std::nullopt;
  std::vector<std::string> rest;
  for (auto it =
           std::next(file_path.begin(), std::distance(project_root.begin(), project_root.end()));
       it != file_path.end(); ++it)
    rest.push_back(it->string());
  // With data directory /data and project p1, the path
  // /data/objects/projects/p1/task-changes/c7/preview-media/<sha256> leaves four parts. The last
  // has to be the hash from the reply; a deeper path, or one with a trailing slash, leaves five
  // and is refused.
  if (rest.size() != 4 || rest[0] != "task-changes" || !valid_identifier(rest[1]) ||
      rest[2] != "preview-media" || rest[3] != source.sha256)
    return std::nullopt;
  if (!file_path.is_absolute())
    return std::nullopt;
  // Dot parts would make the textual parents climbed next differ from the directories the system
  // really visits.
  for (const auto& part : file_path) {
    if (part == "." || part == "..")
      return std::nullopt;
  }
  if (!no_link_up_to(file_path, app_data_dir))
    return std::nullopt;
  // Confined to the project's own directory, not the whole data directory.
  auto confined = confinement::confine_regular_file(project_root, file_path, source.byte_size);
  if (!confined)
    return std::nullopt;
  // The subject keeps the change and the lease: reauthorize needs both, and revoking needs the
  // worktree id and the lease.
  return AuthorizedFile{
      .owner_id = source.project_id,
      .confined = std::move(*confined),
      .mime_type = source.mime_type,
      .subject = TaskChangeSubject{change, lease_id, source.sha256},
      .byte_size = source.byte_size,
  };
}

PlaybackAuthorization authorize(const SidecarSupervisor& supervisor, const fs::path& app_data_dir,
                                const ChangeIdentity& change, const std::string& lease_id) {
  // The side is sent by name, through the same enum naming that the reader uses to turn the
  // reply's side back into a value.
  json::Value body = {{"runId", change.run_id},
                      {"path", change.path},
                      {"revision", change.revision},
                      {"side", std::string(named_enum::to_string(change.side))},
                      {"leaseId", lease_id}};
  return detail::authorize_with(
      supervisor, "/task-changes/" + change.worktree_id + "/playback-source", body,
      read_task_change_source,
      [&](const TaskChangeSource& source) {
        return confine_source(app_data_dir, change, source, lease_id);
      },
      {"task_change_stale", "task_change_not_found", "task_change_input_invalid",
       "task_change_copy_unavailable", "task_change_media_unavailable"});
}

// The worktree id and the lease are all that name the copy, so the lease must be the one given to
// authorize.
void release(const SidecarSupervisor& supervisor, const std::string& worktree_id,
             const std::string& lease_id) {
  json::Value body = {{"leaseId", lease_id}};
  (void)sidecar::supervisor_http::post_sidecar_json_detailed(
      supervisor, "/task-changes/" + worktree_id + "/playback-release", body);
}

}  // namespace task_changes
}  // namespace caldermoss::media_playback
