/*
 * Checks handles, identifiers, MIME types and digests as text, and keeps the in-memory table of
 * grants. issue passes the admission gate, makes a random handle, sweeps out expired entries and
 * stores the file under the handle; use_grant looks it up and restarts its idle time, while remove
 * and revoke_all end grants early. The table is touched only under mutex_, and expiry is worked
 * out from last_used when a call comes in, without a timer.
 */
#include "media/playback/grants/grants.hpp"

#include <array>
#include <cstddef>

#include "base64/base64.hpp"
#include "digest/digest.hpp"
#include "random/random.hpp"

namespace caldermoss::media_playback {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// new_handle encodes 32 bytes, 256 bits, at 6 bits a character, which makes 43 characters without
// padding.
bool valid_handle(std::string_view text) {
  if (text.size() != 43)
    return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '_')
      return false;
  }
  return true;
}

bool valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64)
    return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-')
      return false;
  }
  return true;
}

// The match is exact, so "audio/ogg; codecs=opus" or "Audio/MP3" is not playable.
bool playable_mime_type(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kPlayable{
      "audio/mp3",  "audio/wav",  "audio/aac",  "audio/mp4",   "audio/ogg",      "video/mp4",
      "audio/mpeg", "audio/flac", "video/webm", "audio/x-wav", "video/quicktime"};
  for (auto type : kPlayable) {
    if (type == text)
      return true;
  }
  return false;
}

bool valid_sha256(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// A missing or unlisted code counts as a failure of the service, so a caller has to list each code
// that speaks about the source itself.
PlaybackAuthorization refusal(const std::optional<std::string>& code,
                              std::initializer_list<std::string_view> unavailable_codes) {
  if (code) {
    for (auto known : unavailable_codes) {
      if (*code == known)
        return Unavailable{};
    }
  }
  return ServiceUnavailable{};
}

std::expected<std::string, std::string> new_handle() {
  std::array<std::byte, 32> bytes{};
  if (auto filled = random::fill(bytes); !filled)
    return std::unexpected(filled.error().message);
  return base64::encode_url_unpadded(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

PlaybackGrants::PlaybackGrants(const async_runtime::Clock& clock,
                               std::shared_ptr<admission::NativeAdmission> admission)
    : clock_(clock), admission_(std::move(admission)) {}

// The cast cuts to whole seconds: 1799.9 s of idling counts as 1799 and the grant lives on, at
// 1800 s it is expired.
bool PlaybackGrants::expired(const Grant& grant, async_runtime::TimePoint now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - grant.last_used) >= kGrantIdleLife;
}

std::expected<std::string, std::string> PlaybackGrants::issue(AuthorizedFile file) {
  auto guard = admission_->enter();
  if (!guard)
    return std::unexpected(guard.error());
  auto handle = new_handle();
  if (!handle)
    return std::unexpected(std::string(kUnavailableText));
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  // Expired entries go first, so a live grant is pushed out only when 64 live ones remain. Then
  // the one idle longest makes room, and the table never grows past kMaxGrants.
  std::erase_if(table_, [&](const auto& entry) { return expired(entry.second, now); });
  if (table_.size() >= kMaxGrants) {
    auto oldest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used)
        oldest = it;
    }
    table_.erase(oldest);
  }
  table_.insert_or_assign(*handle, Grant{std::move(file), now});
  return handle;
}

std::optional<AuthorizedFile> PlaybackGrants::use_grant(const std::string& handle) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(handle);
  if (it == table_.end())
    return std::nullopt;
  const auto now = clock_.now();
  if (expired(it->second, now)) {
    table_.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  // Returns a copy, so the caller can read the file without holding the lock, even if the grant is
  // removed meanwhile.
  return it->second.file;
}

std::optional<AuthorizedFile> PlaybackGrants::remove(const std::string& handle) {
  std::lock_guard lock(mutex_);
  // Taking the node out lets the file be moved instead of copied. Expiry is not looked at here, so
  // a grant that idled too long but was not yet swept is still returned.
  auto node = table_.extract(handle);
  if (node.empty())
    return std::nullopt;
  return std::move(node.mapped().file);
}

void PlaybackGrants::revoke_all() {
  std::lock_guard lock(mutex_);
  table_.clear();
}

}  // namespace caldermoss::media_playback
