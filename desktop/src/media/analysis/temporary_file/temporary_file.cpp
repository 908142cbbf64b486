/*
 * Creates, fills and removes a scratch file by its name relative to an open directory handle, and
 * opens such files again for reading. A TemporaryFile owns the directory handle, the file handle
 * and the name together; the name marks who must delete the file, so a move empties it in the
 * source.
 */
#include "media/analysis/temporary_file/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "owned_files/owned_files.hpp"
#include "random/random.hpp"

namespace caldermoss::artifact_analysis::temporary_file {
namespace {

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  // A relative TMPDIR would depend on the working directory, so it is passed over for /tmp, as is
  // an empty one.
  if (dir != nullptr && dir[0] == '/')
    return dir;
  return "/tmp";
}

}  // namespace

std::expected<TemporaryFile, int> TemporaryFile::create() {
  unique_fd::UniqueFd dir(
      ::open(temporary_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return std::unexpected(errno);
  for (int tries = 0; tries < 8; ++tries) {
    auto token = random::token(20, random::kAlphanumeric);
    if (!token)
      return std::unexpected(EIO);
    std::string name = "caldermoss-upload-" + std::string(token->reveal());
    // O_EXCL makes a taken name fail with EEXIST instead of opening what is there. That error
    // alone leads to another random name, eight tries in all.
    unique_fd::UniqueFd fd(::openat(dir.get(), name.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                    0600));
    if (fd)
      return TemporaryFile(std::move(dir), std::move(fd), std::move(name));
    if (errno != EEXIST)
      return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : dir_(std::move(other.dir_)), fd_(std::move(other.fd_)), name_(std::move(other.name_)) {
  // A moved-from string may still hold text, so it is cleared to keep the source's destructor from
  // unlinking the file.
  other.name_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is deleted before its handles are overwritten; without the self-check
    // this would delete the very file being assigned.
    remove();
    dir_ = std::move(other.dir_);
    fd_ = std::move(other.fd_);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  remove();
}

void TemporaryFile::remove() noexcept {
  fd_.reset();
  // unlinkat() needs the directory handle, so that is closed last. With the name cleared, a second
  // call does nothing.
  if (dir_ && !name_.empty())
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  name_.clear();
  dir_.reset();
}

std::expected<void, int> TemporaryFile::write(std::string_view bytes) {
  return owned_files::write_all(fd_.get(), bytes);
}

std::expected<void, int> TemporaryFile::flush() {
  return owned_files::full_sync(fd_.get());
}

std::expected<unique_fd::UniqueFd, int> open_regular(int dirfd, std::string_view name) {
  const std::string owned(name);
  unique_fd::UniqueFd fd(
      ::openat(dirfd, owned.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return std::unexpected(errno);
  // The type is read from the open descriptor, not the name, so the answer holds for the file that
  // is returned even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errno);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(EINVAL);
  return fd;
}

}  // namespace caldermoss::artifact_analysis::temporary_file
