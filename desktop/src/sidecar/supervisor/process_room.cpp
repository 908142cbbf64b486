#include "sidecar/supervisor/process_room.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::sidecar {

namespace {

// The first number after `key` in a /proc status text.
std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos)
    return std::nullopt;
  auto rest = text.substr(at + key.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{})
    return std::nullopt;
  return value;
}

// The threads of process `name` when its real id is `uid`, else 0.
std::uint64_t threads_of(int proc, const char* name, uid_t uid) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/status", name);
  const unique_fd::UniqueFd fd(::openat(proc, path, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return 0;
  // Uid and Threads both come well inside the first few kilobytes.
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0)
    return 0;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  if (field(text, "\nUid:") != uid)
    return 0;
  return field(text, "\nThreads:").value_or(1);
}

}  // namespace

std::optional<std::uint64_t> process_room_of_this_user() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  const uid_t uid = ::getuid();
  if (uid == 0)
    return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir)
    return std::nullopt;
  const int proc = ::dirfd(dir.get());
  const std::uint64_t cap = limit.rlim_cur;
  std::uint64_t used = 0;
  // Counting stops at the limit: past it there is no room whatever else runs.
  while (used < cap) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry)
      break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
      continue;
    used += threads_of(proc, entry->d_name, uid);
  }
  return used >= cap ? 0 : cap - used;
}

}  // namespace caldermoss::sidecar
