#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include "locking/locking.hpp"
#include "log/log.hpp"
#include "shared/job_cgroup/detail.hpp"

// Where this process's jobs can have cgroups: the unified hierarchy among its mounts, and its own
// cgroup there.

namespace caldermoss::job_cgroup {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;
using namespace detail;

namespace {

// mountinfo escapes blanks and backslashes in paths as three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      const auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (ec == std::errc() && end == field.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct Cgroup2Mount {
  std::string root;  // the part of the hierarchy the mount shows
  fs::path point;
};

// The cgroup2 mounts a path can reach, by the mount tree: a mount is hidden when a mount on the
// same parent sits on its point or above it, or one sits on its own root, or its parent is
// hidden (a container's tmpfs over /sys/fs/cgroup hides the host's hybrid
// /sys/fs/cgroup/unified). Where two lie on the same parent at the same point, the later one
// listed is on top. The list's order says nothing else: a mount moved onto a later one keeps its
// place in it.
std::vector<Cgroup2Mount> reachable_cgroup2(std::string_view mountinfo) {
  struct Seen {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::string point;  // as the kernel prints it: absolute and plain
    std::string root;   // cgroup2 mounts only
    bool cgroup2 = false;
  };
  std::vector<Seen> seen;
  // Every line is looked at (a system may have thousands), so none is split up or copied whole.
  for (std::size_t at = 0; at < mountinfo.size();) {
    const auto end = std::min(mountinfo.find('\n', at), mountinfo.size());
    const std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::string_view fields[5];
    std::size_t from = 0;
    std::size_t n = 0;
    for (; n < 5 && from < line.size(); ++n) {
      const auto space = std::min(line.find(' ', from), line.size());
      fields[n] = line.substr(from, space - from);
      from = space + 1;
    }
    const auto dash = n == 5 ? line.find(" - ", from - 1) : std::string_view::npos;
    if (dash == std::string_view::npos)
      continue;
    Seen mount;
    const auto number = [](std::string_view field, std::uint64_t& into) {
      const auto [last, ec] = std::from_chars(field.data(), field.data() + field.size(), into);
      return ec == std::errc() && last == field.data() + field.size();
    };
    if (!number(fields[0], mount.id) || !number(fields[1], mount.parent))
      continue;
    const auto type = line.substr(dash + 3, line.find(' ', dash + 3) - (dash + 3));
    mount.cgroup2 = type == "cgroup2";
    mount.point = fields[4].find('\\') != std::string_view::npos ? unescape(fields[4])
                                                                 : std::string(fields[4]);
    if (mount.cgroup2)
      mount.root = unescape(fields[3]);
    seen.push_back(std::move(mount));
  }
  std::unordered_map<std::uint64_t, std::size_t> by_id;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> on_parent;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    by_id.emplace(seen[i].id, i);
    on_parent[seen[i].parent].push_back(i);
  }
  // Whether a mount on the same parent as the one at `i` hides it.
  const auto hidden_by_sibling = [&](std::size_t i) {
    const Seen& mount = seen[i];
    const auto siblings = on_parent.find(mount.parent);
    return siblings != on_parent.end() &&
           std::ranges::any_of(siblings->second, [&](std::size_t other) {
             return other != i && within(mount.point, seen[other].point) &&
                    (seen[other].point != mount.point || other > i);
           });
  };
  // Whether a mount sits on the root of the one at `i`. Further up, such a mount is a sibling of
  // the one below on the way up, and hides it.
  const auto hidden_by_child = [&](std::size_t i) {
    const auto children = on_parent.find(seen[i].id);
    return children != on_parent.end() &&
           std::ranges::any_of(children->second, [&](std::size_t child) {
             return child != i && seen[child].point == seen[i].point;
           });
  };
  std::vector<Cgroup2Mount> out;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i].cgroup2)
      continue;
    bool reachable = !hidden_by_child(i);
    // Up to the root of this namespace's tree, whose parent is not listed; a loop is no tree.
    std::size_t at = i;
    for (std::size_t steps = 0; reachable; ++steps) {
      if (steps > seen.size() || hidden_by_sibling(at)) {
        reachable = false;
        break;
      }
      const auto parent = by_id.find(seen[at].parent);
      if (parent == by_id.end() || parent->second == at)
        break;
      at = parent->second;
    }
    if (reachable)
      out.push_back({seen[i].root, fs::path(seen[i].point).lexically_normal()});
  }
  return out;
}

// The mount points of the reachable cgroup2 mounts, as the last decision (or the first record
// checked) found them: read once, not for every command.
locking::Mutex g_mounts_mutex;
std::optional<std::vector<fs::path>> g_mounts CALDERMOSS_GUARDED_BY(g_mounts_mutex);

void keep_mounts(const std::vector<Cgroup2Mount>& mounts) {
  std::vector<fs::path> points;
  for (const auto& mount : mounts)
    points.push_back(mount.point);
  const locking::Lock lock(g_mounts_mutex);
  g_mounts = std::move(points);
}

std::optional<std::string> unified_line(std::string_view self_cgroup) {
  std::optional<std::string> own;
  for (const auto line : split(self_cgroup, '\n')) {
    if (line.starts_with("0::/"))
      own = std::string(line.substr(3));
  }
  return own;
}
// The first reachable cgroup2 mount that shows this process's own cgroup, and that cgroup there.
std::optional<fs::path> base_from(const std::vector<Cgroup2Mount>& mounts,
                                  std::string_view self_cgroup) {
  const auto own = unified_line(self_cgroup);
  if (!own)
    return std::nullopt;
  for (const auto& mount : mounts) {
    // The mount shows the hierarchy from `root` down: our cgroup must lie below it.
    const fs::path relative = fs::path(*own).lexically_relative(mount.root);
    if (relative.empty() || *relative.begin() == "..")
      continue;
    return relative == "." ? mount.point : (mount.point / relative).lexically_normal();
  }
  return std::nullopt;
}

std::atomic<bool> g_mode_logged{false};

}  // namespace

namespace detail {

bool on_cgroup2(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

bool writable(const fs::path& base) {
  const UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && on_cgroup2(fd.get()) && ::faccessat(fd.get(), ".", W_OK, AT_EACCESS) == 0 &&
         ::faccessat(fd.get(), "cgroup.procs", W_OK, AT_EACCESS) == 0;
}

std::vector<fs::path> mount_points() {
  {
    const locking::Lock lock(g_mounts_mutex);
    if (g_mounts)
      return *g_mounts;
  }
  const auto mountinfo = read_text(AT_FDCWD, "/proc/self/mountinfo");
  if (!mountinfo)
    return {};
  const auto mounts = reachable_cgroup2(*mountinfo);
  keep_mounts(mounts);
  std::vector<fs::path> points;
  for (const auto& mount : mounts)
    points.push_back(mount.point);
  return points;
}

}  // namespace detail

std::optional<fs::path> base_from(std::string_view mountinfo, std::string_view self_cgroup) {
  return base_from(reachable_cgroup2(mountinfo), self_cgroup);
}

std::optional<std::string> own_cgroup() {
  const auto self = read_text(AT_FDCWD, "/proc/self/cgroup");
  return self ? unified_line(*self) : std::nullopt;
}

std::optional<fs::path> find_base() {
#ifdef CALDERMOSS_JOB_CGROUP_TEST_OVERRIDE
  if (const char* forced = std::getenv(std::string(kBaseVariable).c_str())) {
    if (std::string_view(forced) == "none" || std::string_view(forced) == kAskForScope)
      return std::nullopt;
    const fs::path base(forced);
    if (base.is_absolute() && writable(base))
      return base;
    return std::nullopt;
  }
#endif
  return own_base();
}

std::optional<fs::path> own_base() {
  const auto mountinfo = read_text(AT_FDCWD, "/proc/self/mountinfo");
  const auto self = read_text(AT_FDCWD, "/proc/self/cgroup");
  if (!mountinfo || !self)
    return std::nullopt;
  const auto mounts = reachable_cgroup2(*mountinfo);
  keep_mounts(mounts);
  auto base = base_from(mounts, *self);
  if (!base || !writable(*base))
    return std::nullopt;
  return base;
}

void log_mode_once(const std::optional<fs::path>& base) {
  if (g_mode_logged.exchange(true))
    return;
  if (base)
    log::info("each job's processes run in a cgroup of the job's own below {}", base->string());
  else
    log::info(
        "no cgroup v2 this process may write: a job's processes are followed by the mark in "
        "their environment");
}

}  // namespace caldermoss::job_cgroup
