#pragma once

// Finds the agent service executable and proves it is the one this build ships: its SHA-256 must
// equal the digest built into the application. The check keeps the file open, and the launch runs
// that same open file, so nothing can swap the executable between the check and the start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::sidecar::security {

// "caldermoss-sidecar" (".exe" on Windows targets).
std::string sidecar_runtime_filename();
// The runtime name, "-" and this build's target triple: the name in the source tree's binaries/.
std::string sidecar_source_filename();

// The digest of the executable this build bundles: 64 lower-case hex digits, fixed at build time.
std::string_view built_in_sidecar_digest();

struct SidecarSecurityError {
  enum class Kind { checksum_unavailable, not_found, io, checksum_mismatch };
  Kind kind = Kind::io;
  std::filesystem::path path;  // not_found: the path last tried
  std::string system_error;    // io: the system's own text
  std::string expected;        // checksum_mismatch
  std::string actual;

  // "sidecar checksum is unavailable", "sidecar binary not found at <path>", the system error,
  // "sidecar checksum mismatch".
  std::string text() const;
};

// Where the executable may be, in the order of preference.
struct SidecarLocations {
  std::optional<std::filesystem::path> executable_dir;  // of the running application
  std::optional<std::filesystem::path> resource_dir;
  std::filesystem::path source_dir;  // the desktop application's source directory at build time

  // The running executable's directory (from /proc/self/exe) and the built-in source directory.
  static SidecarLocations for_running_app(std::optional<std::filesystem::path> resource_dir = {});
  std::vector<std::filesystem::path> candidates() const;
};

// The first candidate that is a regular file (following links), else not_found with the last one.
std::expected<std::filesystem::path, SidecarSecurityError> find_sidecar_binary_path(
    const SidecarLocations& locations);

// An open, verified executable. Move-only; closes its descriptor.
class VerifiedExecutable {
 public:
  VerifiedExecutable(unique_fd::UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  unique_fd::UniqueFd fd_;
  std::filesystem::path path_;
};

// Hashes the file through one open descriptor and compares the lower-case hex digest byte for
// byte with `expected` (no case folding, no trimming). A blank `expected` fails before the file
// is touched.
std::expected<VerifiedExecutable, SidecarSecurityError> verify_sidecar_checksum(
    const std::filesystem::path& path, std::string_view expected);

// Finds and verifies against the built-in digest (or `expected` when given); the error's text.
std::expected<VerifiedExecutable, std::string> verify_sidecar_binary(
    const SidecarLocations& locations, std::optional<std::string_view> expected = std::nullopt);

}  // namespace caldermoss::sidecar::security
