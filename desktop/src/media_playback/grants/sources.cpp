/*
 * Reads the replies that say where a playable file lies, and turns them into an AuthorizedFile if
 * they fit what was asked for. Project resources and conversation attachments take parallel roads:
 * a read function gives a typed source, then a confine function compares it with the requested ids
 * and confines its path under a root directory. The readers check only the form of the reply, so a
 * source must pass its confine function before the file is used. Refusals there share one text,
 * which does not tell the caller which check failed.
 */
#include <nlohmann/json.hpp>

#include "media_playback/grants/grants.hpp"
#include "result/try.hpp"

namespace caldermoss::media_playback {
namespace fs = std::filesystem;
namespace {

std::expected<AuthorizedFile, std::string> unavailable() {
  return std::unexpected(std::string(kUnavailableText));
}

}  // namespace

// Both readers share these limits: at most 65,536 bytes, and no unknown or repeated members, so a
// second "filePath" cannot override the first.
json::ReadOptions source_reply_options() {
  return json::ReadOptions{.max_bytes = 64 * 1024,
                           .unknown_members = json::UnknownMembers::reject,
                           .duplicate_members = json::DuplicateMembers::reject};
}

std::expected<PlaybackSource, json::ReadError> read_playback_source(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, source_reply_options()));
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::reject));
  PlaybackSource s;
  CALDERMOSS_TRY_ASSIGN(s.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(s.resource_id, r.string("resourceId"));
  CALDERMOSS_TRY_ASSIGN(s.file_id, r.string("fileId"));
  CALDERMOSS_TRY_ASSIGN(s.mime_type, r.string("mimeType"));
  CALDERMOSS_TRY_ASSIGN(s.byte_size, r.u64("byteSize"));
  CALDERMOSS_TRY_ASSIGN(s.sha256, r.string("sha256"));
  CALDERMOSS_TRY_ASSIGN(s.file_path, r.string("filePath"));
  CALDERMOSS_CHECK(r.finish());
  return s;
}

std::expected<ConversationPlaybackSource, json::ReadError> read_conversation_playback_source(
    std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, source_reply_options()));
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::reject));
  ConversationPlaybackSource s;
  CALDERMOSS_TRY_ASSIGN(s.thread_id, r.string("threadId"));
  CALDERMOSS_TRY_ASSIGN(s.attachment_id, r.string("attachmentId"));
  CALDERMOSS_TRY_ASSIGN(s.mime_type, r.string("mimeType"));
  CALDERMOSS_TRY_ASSIGN(s.byte_size, r.u64("byteSize"));
  CALDERMOSS_TRY_ASSIGN(s.sha256, r.string("sha256"));
  CALDERMOSS_TRY_ASSIGN(s.file_path, r.string("filePath"));
  // This optional member later decides which root directory the attachment is confined to.
  CALDERMOSS_TRY_ASSIGN(s.resource_project_id, r.optional_string("resourceProjectId"));
  CALDERMOSS_CHECK(r.finish());
  return s;
}

std::expected<AuthorizedFile, std::string> confine_source(const fs::path& app_data_dir,
                                                          std::string_view project_id,
                                                          std::string_view resource_id,
                                                          const PlaybackSource& source) {
  // The reply must name the very project and resource that were asked for. The request holds no
  // file id to compare with, so only the form of that one is checked. An empty file is refused as
  // well, and all this happens before the file is looked up.
  if (source.project_id != project_id || source.resource_id != resource_id ||
      !valid_identifier(source.file_id) || !playable_mime_type(source.mime_type) ||
      !valid_sha256(source.sha256) || source.byte_size == 0)
    return unavailable();
  auto confined = confinement::confine_regular_file(
      app_data_dir / "objects" / "projects" / std::string(project_id), source.file_path,
      source.byte_size);
  if (!confined)
    return unavailable();
  return AuthorizedFile{
      .owner_id = std::string(project_id),
      .confined = std::move(*confined),
      .mime_type = source.mime_type,
      .subject = ResourceSubject{source.resource_id, source.file_id, source.sha256},
      .byte_size = source.byte_size,
  };
}

std::expected<AuthorizedFile, std::string> confine_conversation_source(
    const fs::path& app_data_dir, std::string_view thread_id, std::string_view attachment_id,
    const ConversationPlaybackSource& source) {
  if (source.thread_id != thread_id || source.attachment_id != attachment_id ||
      !playable_mime_type(source.mime_type) || !valid_sha256(source.sha256) ||
      source.byte_size == 0)
    return unavailable();
  fs::path root;
  // With a resource project "p1" the root is objects/projects/p1; without one it is the
  // attachment's own directory under the thread. The request cannot confirm this project id, so
  // its form is checked before it becomes part of the root.
  if (source.resource_project_id) {
    if (!valid_identifier(*source.resource_project_id))
      return unavailable();
    root = app_data_dir / "objects" / "projects" / *source.resource_project_id;
  } else {
    root = app_data_dir / "objects" / "conversations" / std::string(thread_id) / "attachments" /
           std::string(attachment_id);
  }
  auto confined = confinement::confine_regular_file(root, source.file_path, source.byte_size);
  if (!confined)
    return unavailable();
  // The owner is the thread, even when the file itself lies in a project's directory.
  return AuthorizedFile{
      .owner_id = std::string(thread_id),
      .confined = std::move(*confined),
      .mime_type = source.mime_type,
      .subject = ConversationSubject{source.attachment_id, source.sha256},
      .byte_size = source.byte_size,
  };
}

}  // namespace caldermoss::media_playback
