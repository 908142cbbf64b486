/*
 * Decides whether the tool directory installed below a root is exactly what the lock document
 * describes, and gives out its path only then. read_lock turns the document into a Lock;
 * installed_directory opens the directories from the root downwards, checks who may write to each,
 * compares both files with their locked size and digest, and lastly checks the names present and
 * the directories again. Its failures all come back as the same NotVerified, without a reason.
 * verify_helper wraps this for a caller that reads the path from a descriptor and the verdict from
 * the return value.
 */
#include "imports/process/git/lfs/process_git_lfs.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "file_access/directory.hpp"
#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_git_lfs {

// The document this build was configured with (generated from the build's lock input).
extern const std::string_view kBuiltInLockDocument;

namespace {

namespace fs = std::filesystem;
using file_access::FileIdentity;
using file_access::SourceDirectory;

constexpr std::uint32_t kGroupOrOtherWrite = 022;
// Owner execute together with group and other write, tested in one mask: the result must be
// exactly 0100. Mode 0755 gives 0100 and passes, 0775 gives 0120 and 0644 gives 0, and both fail.
constexpr std::uint32_t kExecutableBits = 0122;
constexpr std::uint32_t kOwnerExecute = 0100;

namespace record = json::record;

// Other members are ignored; faults are worded as the strict reader words them.
constexpr record::Options kLockRecord{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

constexpr auto kLicense = record::fields<LockLicense>(
    kLockRecord, record::required<record::Text>("installedName", &LockLicense::installedName),
    record::required<record::Text>("sha256", &LockLicense::sha256),
    record::required<record::U64>("bytes", &LockLicense::bytes));

constexpr auto kTarget = record::fields<LockTarget>(
    kLockRecord, record::required<record::Text>("executableName", &LockTarget::executableName),
    record::required<record::U64>("executableBytes", &LockTarget::executableBytes),
    record::required<record::Text>("executableSha256", &LockTarget::executableSha256));

constexpr auto kLock = record::fields<Lock>(
    kLockRecord, record::required<record::Text>("version", &Lock::version),
    record::required<record::Of<kLicense>>("license", &Lock::license),
    record::required<record::Map<record::Of<kTarget>>>("targets", &Lock::targets));

// The fault with the record it was found in, named by where it sits.
std::string describe(const json::ReadError& error) {
  const std::string_view path = error.path;
  const bool wrong_type =
      error.kind == json::ReadErrorKind::wrong_type || error.kind == json::ReadErrorKind::syntax;
  // The map itself has no struct name, so a wrong type there gets its own wording; faults deeper
  // inside it are named Target below.
  if (wrong_type && path == "targets")
    return "invalid type at targets (expected a map of struct Target)";
  std::string text = error.message;
  if (!path.empty())
    text += " at " + error.path;
  if (wrong_type) {
    // "license.bytes" gives License, a path below "targets." gives Target, and "version" or an
    // empty path gives Lock.
    const std::string_view name = path == "license" || path.starts_with("license.") ? "License"
                                  : path.starts_with("targets.")                    ? "Target"
                                                                                    : "Lock";
    text += " (expected struct " + std::string(name) + ")";
  }
  return text;
}

// Owned by this user or by root.
bool owner_trusted(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

bool directory_trusted(const SourceDirectory& directory) {
  if ((directory.identity().mode & kGroupOrOtherWrite) != 0 || !owner_trusted(directory.fd()))
    return false;
  // The mode bits do not show what an access list grants to named users, so the list is read as
  // well. A handle that cannot be duplicated counts as not trusted.
  auto duplicate = directory.handle();
  return duplicate && is_read_only(duplicate->get());
}

// The pinned file `name`: its streamed size and digest as locked, its mode as `mode_ok` wants,
// and the object behind a fresh descriptor the very one that was streamed.
template <class ModeOk>
bool file_pinned(const SourceDirectory& directory, const std::string& name, std::uint64_t bytes,
                 const std::string& sha256, const InspectionControl& control, ModeOk mode_ok) {
  auto streamed = directory.stream(name, bytes, control);
  if (!streamed || streamed->identity.bytes != bytes || streamed->digest != sha256 ||
      !mode_ok(streamed->identity.mode))
    return false;
  // The name is opened a second time, so it could by now lead to another file; comparing
  // identities ties this descriptor to the content that was digested.
  auto leaf = directory.open_leaf(name, false);
  if (!leaf)
    return false;
  auto opened = FileIdentity::of(leaf->get());
  if (!opened || *opened != streamed->identity || !owner_trusted(leaf->get()) ||
      !is_read_only(leaf->get()))
    return false;
  // Taken again after the owner and access list checks, so that a change made during them is
  // noticed.
  auto again = FileIdentity::of(leaf->get());
  return again && *again == streamed->identity;
}

// The access list as the kernel stores it in the "system.posix_acl_access" attribute.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint16_t kAclReadExecute = 0x05;
constexpr std::size_t kAclHeaderBytes = 4;
constexpr std::size_t kAclEntryBytes = 8;
// A longer list does not fit the buffer, the read fails, and is_read_only answers false.
constexpr std::size_t kAclMaxBytes = 65536;

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Lowest byte first: 02 00 00 00 reads as 2. The bytes are widened before shifting so that the
// arithmetic stays unsigned up to the top bit.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::expected<Lock, std::string> read_lock(std::string_view text) {
  json::ReadOptions options;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(text, options);
  if (!value)
    return std::unexpected(describe(value.error()));
  auto lock = record::read(kLock, *value);
  if (!lock)
    return std::unexpected(describe(lock.error()));
  return *std::move(lock);
}

// Parsed once, on first use, and shared from then on. A failed reading is kept too, so later
// callers get the same error text.
const std::expected<Lock, std::string>& built_in_lock() {
  static const std::expected<Lock, std::string> lock = read_lock(kBuiltInLockDocument);
  return lock;
}

// True when the access list gives nobody but the owner the right to write. With no list, or on a
// file system without them, the mode bits decide alone and the answer is true; any other read
// error gives false.
bool is_read_only(int fd) {
  std::vector<unsigned char> buffer(kAclMaxBytes);
  const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", buffer.data(), buffer.size());
  if (n < 0)
    return errno == ENODATA || errno == ENOTSUP;
  const auto size = static_cast<std::size_t>(n);
  // A header of 4 bytes is followed by entries of 8: 28 bytes hold three entries, while 30 leave 2
  // over and are refused.
  if (size < kAclHeaderBytes || (size - kAclHeaderBytes) % kAclEntryBytes != 0 ||
      le32(buffer.data()) != kAclVersion)
    return false;
  for (std::size_t at = kAclHeaderBytes; at < size; at += kAclEntryBytes) {
    // The tag is in the first two bytes of an entry and the permissions in the next two. The other
    // four, the user or group id, are not needed, as the same limit applies to whoever is named.
    const std::uint16_t tag = le16(buffer.data() + at);
    const std::uint16_t permissions = le16(buffer.data() + at + 2);
    switch (tag) {
      case kAclUserObj:
        // The owner's own bits are the mode's, judged by the caller.
        break;
      case kAclUser:
      case kAclGroupObj:
      case kAclGroup:
      case kAclMask:
      case kAclOther:
        // Read and execute may be granted, write may not: 5 leaves 0 and passes, 7 leaves 2 and
        // fails.
        if ((permissions & ~kAclReadExecute) != 0)
          return false;
        break;
      default:
        // A tag that is not understood might grant anything, so it is refused.
        return false;
    }
  }
  return true;
}

std::expected<fs::path, NotVerified> installed_directory(const fs::path& root,
                                                         const InspectionControl& control) {
  const auto& lock = built_in_lock();
  if (!lock)
    return std::unexpected(NotVerified{});
  return installed_directory(*lock, root, control);
}

std::expected<fs::path, NotVerified> installed_directory(const Lock& lock, const fs::path& root,
                                                         const InspectionControl& control) {
  const auto fail = std::unexpected(NotVerified{});
  const auto target_entry = lock.targets.find(std::string(kPlatform));
  if (target_entry == lock.targets.end())
    return fail;
  const LockTarget& target = target_entry->second;

  // Keeps every directory from the root down open until the end, so that all of them can be
  // revalidated together.
  std::vector<SourceDirectory> chain;
  auto opened = SourceDirectory::open_matching(root, file_access::identities_equal);
  if (!opened || !directory_trusted(*opened))
    return fail;
  chain.push_back(std::move(*opened));
  for (std::string_view name : {std::string_view("managed-tools"), std::string_view("git-lfs"),
                                std::string_view(lock.version), kPlatform}) {
    auto next = chain.back().directory(name);
    if (!next || !directory_trusted(*next))
      return fail;
    chain.push_back(std::move(*next));
  }
  // Taken only after the last push_back, since a growing vector would leave the reference
  // dangling.
  const SourceDirectory& installed = chain.back();
  const std::string path = installed.path().string();
  // The directory goes on a search path, where ":" would split it.
  if (!text::is_valid_utf8(path) || path.find(':') != std::string::npos)
    return fail;

  if (!file_pinned(installed, target.executableName, target.executableBytes,
                   target.executableSha256, control,
                   [](std::uint32_t mode) { return (mode & kExecutableBits) == kOwnerExecute; }))
    return fail;
  // The license need not be executable; it is enough that group and others cannot write to it.
  if (!file_pinned(installed, lock.license.installedName, lock.license.bytes, lock.license.sha256,
                   control, [](std::uint32_t mode) { return (mode & kGroupOrOtherWrite) == 0; }))
    return fail;

  auto names = installed.names(2, control);
  // Sorted because the two locked names may come in either order, and the comparison is by
  // position. An additional or missing entry in the directory fails it.
  std::vector<std::string> expected = {target.executableName, lock.license.installedName};
  std::sort(expected.begin(), expected.end());
  if (!names || *names != expected)
    return fail;
  // Done last, because digesting the files takes time in which a directory on the way could have
  // been replaced.
  for (const auto& directory : chain) {
    if (!directory.revalidate())
      return fail;
  }
  return installed.path();
}

// Returns 0 once the whole path is written and 1 otherwise. A write that fails midway may leave
// part of the text behind, so the reader must go by the return value.
int verify_helper(std::string_view directory, int out) {
  const fs::path root(directory);
  if (directory.empty() || !root.is_absolute())
    return 1;
  auto control = InspectionControl::create(std::stop_token{}, source_fault::InspectionLimits{});
  if (!control)
    return 1;
  auto verified = installed_directory(root, *control);
  if (!verified)
    return 1;
  const std::string path = verified->string();
  if (!text::is_valid_utf8(path))
    return 1;
  // Quoting keeps a path with a quote or a line break in one piece: /a"b is written as "/a\"b".
  // The dump throws on text that is not UTF-8, hence the check before it.
  const std::string quoted = nlohmann::json(path).dump();
  std::size_t written = 0;
  // One write may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated; a result of 0 ends it, as it might otherwise never finish.
  while (written < quoted.size()) {
    const ssize_t n = ::write(out, quoted.data() + written, quoted.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return 1;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace caldermoss::imports::process_git_lfs
