#include "cgroup_box/cgroup_box.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "owned_files/owned_files.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "random/random.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::cgroup_box {

namespace fs = std::filesystem;

namespace {

// Reads "freezer <path>" and "v2 <path>" lines until every holder of its input is gone (the
// test's process and any copy of it handed the keeper), then thaws every freezer cgroup first
// (nothing frozen can die), kills what the v2 ones hold and removes them all, the deepest first.
// The same script clears what a dead run left, from a list given at once.
constexpr const char* kKeeperScript = R"(list=$(cat)
while read -r kind path; do
  if [ "$kind" = freezer ] && [ -d "$path" ]; then echo THAWED > "$path/freezer.state"; fi
done <<END
$list
END
tries=0
while :; do
  left=0
  while read -r kind path; do
    [ -n "$path" ] && [ -d "$path" ] || continue
    if [ "$kind" = freezer ]; then
      while read -r pid; do echo "$pid" > "${path%/*}/cgroup.procs"; done < "$path/cgroup.procs"
      rmdir "$path"
    else
      echo 1 > "$path/cgroup.kill"
      find "$path" -depth -type d -exec rmdir {} +
    fi
    [ -d "$path" ] && left=1
  done <<END
$list
END
  { [ "$left" = 0 ] || [ "$tries" -ge 300 ]; } && break
  tries=$((tries + 1))
  sleep 0.1
done
)";
constexpr std::string_view kKeeperName = "caldermoss-test-keeper";
// "<descriptor> <owner>": the keeper of the run that started this copy of the test.
constexpr const char* kHandedVariable = "CALDERMOSS_TEST_CGROUP_KEEPER";
// Where a handed keeper's socket is placed in the copy; nothing else is put there.
constexpr int kHandedTarget = 9;
// Between the name and its owner in every cgroup made here.
constexpr std::string_view kOwnerMark = "-test-";

std::string own_pid_namespace() {
  struct stat ns {};
  return ::stat("/proc/self/ns/pid", &ns) == 0 ? std::to_string(ns.st_ino) : std::string("0");
}

process::LaunchOptions script_options(unique_fd::UniqueFd in) {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sh");
  options.argv = {"/bin/sh", "-c", kKeeperScript, std::string(kKeeperName)};
  options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  options.in = in ? process::Stdio::file(std::move(in)) : process::Stdio::pipe();
  return options;
}

struct Keeper {
  std::mutex mutex;
  bool tried = false;
  int fd = -1;        // this process's end of the keeper's input; -1 when there is none
  std::string owner;  // "<pid namespace>-<pid>" of the keeper, or of this process without one
  std::set<fs::path> swept;
};

Keeper& keeper_state() {
  static auto* keeper = new Keeper;  // used until the very end, by static destructors too
  return *keeper;
}

// A handed keeper is taken at load, before this copy starts anything that could inherit it: a
// program that held it would keep the keeper waiting.
bool adopt_handed() {
  const char* handed = std::getenv(kHandedVariable);
  if (handed == nullptr)
    return false;
  std::istringstream words{std::string(handed)};
  // Not passed on: the descriptor is not, and a program the copy starts may hold another there.
  ::unsetenv(kHandedVariable);
  int fd = -1;
  std::string owner;
  struct stat socket {};
  if (!(words >> fd >> owner) || fd != kHandedTarget || ::fstat(fd, &socket) != 0 ||
      !S_ISSOCK(socket.st_mode) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    return false;
  auto& keeper = keeper_state();
  keeper.tried = true;
  keeper.fd = fd;
  keeper.owner = owner;
  return true;
}
[[maybe_unused]] const bool adopted = adopt_handed();

// With the keeper's lock held: starts it at the first cgroup.
void start_keeper(Keeper& keeper) {
  if (keeper.tried)
    return;
  keeper.tried = true;
  keeper.owner = own_pid_namespace() + "-" + std::to_string(::getpid());
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return;
  unique_fd::UniqueFd ours(ends[0]);
  auto started = process::Child::spawn(script_options(unique_fd::UniqueFd(ends[1])));
  if (!started)
    return;
  // Let go on purpose: it must outlive this process, in a group of its own, which a signal to
  // the test's group does not reach.
  const pid_t pid = started->release();
  (void)::shutdown(ours.get(), SHUT_RD);
  keeper.owner = own_pid_namespace() + "-" + std::to_string(pid);
  keeper.fd = ours.release();
}

std::string keeper_owner() {
  auto& keeper = keeper_state();
  const std::lock_guard lock(keeper.mutex);
  start_keeper(keeper);
  return keeper.owner;
}

void keep(std::string_view kind, const fs::path& path) {
  auto& keeper = keeper_state();
  const std::lock_guard lock(keeper.mutex);
  start_keeper(keeper);
  if (keeper.fd < 0)
    return;
  const std::string line = std::string(kind) + " " + path.string() + "\n";
  // One write, well under the size a stream socket takes at once.
  (void)::send(keeper.fd, line.data(), line.size(), MSG_NOSIGNAL);
}

bool digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is one made here whose keeper, in this pid namespace, is gone.
bool left_by_a_dead_run(std::string_view name, std::string_view pid_namespace) {
  const auto mark = name.rfind(kOwnerMark);
  if (mark == std::string_view::npos)
    return false;
  std::string_view rest = name.substr(mark + kOwnerMark.size());
  const auto first = rest.find('-');
  const auto second = rest.find('-', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos)
    return false;
  const auto ns = rest.substr(0, first);
  const auto id = rest.substr(first + 1, second - first - 1);
  if (!digits(ns) || !digits(id) || ns != pid_namespace || id.size() > 10)
    return false;
  std::int64_t value = 0;
  std::from_chars(id.data(), id.data() + id.size(), value);
  const auto pid = process_table::recorded_id(value);
  if (!pid)
    return false;
  // A live process with that id may be another that took it since: then it stays, for a later
  // run; it is only ever removed once no live process has the id (a killed keeper may stay a
  // zombie as long as nobody reaps it).
  const auto holder = process_table::read(*pid);
  return !holder || !holder->live();
}

// The root of the v1 freezer hierarchy, when the system mounts one.
fs::path freezer_root() {
  std::istringstream mounts(test_support::read_process_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;)
      words.push_back(word);
    const auto dash = std::ranges::find(words, "-");
    if (words.size() < 5 || dash == words.end() || std::distance(dash, words.end()) < 4 ||
        dash[1] != "cgroup" || ("," + dash[3] + ",").find(",freezer,") == std::string::npos)
      continue;
    return words[4];
  }
  return {};
}

// Whether this process may end and remove `entry` of `place`: root may remove any, another user
// only its own, in a folder it may write. The cleaner would spend its whole bound on the rest,
// which the runs of the user that made it remove.
bool may_remove(const fs::path& place, const fs::path& entry) {
  if (::geteuid() == 0)
    return true;
  struct stat made {};
  return ::faccessat(AT_FDCWD, place.c_str(), W_OK, AT_EACCESS) == 0 &&
         ::stat(entry.c_str(), &made) == 0 && made.st_uid == ::geteuid();
}

// Once per directory and process: removes what dead runs left in `directory` and in the
// freezer's root, at once (what is frozen there may be what holds a cgroup in `directory`), by
// the keeper's own script, and waits for it.
void sweep(const fs::path& directory) {
  std::vector<fs::path> places;
  {
    auto& keeper = keeper_state();
    const std::lock_guard lock(keeper.mutex);
    for (const auto& place : {freezer_root(), directory}) {
      if (!place.empty() && keeper.swept.insert(place).second)
        places.push_back(place);
    }
  }
  const std::string pid_namespace = own_pid_namespace();
  std::string list;
  for (const auto& place : places) {
    std::error_code error;
    for (fs::directory_iterator it(place, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_directory(error) ||
          !left_by_a_dead_run(it->path().filename().string(), pid_namespace) ||
          !may_remove(place, it->path()))
        continue;
      list += (fs::exists(it->path() / "freezer.state", error) ? "freezer " : "v2 ") +
              it->path().string() + "\n";
    }
  }
  if (list.empty())
    return;
  auto cleaner = process::Child::spawn(script_options({}));
  if (!cleaner)
    return;
  auto in = cleaner->take_stdin();
  (void)owned_files::write_all(in.get(), list);
  in.reset();
  (void)cleaner->wait(
      async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(60)));
}

// `name` with the keeper's pid namespace and id and a random token: two runs on one machine
// never meet under it, whatever their process ids (in a pid namespace of its own, a run's ids
// are those of every other such run). Only here, so that every cgroup named so is kept.
std::string unique_name(std::string_view name) {
  auto token = random::token(16, random::kLowerHex);
  return std::string(name) + std::string(kOwnerMark) + keeper_owner() + "-" +
         (token ? std::string(token->reveal()) : std::string("x"));
}

}  // namespace

void hand_keeper(process::LaunchOptions& options) {
  auto& keeper = keeper_state();
  const std::lock_guard lock(keeper.mutex);
  start_keeper(keeper);
  if (keeper.fd < 0)
    return;
  unique_fd::UniqueFd copy(::fcntl(keeper.fd, F_DUPFD_CLOEXEC, 0));
  if (!copy)
    return;
  options.steps.push_back(process::ChildStep::place(std::move(copy), kHandedTarget));
  std::erase_if(options.environment, [](const std::string& entry) {
    return entry.starts_with(std::string(kHandedVariable) + "=");
  });
  options.environment.push_back(std::string(kHandedVariable) + "=" + std::to_string(kHandedTarget) +
                                " " + keeper.owner);
}

Box::Box(const std::optional<fs::path>& base, std::string_view name) {
  if (!base)
    return;
  sweep(*base);
  const fs::path path = *base / unique_name(name);
  if (::mkdir(path.c_str(), 0755) != 0)
    return;
  keep("v2", path);
  path_ = path;
}

Box::~Box() {
  if (path_.empty())
    return;
  write(path_ / "cgroup.kill", "1");
  EXPECT_TRUE(test_support::eventually([&] { return empty(path_); }, std::chrono::seconds(20)))
      << "the test's cgroup did not empty";
  std::vector<fs::path> below;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec))
      below.push_back(it->path());
  }
  // The deepest first: a cgroup with another below it cannot be removed.
  std::ranges::sort(below, [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  below.push_back(path_);
  for (const auto& directory : below)
    EXPECT_EQ(::rmdir(directory.c_str()), 0) << directory;
}

Frozen::Frozen(pid_t pid, std::string_view name) {
  const fs::path root = freezer_root();
  if (root.empty())
    return;
  sweep(root);
  const fs::path path = root / unique_name(name);
  if (::mkdir(path.c_str(), 0755) != 0)
    return;
  // Given to the keeper before anything is frozen in it.
  keep("freezer", path);
  path_ = path;
  stuck_ = write(path_ / "cgroup.procs", std::to_string(pid)) &&
           write(path_ / "freezer.state", "FROZEN") &&
           test_support::eventually([&] { return state() == "FROZEN\n"; });
}

Frozen::~Frozen() {
  if (path_.empty())
    return;
  thaw();
  // Its process ends, or leaves for the parent, before the cgroup can go.
  (void)test_support::eventually([&] {
    const std::string procs = test_support::read_process_file(path_ / "cgroup.procs");
    if (procs.empty())
      return true;
    std::istringstream lines(procs);
    for (std::string pid; std::getline(lines, pid);)
      (void)write(path_.parent_path() / "cgroup.procs", pid);
    return false;
  });
  EXPECT_EQ(::rmdir(path_.c_str()), 0) << path_;
}

bool Frozen::thaw() {
  stuck_ = false;
  return !path_.empty() && write(path_ / "freezer.state", "THAWED") &&
         test_support::eventually([&] { return state() == "THAWED\n"; });
}

std::string Frozen::state() const {
  return test_support::read_process_file(path_ / "freezer.state");
}

bool write(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  return ::close(fd) == 0 && written;
}

bool empty(const fs::path& path) {
  return test_support::read_process_file(path / "cgroup.events").starts_with("populated 0\n");
}

}  // namespace caldermoss::cgroup_box
