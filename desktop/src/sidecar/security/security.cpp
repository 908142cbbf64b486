#include "sidecar/security/security.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace caldermoss::sidecar::security {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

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

SidecarLocations SidecarLocations::for_running_app(std::optional<fs::path> resource_dir) {
  SidecarLocations l;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path())
    l.executable_dir = exe.parent_path();
  l.resource_dir = std::move(resource_dir);
  l.source_dir = CALDERMOSS_DESKTOP_SOURCE_DIR;
  return l;
}

std::vector<fs::path> SidecarLocations::candidates() const {
  const std::string name = sidecar_runtime_filename();
  std::vector<fs::path> out;
  if (executable_dir) {
    out.push_back(*executable_dir / name);
    out.push_back(*executable_dir / "binaries" / name);
  }
  if (resource_dir) {
    out.push_back(*resource_dir / name);
    out.push_back(*resource_dir / "binaries" / name);
  }
  out.push_back(source_dir / "binaries" / sidecar_source_filename());
  return out;
}

std::expected<fs::path, SidecarSecurityError> find_sidecar_binary_path(
    const SidecarLocations& locations) {
  const auto candidates = locations.candidates();
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec))
      return c;
  }
  SidecarSecurityError e;
  e.kind = SidecarSecurityError::Kind::not_found;
  e.path = candidates.back();
  return std::unexpected(std::move(e));
}

VerifiedExecutable::VerifiedExecutable(VerifiedExecutable&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

VerifiedExecutable& VerifiedExecutable::operator=(VerifiedExecutable&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

VerifiedExecutable::~VerifiedExecutable() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::expected<VerifiedExecutable, SidecarSecurityError> verify_sidecar_checksum(
    const fs::path& path, std::string_view expected) {
  if (is_blank(expected)) {
    SidecarSecurityError e;
    e.kind = SidecarSecurityError::Kind::checksum_unavailable;
    return std::unexpected(std::move(e));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(io_error(errno));
  VerifiedExecutable file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io_error(EISDIR));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(io_error(ENOMEM));
  }
  std::array<unsigned char, 64 * 1024> buffer{};
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0)
      break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  std::string actual;
  actual.reserve(64);
  for (unsigned i = 0; i < length; ++i)
    actual += fmt::format("{:02x}", digest[i]);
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
  auto verified = verify_sidecar_checksum(*path, expected.value_or(built_in_sidecar_digest()));
  if (!verified)
    return std::unexpected(verified.error().text());
  return std::move(*verified);
}

}  // namespace caldermoss::sidecar::security
