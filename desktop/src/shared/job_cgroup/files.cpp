#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "owned_files/owned_files.hpp"
#include "shared/job_cgroup/detail.hpp"

namespace caldermoss::job_cgroup::detail {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;

namespace {

// A job's process may write in its own cgroup, and so take its owner's modes away from what it
// made there. The owner (or root) gives them back: `needed` on `name` below `at`, and search on
// `at` itself when it is the job's too. Whether anything changed.
bool give_back(int at, const char* name, mode_t needed, At which) {
  const uid_t me = ::geteuid();
  bool changed = false;
  struct stat st {};
  if (which == At::job && ::fstat(at, &st) == 0 && (me == 0 || st.st_uid == me) &&
      (st.st_mode & S_IRWXU) != S_IRWXU)
    changed = ::fchmod(at, (st.st_mode | S_IRWXU) & 07777) == 0;
  // Nothing in a cgroup hierarchy is a link, so the name is the file fstatat saw.
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (me == 0 || st.st_uid == me) &&
      (st.st_mode & needed) != needed)
    changed = ::fchmodat(at, name, (st.st_mode | needed) & 07777, 0) == 0 || changed;
  return changed;
}

}  // namespace

UniqueFd open_in(int at, const char* name, int flags, mode_t needed, At which) {
  UniqueFd fd(::openat(at, name, flags | kOpenFlags));
  if (!fd && errno == EACCES && at != AT_FDCWD && give_back(at, name, needed, which))
    fd.reset(::openat(at, name, flags | kOpenFlags));
  return fd;
}

std::optional<std::string> read_text(int at, const char* name) {
  const UniqueFd fd(open_in(at, name, O_RDONLY, S_IRUSR));
  if (!fd)
    return std::nullopt;
  auto text = owned_files::read_to_end(fd.get(), kMaxText);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

bool write_text(int at, const char* name, std::string_view text) {
  const UniqueFd fd(open_in(at, name, O_WRONLY, S_IWUSR));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::vector<std::string_view> split(std::string_view line, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= line.size();) {
    const auto next = std::min(line.find(by, at), line.size());
    parts.push_back(line.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

bool within(std::string_view path, std::string_view over) {
  return over == "/" || over == path ||
         (path.starts_with(over) && path.size() > over.size() && path[over.size()] == '/');
}

std::optional<std::vector<std::string>> below(int directory) {
  const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = copy < 0 ? nullptr : ::fdopendir(copy);
  if (entries == nullptr) {
    if (copy >= 0)
      ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name(entry->d_name);
    if (entry->d_type == DT_DIR && name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(entries);
  return names;
}

}  // namespace caldermoss::job_cgroup::detail
