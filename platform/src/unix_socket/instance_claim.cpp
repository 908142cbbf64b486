#include "unix_socket/instance_claim.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace caldermoss::platform::detail {
namespace {

Error claim_error(std::string_view what, const std::filesystem::path& where) {
  return Error{fmt::format("{} {}: {}", what, where.string(), std::strerror(errno))};
}

flock first_byte(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

std::expected<UniqueFd, Error> checked(UniqueFd fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    return std::unexpected(
        Error{fmt::format("{} is not a private file of this user", path.string())});
  }
  return fd;
}

}  // namespace

std::expected<UniqueFd, Error> open_instance_claim(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kInstanceClaimName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return std::unexpected(claim_error("cannot open", path));
  return checked(std::move(fd), path);
}

std::expected<bool, Error> take_instance_claim(int fd) {
  flock lock = first_byte(F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES)
      return false;
    if (errno != EINTR)
      return std::unexpected(Error{fmt::format("cannot lock the claim: {}", std::strerror(errno))});
  }
  return true;
}

std::expected<bool, Error> instance_claim_held(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kInstanceClaimName;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR)
      return false;
    return std::unexpected(claim_error("cannot open", path));
  }
  auto ours = checked(std::move(fd), path);
  if (!ours)
    return std::unexpected(std::move(ours).error());
  // Asks only: the answer names a conflicting lock without taking anything.
  flock lock = first_byte(F_WRLCK);
  int rc = 0;
  do {
    rc = ::fcntl(ours->get(), F_OFD_GETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return std::unexpected(claim_error("cannot ask the lock of", path));
  return lock.l_type != F_UNLCK;
}

std::expected<std::string, Error> read_instance_claim(int fd, std::size_t limit) {
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, text.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(Error{fmt::format("cannot read the claim: {}", std::strerror(errno))});
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::expected<void, Error> write_instance_claim(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0)
    return std::unexpected(Error{fmt::format("cannot write the claim: {}", std::strerror(errno))});
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::unexpected(
          Error{fmt::format("cannot write the claim: {}", std::strerror(errno))});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace caldermoss::platform::detail
