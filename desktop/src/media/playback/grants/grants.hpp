#pragma once

// The live playback grants: random handles that stand for one confined file each, with what was
// authorised so that every use can be checked again. Nothing here is persisted; a restart of the
// application ends every grant.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "media/playback/change_identity/change_identity.hpp"
#include "media/playback/confinement/confinement.hpp"

namespace caldermoss::media_playback {

inline constexpr std::string_view kUnavailableText =
    "This media file is not available for playback.";
inline constexpr std::size_t kMaxGrants = 64;
inline constexpr std::chrono::seconds kGrantIdleLife{1800};

bool valid_handle(std::string_view text);
// 1 to 64 ASCII letters, digits and "-".
bool valid_identifier(std::string_view text);
bool playable_mime_type(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
bool valid_sha256(std::string_view text);

struct ResourceSubject {
  std::string resource_id;
  std::string file_id;
  std::string sha256;
  bool operator==(const ResourceSubject&) const = default;
};
struct ConversationSubject {
  std::string attachment_id;
  std::string sha256;
  bool operator==(const ConversationSubject&) const = default;
};
struct TaskChangeSubject {
  ChangeIdentity change;
  std::string lease_id;
  std::string sha256;
  bool operator==(const TaskChangeSubject&) const = default;
};
struct ProjectFileSubject {
  std::string path;
  std::string revision;
  bool operator==(const ProjectFileSubject&) const = default;
};
using PlaybackSubject =
    std::variant<ResourceSubject, ConversationSubject, TaskChangeSubject, ProjectFileSubject>;

struct AuthorizedFile {
  std::string owner_id;  // project id, or the thread id of an attachment
  confinement::ConfinedFile confined;
  std::string mime_type;
  PlaybackSubject subject;
  std::uint64_t byte_size = 0;
  // The same file, authorised for the same thing: every member equal.
  bool operator==(const AuthorizedFile&) const = default;
};

// What an authoriser made of the agent service's answer.
struct Unavailable {};
struct ServiceUnavailable {};
using PlaybackAuthorization = std::variant<AuthorizedFile, Unavailable, ServiceUnavailable>;

// Error codes of the agent service that mean "this source is not playable" rather than "the
// service failed".
PlaybackAuthorization refusal(const std::optional<std::string>& code,
                              std::initializer_list<std::string_view> unavailable_codes);

class PlaybackGrants {
 public:
  explicit PlaybackGrants(
      const async_runtime::Clock& clock = async_runtime::steady_clock(),
      std::shared_ptr<admission::NativeAdmission> admission = admission::NativeAdmission::create());

  // A new handle for `file`; refused while the admission gate is closed.
  std::expected<std::string, std::string> issue(AuthorizedFile file);
  // A copy of the file of a live grant, whose idle time starts again; none for an unknown or
  // expired handle (an expired one is dropped).
  std::optional<AuthorizedFile> use_grant(const std::string& handle);
  std::optional<AuthorizedFile> remove(const std::string& handle);
  void revoke_all();

  const std::shared_ptr<admission::NativeAdmission>& admission() const { return admission_; }

 private:
  struct Grant {
    AuthorizedFile file;
    async_runtime::TimePoint last_used;
  };
  bool expired(const Grant& grant, async_runtime::TimePoint now) const;

  const async_runtime::Clock& clock_;
  std::shared_ptr<admission::NativeAdmission> admission_;
  std::mutex mutex_;
  std::unordered_map<std::string, Grant> table_;  // guarded by mutex_
};

// 43 characters of URL-safe base64 over 32 random bytes.
std::expected<std::string, std::string> new_handle();

// Replies of the agent service about a source: foreign and repeated members refused.
json::ReadOptions source_reply_options();

// The agent service's answer for a project resource.
struct PlaybackSource {
  std::string project_id;
  std::string resource_id;
  std::string file_id;
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::string sha256;
  std::string file_path;
};
std::expected<PlaybackSource, json::ReadError> read_playback_source(std::string_view text);

// The agent service's answer for a planning-chat attachment.
struct ConversationPlaybackSource {
  std::string thread_id;
  std::string attachment_id;
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::string sha256;
  std::string file_path;
  std::optional<std::string> resource_project_id;
};
std::expected<ConversationPlaybackSource, json::ReadError> read_conversation_playback_source(
    std::string_view text);

// The resource's file below objects/projects/<project>; the unavailable text otherwise.
std::expected<AuthorizedFile, std::string> confine_source(const std::filesystem::path& app_data_dir,
                                                          std::string_view project_id,
                                                          std::string_view resource_id,
                                                          const PlaybackSource& source);
// The attachment's file below its own directory, or below the project that holds its bytes.
std::expected<AuthorizedFile, std::string> confine_conversation_source(
    const std::filesystem::path& app_data_dir, std::string_view thread_id,
    std::string_view attachment_id, const ConversationPlaybackSource& source);

}  // namespace caldermoss::media_playback
