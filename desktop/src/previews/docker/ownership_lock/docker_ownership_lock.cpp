/*
 * Takes and gives up an exclusive flock on a job's lock file. lock checks the directory, opens the
 * file and asks for the lock without waiting; the OwnerLock it returns carries it until release or
 * destruction, and only the process that took it unlocks explicitly.
 */
#include "previews/docker/ownership_lock/docker_ownership_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "file_access/private_records.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::previews::docker_ownership_lock {

using Kind = SourceFault::Kind;

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is given up before its descriptor is replaced. held_ then moves
    // over, so the source's destructor unlocks nothing.
    unlock_if_held();
    file_ = std::move(other.file_);
    owner_ = other.owner_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

OwnerLock::~OwnerLock() {
  unlock_if_held();
}

void OwnerLock::unlock_if_held() noexcept {
  if (held_ && file_ && ::getpid() == owner_)
    ::flock(file_.get(), LOCK_UN);
  held_ = false;
}

std::expected<void, SourceFault> OwnerLock::release() {
  if (!held_ || !file_ || ::getpid() != owner_)
    return std::unexpected(SourceFault(Kind::ShutdownUnconfirmed));
  // held_ stays true when this fails, so the destructor tries once more. After a success, a second
  // release is refused.
  if (::flock(file_.get(), LOCK_UN) != 0)
    return std::unexpected(SourceFault(Kind::ShutdownUnconfirmed));
  held_ = false;
  return {};
}

std::expected<OwnerLock, SourceFault> lock(const std::filesystem::path& job_directory) {
  CALDERMOSS_CHECK(file_access::private_records::private_directory(job_directory));
  const auto path = job_directory / kLockFile;
  // Never truncated: the file only carries the lock.
  unique_fd::UniqueFd file(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file)
    return std::unexpected(SourceFault(Kind::AccessDenied));
  struct stat st {};
  // Tested on the open descriptor rather than the path, so the file checked is the file locked.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(SourceFault(Kind::AccessDenied));
  int locked;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    return std::unexpected(
        SourceFault(errno == EWOULDBLOCK ? Kind::ShutdownUnconfirmed : Kind::AccessDenied));
  }
  return OwnerLock(std::move(file), ::getpid());
}

}  // namespace caldermoss::previews::docker_ownership_lock
