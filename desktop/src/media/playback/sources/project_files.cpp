/*
 * Authorises playback of a file in a project's own workspace. The request names a project and a
 * relative path; the service's reply is read into a ProjectFileSource, compared with what was
 * asked, and confined to the root path the reply gives. The same authorize call serves both the
 * first open and each later check of the grant.
 */
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "media/playback/sources/authorize_with.hpp"
#include "media/playback/sources/sources.hpp"
#include "result/try.hpp"

namespace caldermoss::media_playback {

namespace {

namespace record = json::record;
using record::required;
using record::Text;
using S = ProjectFileSource;
// Binds each reply key to its field and type. A reply that does not fit gives a read error, which
// authorize_with reports as ServiceUnavailable.
constexpr auto kSource = record::fields<S>(
    record::Options{.array_form = false, .located = true},
    required<Text>("projectId", &S::project_id), required<Text>("path", &S::path),
    required<Text>("revision", &S::revision), required<Text>("mimeType", &S::mime_type),
    required<record::U64>("byteSize", &S::byte_size), required<Text>("rootPath", &S::root_path),
    required<Text>("filePath", &S::file_path));

}  // namespace

std::expected<ProjectFileSource, json::ReadError> read_project_file_source(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, source_reply_options()));
  return record::read(kSource, value);
}

namespace project_files {

std::optional<AuthorizedFile> confine_project_file(std::string_view project_id,
                                                   std::string_view path,
                                                   const ProjectFileSource& source) {
  // The reply must repeat the project and path that were asked for, so an answer about another
  // file cannot become this grant. Empty files are refused too.
  if (source.project_id != project_id || source.path != path ||
      !playable_mime_type(source.mime_type) || source.byte_size == 0 ||
      source.revision.size() != 32)
    return std::nullopt;
  // The length is already known to be 32, so this leaves exactly 32 hex digits; an empty revision
  // cannot slip through the loop.
  for (char c : source.revision) {
    if (!digest::is_hex_digit(c))
      return std::nullopt;
  }
  auto confined =
      confinement::confine_regular_file(source.root_path, source.file_path, source.byte_size);
  if (!confined)
    return std::nullopt;
  // Owner and path are kept because reauthorize builds its next request from them.
  return AuthorizedFile{
      .owner_id = source.project_id,
      .confined = std::move(*confined),
      .mime_type = source.mime_type,
      .subject = ProjectFileSubject{source.path, source.revision},
      .byte_size = source.byte_size,
  };
}

PlaybackAuthorization authorize(const SidecarSupervisor& supervisor, const std::string& project_id,
                                const std::string& path) {
  json::Value body = {{"path", path}};
  return detail::authorize_with(
      supervisor, "/project-files/" + project_id + "/playback-source", body,
      read_project_file_source,
      [&](const ProjectFileSource& source) {
        // Captures by reference, which holds because authorize_with calls this before authorize
        // returns.
        return confine_project_file(project_id, path, source);
      },
      {"project_not_found", "project_file_private", "reserved_project_path",
       "project_file_not_found", "unsafe_project_file_path", "project_media_unavailable",
       "project_file_input_invalid", "project_workspace_unavailable"});
}

}  // namespace project_files
}  // namespace caldermoss::media_playback
