/*
 * Reads what identifies a directory on disk: its inode number, its birth time and a value for the
 * volume that holds it. identity_of_open does the reading, and the public functions build on it
 * with their own treatment of a missing path. The volume value is derived from the file system's
 * UUID when /dev/disk/by-uuid lists one, and is otherwise the plain device number. The last UUID
 * found is shared by all callers under a mutex.
 */
#include "runtime/repair_journal/identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::repair_journal {
namespace {

namespace fs = std::filesystem;
using error::codes::io_failed;
using error::codes::path_invalid;

// The top two bits of `device` tell the forms apart: 01 marks a volume value, so
// 0x7FFFFFFFFFFFFFFF is in volume form, while device 8:3, reported as 0x803, is not.
constexpr std::uint64_t kVolumeFormMask = 0xC000000000000000ULL;
constexpr std::uint64_t kVolumeFormBits = 0x4000000000000000ULL;

constexpr std::string_view kByUuid = "/dev/disk/by-uuid";

// Whether the link /dev/disk/by-uuid/`name` names the block device `device`.
bool names_device(const std::string& name, dev_t device) {
  struct stat target {};
  const std::string path = std::string(kByUuid) + "/" + name;
  return ::stat(path.c_str(), &target) == 0 && S_ISBLK(target.st_mode) && target.st_rdev == device;
}

// The UUID of the file system that holds `device`, found among /dev/disk/by-uuid's links (the
// block device whose number is `device`); none where the system lists no UUID for it.
std::optional<std::string> find_volume_uuid(dev_t device) {
  std::error_code ec;
  fs::directory_iterator it{fs::path(kByUuid), ec};
  if (ec)
    return std::nullopt;
  // The first link that names the device decides: if its name is not a UUID the answer is none,
  // and later links are not tried.
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    if (!names_device(name, device))
      continue;
    // Only the 8-4-4-4-12 form counts; other file systems list shorter serials here.
    if (name.size() != 36)
      return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      char& c = name[i];
      if (dash ? c != '-' : !digest::is_hex_digit(c))
        return std::nullopt;
      // volume_device hashes the text, so upper and lower case would otherwise yield different
      // device values for one volume.
      if (c >= 'A' && c <= 'F')
        c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
  }
  return std::nullopt;
}

// One run takes several identities on the same volume. The last answer found is kept and
// checked again with one look at its link, which must still name the device: a listing of
// /dev/disk for every identity costs more than the rest of it.
std::optional<std::string> volume_uuid(dev_t device) {
  // The lock covers just the copy and the store, not the file system calls, so two threads may
  // both list the directory; the later store then stays.
  static std::mutex mutex;
  static std::optional<std::pair<dev_t, std::string>> last;
  std::optional<std::string> known;
  {
    std::lock_guard lock(mutex);
    if (last && last->first == device)
      known = last->second;
  }
  if (known && names_device(*known, device))
    return known;
  auto found = find_volume_uuid(device);
  // Kept only where the answer is the link's own name (one in upper case is listed each time).
  if (found && names_device(*found, device)) {
    std::lock_guard lock(mutex);
    last.emplace(device, *found);
  }
  return found;
}

// Takes the first eight bytes of the UUID's SHA-256 as a big-endian number and drops its two
// lowest bits to make room for the form bits. With all eight bytes 0xFF, n >> 2 is
// 0x3FFFFFFFFFFFFFFF and the result 0x7FFFFFFFFFFFFFFF.
std::optional<std::uint64_t> volume_device(std::string_view uuid) {
  const auto sum = digest::sha256(uuid);
  if (!sum)
    return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i)
    n = (n << 8) | (*sum)[i];
  return kVolumeFormBits | (n >> 2);
}

// A UUID that cannot be found or hashed is no error: the identity then stays in device form even
// when the volume form was asked for, and volume_form() on the result tells which it became.
std::expected<DirectoryIdentity, RuntimeSetupError> identity_of_open(const fs::path& path,
                                                                     bool device_form) {
  // The folder as the held data folder has it, wherever that was moved.
  auto entry = data_folder::open_entry(path);
  if (!entry)
    return std::unexpected(io_failed);
  // This look gives a link or a file its own code, path_invalid; the open below refuses them too,
  // but as io_failed, which is what a swap between the two calls yields.
  struct stat link {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io_failed);
  if (!S_ISDIR(link.st_mode))
    return std::unexpected(path_invalid);

  unique_fd::UniqueFd fd(::openat(entry->folder.get(), entry->name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return std::unexpected(io_failed);
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0)
    return std::unexpected(io_failed);

  DirectoryIdentity identity;
  identity.inode = sx.stx_ino;
  const dev_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  identity.device = static_cast<std::uint64_t>(device);
  if (!device_form) {
    if (auto uuid = volume_uuid(device))
      if (auto volume = volume_device(*uuid))
        identity.device = *volume;
  }
  // `secs_since_epoch` is unsigned, so a birth time before 1970 is left out like one the file
  // system does not report.
  if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec >= 0)
    identity.created =
        CreationTime{static_cast<std::uint64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec};
  return identity;
}

}  // namespace

bool DirectoryIdentity::volume_form() const {
  return (device & kVolumeFormMask) == kVolumeFormBits;
}

std::expected<bool, RuntimeSetupError> DirectoryIdentity::matches_directory(
    const fs::path& path) const {
  // Asking for the form this identity already has keeps a stored device number comparable after a
  // UUID link has appeared; a volume value would differ from it for the same directory.
  CALDERMOSS_TRY(current, identity_of_open(path, !volume_form()));
  return current == *this;
}

std::expected<DirectoryIdentity, RuntimeSetupError> mac_identity(const fs::path& path,
                                                                 bool device_form) {
  return identity_of_open(path, device_form);
}

std::expected<std::optional<DirectoryIdentity>, RuntimeSetupError> identity_if_present(
    const fs::path& path) {
  auto entry = data_folder::open_entry(path);
  if (!entry)
    return entry.error() == ENOENT
               ? std::expected<std::optional<DirectoryIdentity>, RuntimeSetupError>(std::nullopt)
               : std::unexpected(io_failed);
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return std::unexpected(io_failed);
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(path_invalid);
  // The path is opened afresh here, so a directory that vanishes after the look above is reported
  // as io_failed and not as none.
  CALDERMOSS_TRY(identity, mac_identity(path, false));
  return identity;
}

std::expected<void, RuntimeSetupError> ensure_directory(const fs::path& path) {
  auto entry = data_folder::open_entry(path);
  if (!entry)
    return std::unexpected(entry.error() == ENOTDIR || entry.error() == ELOOP ? path_invalid
                                                                              : io_failed);
  const int at = entry->folder.get();
  const char* name = entry->name.c_str();
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return std::unexpected(path_invalid);
  }
  if (errno != ENOENT)
    return std::unexpected(io_failed);
  if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST)
    return std::unexpected(io_failed);
  return {};
}

namespace {

namespace record = json::record;

constexpr auto kCreated = record::fields<CreationTime>(
    record::Options{.array_form = false},
    record::required<record::U64>("secs_since_epoch", &CreationTime::secs_since_epoch),
    record::required<record::Int<std::uint32_t>>("nanos_since_epoch",
                                                 &CreationTime::nanos_since_epoch));

// Also taken as the array [device, inode, created].
constexpr auto kIdentity = record::fields<DirectoryIdentity>(
    record::Options{.array_complete = true},
    record::required<record::U64>("device", &DirectoryIdentity::device),
    record::required<record::U64>("inode", &DirectoryIdentity::inode),
    record::or_null<record::Of<kCreated>>("created", &DirectoryIdentity::created));

}  // namespace

json::Value identity_json(const DirectoryIdentity& identity) {
  return record::write(kIdentity, identity);
}

// Use receipts are named by a hash of this text, so a change to a member's name or format would
// leave existing receipts under names that are no longer looked up.
std::string compact_identity(const DirectoryIdentity& identity) {
  return identity_json(identity).dump();
}

std::optional<DirectoryIdentity> identity_from_json(const json::Value& value) {
  auto identity = record::read(kIdentity, value);
  if (!identity)
    return std::nullopt;
  return std::move(*identity);
}

}  // namespace caldermoss::runtime::repair_journal
