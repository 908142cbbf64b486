/*
 * Locates the service executable and checks its SHA-256 before handing it out as an open file.
 * SidecarLocations supplies the candidate paths, find_sidecar_binary_path picks the first regular
 * file, and verify_sidecar_checksum hashes it through a descriptor that the returned
 * VerifiedExecutable owns. verify_sidecar_binary chains these steps and reduces a failure to its
 * text. A checksum mismatch ends the search: later candidates are not tried.
 */
#include "sidecar/security/security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include "digest/digest.hpp"

namespace caldermoss::sidecar::security {

namespace {

constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Takes the errno value as an argument, so callers capture it before another call can overwrite
// it.
SidecarSecurityError io_error(int err) {
  SidecarSecurityError e;
  e.kind = SidecarSecurityError::Kind::io;
  e.system_error = std::error_code(err, std::system_category()).message();
  return e;
}

}  // namespace

std::string sidecar_runtime_filename() {
  std::string name = "caldermoss-sidecar";
  if (kTargetTriple.find("windows") != std::string_view::npos)
    name += ".exe";
  return name;
}

std::string sidecar_source_filename() {
  std::string name = "caldermoss-sidecar-" + std::string(kTargetTriple);
  if (kTargetTriple.find("windows") != std::string_view::npos)
    name += ".exe";
  return name;
}

std::string SidecarSecurityError::text() const {
  switch (kind) {
    case Kind::checksum_unavailable:
      return "sidecar checksum is unavailable";
    case Kind::not_found:
      return "sidecar binary not found at " + path.string();
    case Kind::io:
      return system_error;
    case Kind::checksum_mismatch:
      return "sidecar checksum mismatch";
  }
  return system_error;
}

SidecarLocations SidecarLocations::for_running_app(
    std::optional<std::filesystem::path> resource_dir) {
  SidecarLocations l;
  std::error_code ec;
  // If the link cannot be read, executable_dir stays empty and candidates() leaves out its two
  // paths.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path())
    l.executable_dir = exe.parent_path();
  l.resource_dir = std::move(resource_dir);
  l.source_dir = CALDERMOSS_DESKTOP_SOURCE_DIR;
  return l;
}

std::vector<std::filesystem::path> SidecarLocations::candidates() const {
  const std::string name = sidecar_runtime_filename();
  std::vector<std::filesystem::path> out;
  if (executable_dir) {
    out.push_back(*executable_dir / name);
    out.push_back(*executable_dir / "binaries" / name);
  }
  if (resource_dir) {
    out.push_back(*resource_dir / name);
    out.push_back(*resource_dir / "binaries" / name);
  }
  // Added unconditionally and last, so the list is never empty. With both optional directories set
  // there are five candidates, with neither just this one.
  out.push_back(source_dir / "binaries" / sidecar_source_filename());
  return out;
}

std::expected<std::filesystem::path, SidecarSecurityError> find_sidecar_binary_path(
    const SidecarLocations& locations) {
  const auto candidates = locations.candidates();
  for (const auto& c : candidates) {
    // The error code overload keeps an unreadable or missing candidate from throwing; it counts as
    // no match and the search goes on.
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec))
      return c;
  }
  SidecarSecurityError e;
  e.kind = SidecarSecurityError::Kind::not_found;
  // back() relies on candidates() returning at least one path.
  e.path = candidates.back();
  return std::unexpected(std::move(e));
}

std::expected<VerifiedExecutable, SidecarSecurityError> verify_sidecar_checksum(
    const std::filesystem::path& path, std::string_view expected) {
  // An empty or whitespace-only digest gets its own error kind, so it is not reported as a
  // mismatch.
  if (is_blank(expected)) {
    SidecarSecurityError e;
    e.kind = SidecarSecurityError::Kind::checksum_unavailable;
    return std::unexpected(std::move(e));
  }
  unique_fd::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened)
    return std::unexpected(io_error(errno));
  // Taken before the move below, which leaves opened without the descriptor. file owns it from
  // then on and closes it on each early return.
  const int fd = opened.get();
  VerifiedExecutable file(std::move(opened), path);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(io_error(errno));
  // Opening a directory read-only succeeds on Linux, so the type is checked on the descriptor
  // itself. Whatever the non-regular type, the error is reported as EISDIR.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io_error(EISDIR));

  // Read from the start of the very descriptor that will be executed.
  errno = 0;
  auto digest = digest::sha256_descriptor(fd);
  // errno was cleared before hashing, so a nonzero value here comes from the hashing step and not
  // from an older call; if none was set, EIO stands in.
  if (!digest)
    return std::unexpected(io_error(errno != 0 ? errno : EIO));
  std::string actual = digest::hex(*digest);
  if (actual != expected) {
    SidecarSecurityError e;
    e.kind = SidecarSecurityError::Kind::checksum_mismatch;
    e.expected = std::string(expected);
    e.actual = std::move(actual);
    return std::unexpected(std::move(e));
  }
  return file;
}

std::expected<VerifiedExecutable, std::string> verify_sidecar_binary(
    const SidecarLocations& locations, std::optional<std::string_view> expected) {
  auto path = find_sidecar_binary_path(locations);
  if (!path)
    return std::unexpected(path.error().text());
  // The built-in digest applies only when expected is absent. A given but blank string is passed
  // on and fails as checksum_unavailable.
  auto verified = verify_sidecar_checksum(*path, expected.value_or(built_in_sidecar_digest()));
  if (!verified)
    return std::unexpected(verified.error().text());
  return std::move(*verified);
}

}  // namespace caldermoss::sidecar::security
