/*
 * Builds a directory's identity, turns it to and from JSON, and compares it with a directory met
 * later. Numbers are kept as decimal text, so matching compares strings. The presence of a volume
 * UUID decides which comparison applies.
 */
#include "file_access/stage_identity.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::file_access {
namespace {

bool decimal_u64(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests matter: 18446744073709551616 is all digits but overflows, which only ec reports.
  // Leading zeros pass, yet "007" never matches inode 7, which to_string writes as "7".
  return ec == std::errc() && end == text.data() + text.size();
}

namespace record = json::record;
// A volume id, when there is one, is a text: null is not one.
constexpr auto kStageIdentity = record::fields<StageIdentity>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("deviceId", &StageIdentity::deviceId),
    record::required<record::Text>("fileId", &StageIdentity::fileId),
    record::absent_or<record::Text>("volumeUuid", &StageIdentity::volumeUuid));

}  // namespace

std::optional<std::string> file_volume_uuid(int) {
  return std::nullopt;
}

StageIdentity StageIdentity::from(std::uint64_t device, std::uint64_t inode) {
  return StageIdentity{std::to_string(device), std::to_string(inode), std::nullopt};
}

StageIdentity StageIdentity::capture(const SourceDirectory& directory) {
  StageIdentity id = from(directory.identity().device, directory.identity().inode);
  // Without a handle the identity is still returned, with device and inode alone.
  if (auto dup = directory.handle())
    id.volumeUuid = file_volume_uuid(dup->get());
  return id;
}

bool StageIdentity::matches(std::uint64_t device, std::uint64_t inode) const {
  // An identity with a volume UUID never matches here, since two numbers cannot confirm the
  // volume.
  return !volumeUuid && deviceId == std::to_string(device) && fileId == std::to_string(inode);
}

bool StageIdentity::matches_directory(const SourceDirectory& directory) const {
  if (!volumeUuid)
    return matches(directory.identity().device, directory.identity().inode);
  // The device number is parsed but not compared on this path: the UUID stands in for it. As
  // file_volume_uuid() returns none here, an identity that carries a UUID ends up matching no
  // directory.
  if (!valid() || fileId != std::to_string(directory.identity().inode))
    return false;
  auto dup = directory.handle();
  if (!dup)
    return false;
  auto current = file_volume_uuid(dup->get());
  return current && *current == *volumeUuid;
}

bool StageIdentity::valid() const {
  // Neither from_json() nor read() calls this, so parsing alone does not show that the ids are
  // decimal.
  return decimal_u64(deviceId) && decimal_u64(fileId) &&
         (!volumeUuid || digest::is_lower_uuid_layout(*volumeUuid));
}

json::Value StageIdentity::to_json() const {
  return record::write(kStageIdentity, *this);
}

std::expected<std::string, json::WriteError> StageIdentity::write() const {
  return json::write(to_json());
}

std::expected<StageIdentity, json::ReadError> StageIdentity::from_json(const json::Value& value,
                                                                       std::string_view path) {
  return record::Of<kStageIdentity>::read(value, path);
}

std::expected<StageIdentity, json::ReadError> StageIdentity::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

}  // namespace caldermoss::file_access
