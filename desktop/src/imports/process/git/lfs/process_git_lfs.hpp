#pragma once

// The Git LFS executable a preview may put on its search path. It is trusted only in a directory
// laid out exactly as the pinned release for this platform: owned by the user (or root), writable
// by nobody else, without access-control entries that grant more than reading, and holding
// exactly the pinned executable and licence, byte for byte.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_git_lfs {

using source_fault::InspectionControl;

// The platform entry of the lock this build checks against.
inline constexpr std::string_view kPlatform = "linux-x64";

struct LockLicense {
  std::string installedName;
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct LockTarget {
  std::string executableName;
  std::uint64_t executableBytes = 0;
  std::string executableSha256;
};

struct Lock {
  std::string version;
  LockLicense license;
  std::map<std::string, LockTarget> targets;
};

// Other members are ignored; a missing or repeated member or a value of the wrong type refuses
// the document, and the error names the member.
std::expected<Lock, std::string> read_lock(std::string_view text);

// The lock document compiled into this build, parsed on first use; an error when it did not parse
// (then nothing verifies).
const std::expected<Lock, std::string>& built_in_lock();

struct NotVerified {};

// The verified directory below `root`:
// managed-tools/git-lfs/<version>/<platform>, absolute. Every failure is the same answer.
std::expected<std::filesystem::path, NotVerified> installed_directory(
    const std::filesystem::path& root, const InspectionControl& control);
// The same against a given lock.
std::expected<std::filesystem::path, NotVerified> installed_directory(
    const Lock& lock, const std::filesystem::path& root, const InspectionControl& control);

// No access-control entry of `fd` grants anyone writing, appending or changing the entry: only
// reading and searching. A descriptor without extended entries passes.
bool is_read_only(int fd);

// The helper mode: `directory` is the one argument after the flag. Writes the verified path as
// one JSON string to `out` and answers 0, or answers 1 having written nothing.
int verify_helper(std::string_view directory, int out);

}  // namespace caldermoss::imports::process_git_lfs
