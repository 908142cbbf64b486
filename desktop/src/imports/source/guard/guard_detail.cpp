/*
 * Supplies the guard code with directory listing, tree removal, fresh references and the lock that
 * keeps creators and sweeps apart. The lock is a flock on the guard root's own descriptor:
 * creators poll for a shared hold until a deadline, while a sweep tries once for an exclusive hold
 * and gives way if it is taken. Failures of the system calls made here are reported as
 * access-denied faults.
 */
#include "imports/source/guard/guard_detail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "data_folder/data_folder.hpp"
#include "file_access/owned_directory.hpp"
#include "imports/source/files/fs/faults.hpp"
#include "imports/types/operation.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_guard::detail {

namespace faults = source_fs::faults;

namespace {

// A sweep holds the root only while it removes or stamps one incomplete guard, so a creator
// waits milliseconds; the deadline only bounds a stuck file system.
constexpr auto kSharedLockDeadline = std::chrono::seconds(10);
// LOCK_NB makes flock return at once, so the waiting is done by sleeping this long between
// attempts.
constexpr auto kSharedLockRetry = std::chrono::milliseconds(1);

// The root as the data folder this process holds has it: the lock a creator and a sweep share is
// that folder's, whatever is at its path now.
std::expected<unique_fd::UniqueFd, SourceFault> open_root(const std::filesystem::path& root) {
  auto fd = data_folder::open_folder(root);
  if (!fd)
    return std::unexpected(faults::access_denied());
  return std::move(*fd);
}

// 0 when taken, EWOULDBLOCK when held elsewhere, or another errno.
int try_lock(int fd, int operation) {
  // A signal can interrupt flock without deciding anything, so EINTR is tried again rather than
  // reported as a failure.
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

}  // namespace

std::expected<std::string, SourceFault> fresh_ref() {
  auto ref = types::prepare_operation();
  if (!ref)
    return std::unexpected(faults::dependency_unavailable());
  return std::move(*ref);
}

DirectoryPair pair_of(const file_access::private_records::DirectoryIdentity& id) {
  return {id.device, id.inode};
}

// Either the whole listing is returned or a fault; names read before an error are dropped, so a
// caller can't take a partial list for a complete one.
std::expected<std::vector<std::string>, SourceFault> list(const std::filesystem::path& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  auto folder = data_folder::open_folder(dir);
  if (!folder)
    return std::unexpected(faults::access_denied());
  // fdopendir takes over the descriptor only when it succeeds. The release therefore comes after
  // the null check: on failure the folder still closes it, on success closedir does, and it is not
  // closed twice.
  std::unique_ptr<DIR, Closer> stream(::fdopendir(folder->get()));
  if (!stream)
    return std::unexpected(faults::access_denied());
  (void)folder->release();  // the stream owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(faults::access_denied());
      return names;
    }
    std::string_view name(entry->d_name);
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
}

// The default stop token has no source behind it, so no stop request can interrupt a removal
// halfway; the limits bound it instead.
std::expected<source_fs::InspectionControl, SourceFault> removal_control() {
  return source_fs::InspectionControl::create(
      std::stop_token{}, source_fault::InspectionLimits::with_times(std::chrono::seconds(120),
                                                                    std::chrono::seconds(10)));
}

std::expected<void, SourceFault> remove_tree(const std::filesystem::path& parent,
                                             const std::string& name) {
  CALDERMOSS_TRY(parent_dir, file_access::SourceDirectory::open_place(parent));
  CALDERMOSS_TRY(control, removal_control());
  return file_access::owned_directory::remove_tree(parent_dir, name, control);
}

// Tries at least once, then again while the root is held elsewhere and the deadline has not
// passed. Any other flock error ends the wait at once. The steady clock keeps changes of the
// system time from stretching or cutting the wait.
std::expected<RootLock, SourceFault> RootLock::shared(const std::filesystem::path& root) {
  CALDERMOSS_TRY(fd, open_root(root));
  const auto deadline = std::chrono::steady_clock::now() + kSharedLockDeadline;
  for (;;) {
    const int err = try_lock(fd.get(), LOCK_SH);
    if (err == 0)
      return RootLock(std::move(fd));
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(faults::access_denied());
    std::this_thread::sleep_for(kSharedLockRetry);
  }
}

// Three outcomes: a lock, an empty optional when somebody else holds the root, and a fault when
// the root can't be opened or locked. Callers must not read the empty optional as an error, nor as
// leave to go on. The lock lasts as long as the returned object keeps the descriptor open.
std::expected<std::optional<RootLock>, SourceFault> RootLock::exclusive_if_free(
    const std::filesystem::path& root) {
  CALDERMOSS_TRY(fd, open_root(root));
  const int err = try_lock(fd.get(), LOCK_EX);
  if (err == EWOULDBLOCK)
    return std::optional<RootLock>{};
  if (err != 0)
    return std::unexpected(faults::access_denied());
  return std::optional<RootLock>(RootLock(std::move(fd)));
}

}  // namespace caldermoss::imports::source_guard::detail
