#include "data_folder/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "locking/locking.hpp"

namespace caldermoss::data_folder {
namespace {

struct Held {
  locking::Mutex mutex;
  std::filesystem::path real CALDERMOSS_GUARDED_BY(mutex);
  // Set once, then only ever pointed at another folder by dup3, so a reader never meets a
  // descriptor that was closed (or reused) under it.
  std::atomic<int> fd{-1};
};
Held& held() {
  static Held* const state = new Held;  // never destroyed: a late writer may still ask
  return *state;
}

// The held folder's real path and descriptor (-1 while none is held), read together.
struct Snapshot {
  std::filesystem::path real;
  int fd = -1;
};
Snapshot snapshot() {
  auto& state = held();
  locking::Lock lock(state.mutex);
  return Snapshot{state.real, state.fd.load()};
}

}  // namespace

void hold(const std::filesystem::path& real, unique_fd::UniqueFd folder) {
  if (!folder)
    return;
  auto& state = held();
  locking::Lock lock(state.mutex);
  const int now = state.fd.load();
  if (now < 0) {
    state.real = real.lexically_normal();
    state.fd.store(folder.release());
    return;
  }
  if (state.real != real.lexically_normal())
    return;
  (void)::dup3(folder.get(), now, O_CLOEXEC);
}

std::optional<Below> below(const std::filesystem::path& path) {
  const auto [real, fd] = snapshot();
  if (fd < 0 || !path.is_absolute())
    return std::nullopt;
  const auto rest = path.lexically_normal().lexically_relative(real);
  if (rest.empty() || *rest.begin() == "..")
    return std::nullopt;
  return Below{fd, rest};
}

bool wait_at_its_path(std::chrono::milliseconds bound) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    const auto [real, fd] = snapshot();
    if (fd < 0)
      return true;
    struct stat held_st {};
    struct stat there {};
    if (::fstat(fd, &held_st) == 0 && ::stat(real.c_str(), &there) == 0 &&
        held_st.st_dev == there.st_dev && held_st.st_ino == there.st_ino)
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(kStep);
  }
}

std::expected<unique_fd::UniqueFd, int> make_below(int folder, const std::filesystem::path& rest) {
  unique_fd::UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!at)
    return std::unexpected(errno);
  for (const auto& part : rest) {
    const auto& name = part.native();
    if (name.empty() || name == ".")
      continue;
    if (name == "..")
      return std::unexpected(EINVAL);
    if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    unique_fd::UniqueFd next(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

}  // namespace caldermoss::data_folder
