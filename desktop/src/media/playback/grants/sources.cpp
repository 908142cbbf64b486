/*
 * Reads the agent service's JSON answers about a source and turns them into an AuthorizedFile. The
 * read functions parse the text under strict options and fill a struct through the record tables;
 * the confine functions then compare that struct with what was asked for, choose the root
 * directory and have confine_regular_file resolve the path below it. Every refusal while confining
 * gives the same text, so the caller does not learn which check failed. No grant is issued here;
 * the result goes back to the caller.
 */
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "media/playback/grants/grants.hpp"
#include "result/try.hpp"

namespace caldermoss::media_playback {
namespace fs = std::filesystem;
namespace {

std::expected<AuthorizedFile, std::string> unavailable() {
  return std::unexpected(std::string(kUnavailableText));
}

namespace record = json::record;
using record::required;
using record::Text;
constexpr record::Options kForm{.array_form = false, .located = true};

using P = PlaybackSource;
// Pairs each JSON name with its struct member. Since the reply options reject unknown members, a
// field added to the service's answer needs an entry here too.
constexpr auto kPlayback = record::fields<P>(
    kForm, required<Text>("projectId", &P::project_id),
    required<Text>("resourceId", &P::resource_id), required<Text>("fileId", &P::file_id),
    required<Text>("mimeType", &P::mime_type), required<record::U64>("byteSize", &P::byte_size),
    required<Text>("sha256", &P::sha256), required<Text>("filePath", &P::file_path));

using C = ConversationPlaybackSource;
// resourceProjectId alone may be absent, and its absence selects the conversation directory in
// confine_conversation_source.
constexpr auto kConversation = record::fields<C>(
    kForm, required<Text>("threadId", &C::thread_id),
    required<Text>("attachmentId", &C::attachment_id), required<Text>("mimeType", &C::mime_type),
    required<record::U64>("byteSize", &C::byte_size), required<Text>("sha256", &C::sha256),
    required<Text>("filePath", &C::file_path),
    record::optional<Text>("resourceProjectId", &C::resource_project_id));

}  // namespace

// An answer may have up to 65536 bytes. Rejecting repeated members keeps one name from carrying
// two values, of which only one would be checked.
json::ReadOptions source_reply_options() {
  return json::ReadOptions{.max_bytes = 64 * 1024,
                           .unknown_members = json::UnknownMembers::reject,
                           .duplicate_members = json::DuplicateMembers::reject};
}

std::expected<PlaybackSource, json::ReadError> read_playback_source(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, source_reply_options()));
  return record::read(kPlayback, value);
}

std::expected<ConversationPlaybackSource, json::ReadError> read_conversation_playback_source(
    std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, source_reply_options()));
  return record::read(kConversation, value);
}

std::expected<AuthorizedFile, std::string> confine_source(const fs::path& app_data_dir,
                                                          std::string_view project_id,
                                                          std::string_view resource_id,
                                                          const PlaybackSource& source) {
  // The answer must speak of the very project and resource that were asked for, otherwise a reply
  // about another one would be granted under this owner.
  if (source.project_id != project_id || source.resource_id != resource_id ||
      !valid_identifier(source.file_id) || !playable_mime_type(source.mime_type) ||
      !valid_sha256(source.sha256) || source.byte_size == 0)
    return unavailable();
  // The announced size must equal the size on disk. The digest is checked for its form only and
  // travels on in the subject; the bytes are not hashed here.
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
  // An attachment may share the bytes of a project resource. With resource project p1 the root is
  // objects/projects/p1, without one it is objects/conversations/t1/attachments/a1 for thread t1
  // and attachment a1.
  if (source.resource_project_id) {
    // This id becomes a directory name, and letters, digits and "-" leave no room for "/" or "..".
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
  // The owner is the thread even when the file lies below a project's directory.
  return AuthorizedFile{
      .owner_id = std::string(thread_id),
      .confined = std::move(*confined),
      .mime_type = source.mime_type,
      .subject = ConversationSubject{source.attachment_id, source.sha256},
      .byte_size = source.byte_size,
  };
}

}  // namespace caldermoss::media_playback
