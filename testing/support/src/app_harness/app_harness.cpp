#include "app_harness/app_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include "cgroup_box/cgroup_box.hpp"
#include "parent_death/parent_death.hpp"
#include "process_table/process_table.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "test_support/namespace_turn.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"

namespace caldermoss::app_harness {

using nlohmann::json;

namespace {

// How a row's quit time begins, on its way out of a run in a pid namespace.
constexpr std::string_view kQuitTook = "the quit took ";

// "<read end> <write end>": a pipe whose write end unshare holds, for the run inside the pid
// namespace to see it end (its first process reads its parent as none). At these descriptors.
constexpr const char* kParentTieVariable = "CALDERMOSS_TEST_PARENT_TIE";
constexpr int kParentTieRead = 10;
constexpr int kParentTieWrite = 11;

// Taken at load, before the run inside starts anything: its own copy of the write end is closed,
// so that unshare is the only holder left.
bool adopt_parent_tie() {
  const char* handed = std::getenv(kParentTieVariable);
  if (handed == nullptr)
    return false;
  const bool ours = std::string_view(handed) ==
                    std::to_string(kParentTieRead) + " " + std::to_string(kParentTieWrite);
  ::unsetenv(kParentTieVariable);
  if (!ours)
    return false;
  ::close(kParentTieWrite);
  parent_death::tie_to_parent(unique_fd::UniqueFd(kParentTieRead));
  return true;
}
[[maybe_unused]] const bool tied = adopt_parent_tie();

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

std::vector<json> log_entries(const std::filesystem::path& log, const char* member) {
  std::vector<json> out;
  for (auto& entry : test_support::read_json_lines(log)) {
    if (entry.is_object() && entry.contains(member))
      out.push_back(std::move(entry));
  }
  return out;
}

// The message with which the run inside skipped `name`, as GoogleTest prints it between the
// "Skipped" line and the row's "[  SKIPPED ]" line; nothing when the row did not skip.
std::optional<std::string> inner_skip(const std::string& output, const std::string& name) {
  const auto end = output.find("[  SKIPPED ] " + name + " (");
  if (end == std::string::npos)
    return std::nullopt;
  constexpr std::string_view kSkipped = ": Skipped\n";
  const auto begin = output.rfind(kSkipped, end);
  const auto run = output.rfind("[ RUN      ] " + name, end);
  if (begin == std::string::npos || run == std::string::npos || begin < run)
    return "the run inside skipped";
  std::string message = output.substr(begin + kSkipped.size(), end - begin - kSkipped.size());
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  return message.empty() ? "the run inside skipped" : message;
}

}  // namespace

std::filesystem::path app_binary() {
  return std::filesystem::path(CALDERMOSS_BIN_DIR) / "app";
}
std::filesystem::path agent_service_binary() {
  return std::filesystem::path(CALDERMOSS_BIN_DIR) / "caldermoss-sidecar";
}

Sandbox::Sandbox() {
  for (const char* dir : {"home", "data", "config", "cache", "state", "runtime"})
    std::filesystem::create_directories(root() / dir);
  std::filesystem::permissions(root() / "runtime", std::filesystem::perms::owner_all);
}

Sandbox::~Sandbox() {
  if (root().empty())
    return;
  const auto socket = instance_socket();
  if (socket.empty() || !std::filesystem::is_socket(std::filesystem::symlink_status(socket)))
    return;
  const auto [inside, end] = std::ranges::mismatch(root(), socket);
  if (inside == root().end())
    return;
  std::error_code ignored;
  std::filesystem::remove(socket, ignored);
}

std::filesystem::path Sandbox::data_dir() const {
  return root() / "data" / "com.tallowbrink.caldermoss.forvale";
}

std::filesystem::path Sandbox::instance_socket() const {
  // Only a claim the app could have written: a row may put a FIFO or a link in its place.
  const auto claim = data_dir() / ".instance";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(claim, ec)))
    return {};
  const auto record = json::parse(test_support::read_file(claim), nullptr, false);
  if (!record.is_object() || !record.contains("socket") || !record["socket"].is_string())
    return {};
  return record["socket"].get<std::string>();
}

std::vector<std::string> Sandbox::env(bool with_bridge,
                                      const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      "HOME=" + (root() / "home").string(),
      "XDG_DATA_HOME=" + (root() / "data").string(),
      "XDG_CONFIG_HOME=" + (root() / "config").string(),
      "XDG_CACHE_HOME=" + (root() / "cache").string(),
      "XDG_STATE_HOME=" + (root() / "state").string(),
      "XDG_RUNTIME_DIR=" + (root() / "runtime").string(),
      "PATH=/usr/bin:/bin",
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  // The string functions a memory test chose, in the app it scans.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"))
    env.push_back(std::string("GLIBC_TUNABLES=") + tunables);
  if (with_bridge)
    env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + socket().string());
  env.push_back("DEV_SIDECAR_LOG=" + agent_log().string());
  // The first launch waits for the start-up setup, however busy the machine: otherwise it may come
  // up without the runtime and be replaced on it, under a generation the test did not expect.
  constexpr std::string_view kSetupWait = "CALDERMOSS_TEST_INITIAL_SETUP_WAIT_MS=";
  if (std::none_of(extra.begin(), extra.end(),
                   [&](const std::string& e) { return e.starts_with(kSetupWait); }))
    env.push_back(std::string(kSetupWait) + "30000");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<json> Sandbox::requests() const {
  auto out = log_entries(agent_log(), "method");
  // Every launch gets the imported-command jobs' ready request; it is no test's subject.
  std::erase_if(out, [](const json& entry) {
    return entry.value("path", "") == "/project-imports/process/native/ready";
  });
  // So does the Docker preview jobs' ready request.
  std::erase_if(out, [](const json& entry) {
    return entry.value("path", "") == "/project-previews/docker/native/ready";
  });
  return out;
}

std::vector<std::string> Sandbox::stdin_lines() const {
  std::vector<std::string> lines;
  for (const auto& entry : log_entries(agent_log(), "stdin"))
    lines.push_back(entry["stdin"]);
  return lines;
}

AppUser::AppUser(uid_t id, const std::optional<std::filesystem::path>& base) : id_(id) {
  if (!base)
    return;
  box_ = std::make_unique<cgroup_box::Box>(base, "app-user");
  delegated_ = box_->made();
  for (const char* name : {"", "cgroup.procs", "cgroup.subtree_control", "cgroup.threads"})
    delegated_ = delegated_ && ::chown((box_->path() / name).c_str(), id_, id_) == 0;
}

AppUser::~AppUser() = default;

std::optional<std::filesystem::path> AppUser::cgroup_of(pid_t pid) const {
  if (!delegated_)
    return std::nullopt;
  // The user's cgroup's name is this run's own, so it names one place in the hierarchy.
  const std::string own = "/" + box_->path().filename().string();
  std::istringstream lines(
      test_support::read_process_file("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("0::"))
      continue;
    const auto at = line.find(own + "/");
    if (line.ends_with(own))
      return std::filesystem::path();
    if (at == std::string::npos)
      return std::nullopt;
    return std::filesystem::path(line.substr(at + own.size() + 1));
  }
  return std::nullopt;
}

bool AppUser::give(const std::filesystem::path& root) const {
  if (!test_support::reachable_by_every_user(root.parent_path()))
    return false;
  if (::lchown(root.c_str(), id_, id_) != 0)
    return false;
  // A running app makes and removes files below `root` while this walks it: an entry gone in
  // between is no failure, and a walk that lost its place starts again.
  for (int walk = 0; walk < 20; ++walk) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
      if (::lchown(it->path().c_str(), id_, id_) != 0 && errno != ENOENT)
        return false;
    }
    if (!error)
      return true;
    if (error != std::errc::no_such_file_or_directory)
      return false;
  }
  return false;
}

std::expected<std::vector<std::string>, process::ProcessError> AppUser::become(
    process::LaunchOptions& options, std::string_view signal) const {
  const std::string id = std::to_string(id_);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                   "--clear-groups"};
  // After the change of user, which would clear it.
  const auto ending = test_support::parent_death_arguments(signal);
  argv.insert(argv.end(), ending.begin(), ending.end());
  argv.push_back("--");
  if (box_ && box_->made()) {
    // Joined by the child while it is still root: the user's own programs run only inside.
    options.cgroup.reset(
        ::open(box_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!options.cgroup || !delegated_)
      return std::unexpected(process::ProcessError{"the user's cgroup cannot be entered"});
  }
  return argv;
}

std::expected<process::Child, process::ProcessError> AppUser::spawn(
    process::LaunchOptions options) const {
  const auto* program = std::get_if<std::filesystem::path>(&options.executable);
  if (program == nullptr)
    return std::unexpected(process::ProcessError{"a program for the user is named by its path"});
  auto argv = become(options, "TERM");
  if (!argv)
    return std::unexpected(argv.error());
  argv->front() = "setpriv";
  argv->push_back(program->string());
  argv->insert(argv->end(), std::next(options.argv.begin()), options.argv.end());
  options.executable = std::filesystem::path("/usr/bin/setpriv");
  options.argv = std::move(*argv);
  return process::Child::spawn(std::move(options));
}

bool AppUser::succeeds(const std::string& command) const {
  process::LaunchOptions options;
  options.executable = std::filesystem::path("/bin/sh");
  options.argv = {"sh", "-c", command};
  auto run = spawn(std::move(options));
  if (!run)
    return false;
  const auto status = run->wait(
      async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(30)));
  return status && status->success();
}

// The raw call: the C library's would change every thread. Each change clears the thread's
// parent-death signal, by which the run inside a pid namespace of its own ends with its parent:
// it is set again.
ActingAs::ActingAs(uid_t user) {
  const parent_death::ParentDeath ending;
  EXPECT_EQ(::syscall(SYS_setresuid, -1, user, -1), 0);
  ending.again();
}
ActingAs::ActingAs(uid_t user, AlsoReal) : real_(true) {
  const parent_death::ParentDeath ending;
  // The saved user stays root's, which lets the thread back.
  EXPECT_EQ(::syscall(SYS_setresuid, user, user, -1), 0);
  ending.again();
}
ActingAs::~ActingAs() {
  const parent_death::ParentDeath ending;
  EXPECT_EQ(::syscall(SYS_setresuid, real_ ? 0 : -1, 0, -1), 0);
  ending.again();
}

namespace {

// The app with `args` and only `env`, its standard input a pipe.
process::LaunchOptions app_launch(std::vector<std::string> args,
                                  const std::vector<std::string>& env) {
  process::LaunchOptions options;
  options.executable = app_binary();
  options.argv.push_back(app_binary().string());
  options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  options.environment = env;
  options.in = process::Stdio::pipe();
  return options;
}

// Started as `user`, its standard error a pipe the test reads.
test_support::PipedChild piped_as(const AppUser& user, process::LaunchOptions options) {
  options.err = process::Stdio::pipe();
  auto child = user.spawn(std::move(options));
  if (!child)
    throw std::runtime_error("the app could not be started as the user: " + child.error().message);
  auto input = child->take_stdin();
  auto read_end = child->take_stderr();
  return test_support::PipedChild{std::move(*child), std::move(input), std::move(read_end)};
}

}  // namespace

Child::Child(std::vector<std::string> args, const std::vector<std::string>& env)
    : child_(test_support::spawn_piped(app_binary(), std::move(args), env, 2)) {}

Child::Child(std::vector<std::string> args, const std::vector<std::string>& env, SharedOutput)
    : child_([&] {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0)
          throw std::runtime_error("no pipe for the app's output");
        unique_fd::UniqueFd read_end(ends[0]);
        unique_fd::UniqueFd write_end(ends[1]);
        unique_fd::UniqueFd second(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 0));
        if (!second)
          throw std::runtime_error("no second descriptor for the app's output");
        process::LaunchOptions options = app_launch(std::move(args), env);
        options.out = process::Stdio::file(std::move(second));
        options.err = process::Stdio::file(std::move(write_end));
        test_support::end_with_this_process(options, "TERM");
        auto child = process::Child::spawn(std::move(options));
        if (!child)
          throw std::runtime_error("it could not be started: " + child.error().message);
        auto input = child->take_stdin();
        return test_support::PipedChild{std::move(*child), std::move(input), std::move(read_end)};
      }()) {}

Child::Child(const std::filesystem::path& program, std::vector<std::string> args,
             const std::vector<std::string>& env)
    : child_(test_support::spawn_piped(program, std::move(args), env, 2)) {}

Child::Child(const AppUser& user, std::vector<std::string> args,
             const std::vector<std::string>& env)
    : child_(piped_as(user, app_launch(std::move(args), env))) {}

Child::Child(const AppUser& user, std::vector<std::string> args,
             const std::vector<std::string>& env, std::uint64_t process_limit)
    : child_([&] {
        process::LaunchOptions options = app_launch(std::move(args), env);
        // Set once the user is the user's own, so that its start already counts against it.
        test_support::under_process_limit(options, process_limit);
        return piped_as(user, std::move(options));
      }()) {}

namespace {

// The arguments that have `options`' program start the next one as `user`, tied to it again.
void become(process::LaunchOptions& options, const AppUser& user) {
  auto argv = user.become(options, "KILL");
  if (!argv)
    throw std::runtime_error("the app could not be started as the user: " + argv.error().message);
  options.argv.insert(options.argv.end(), argv->begin(), argv->end());
}

// `options` ending with `program` and `args`, given `env` and the test's pipes, tied to this
// process by KILL: the spawn (which `spawn` makes) read through those pipes.
test_support::PipedChild piped(
    process::LaunchOptions options, const std::filesystem::path& program,
    std::vector<std::string> args, const std::vector<std::string>& env,
    const std::function<
        std::expected<process::Child, process::ProcessError>(process::LaunchOptions)>& spawn) {
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  options.environment = env;
  options.in = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  test_support::end_with_this_process(options, "KILL");
  auto child = spawn(std::move(options));
  if (!child)
    throw std::runtime_error("it could not be started: " + child.error().message);
  auto input = child->take_stdin();
  auto read_end = child->take_stderr();
  return test_support::PipedChild{std::move(*child), std::move(input), std::move(read_end)};
}

test_support::PipedChild sandboxed(const InPidNamespace& how, const std::filesystem::path& program,
                                   std::vector<std::string> args,
                                   const std::vector<std::string>& env) {
  process::LaunchOptions options;
  options.executable = std::filesystem::path("/usr/bin/unshare");
  options.argv = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  if (how.boot_clock_ahead.count() != 0)
    options.argv.insert(options.argv.end(),
                        {"--time", "--boottime", std::to_string(how.boot_clock_ahead.count())});
  // The namespace's first process becomes the user, and is tied to unshare again.
  if (how.user)
    become(options, *how.user);
  if (how.under_init)
    options.argv.insert(options.argv.end(), {"/bin/sh", "-c",
                                             how.init_stays ? "\"$0\" \"$@\"; exec /bin/sleep 600"
                                                            : "\"$0\" \"$@\"; exit $?"});
  return piped(std::move(options), program, std::move(args), env, [](auto ready) {
    auto turn = test_support::NamespaceTurn::take();
    auto child = process::Child::spawn(std::move(ready));
    if (child)
      turn.pass_once_forked(child->pid());
    return child;
  });
}

test_support::PipedChild on_another_clock(const OnAnotherClock& how, std::vector<std::string> args,
                                          const std::vector<std::string>& env) {
  process::LaunchOptions options;
  options.executable = std::filesystem::path("/usr/bin/unshare");
  // unshare enters the namespace it made and runs the next program in its own process.
  options.argv = {"unshare", "--time", "--boottime", std::to_string(how.ahead.count())};
  if (how.user)
    become(options, *how.user);
  return piped(std::move(options), app_binary(), std::move(args), env,
               [](auto ready) { return process::Child::spawn(std::move(ready)); });
}

}  // namespace

Child::Child(OnAnotherClock how, std::vector<std::string> args, const std::vector<std::string>& env)
    : child_(on_another_clock(how, std::move(args), env)) {}

Child::Child(InPidNamespace how, std::vector<std::string> args, const std::vector<std::string>& env)
    : child_(sandboxed(how, app_binary(), std::move(args), env)) {}

Child::Child(InPidNamespace how, const std::filesystem::path& program,
             std::vector<std::string> args, const std::vector<std::string>& env)
    : child_(sandboxed(how, program, std::move(args), env)) {}

// Dropping child_ kills and reaps a child still running.
Child::~Child() = default;

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_)
    return status_;
  auto ended =
      child_.process.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), timeout));
  if (ended)
    status_ = ended->code ? *ended->code : 128 + ended->signal.value_or(0);
  return status_;
}

void Child::terminate() {
  ::kill(child_.process.pid(), SIGTERM);
}

namespace {

// What `fd` gives until it closes or has nothing for `until` (now: only what is there already).
std::string read_until(int fd, std::optional<Clock::time_point> until) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, until ? remaining_ms(*until) : 0) <= 0)
      break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string Child::stderr_text() {
  if (!child_.output)
    return {};
  return read_until(child_.output.get(), Clock::now() + std::chrono::seconds(5));
}

std::string Child::stderr_so_far() {
  if (!child_.output)
    return {};
  return read_until(child_.output.get(), std::nullopt);
}

namespace {

// Whether the process that listens on `fd`'s peer is `ancestor` or runs below it.
bool listener_below(int fd, pid_t ancestor) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return false;
  pid_t at = peer.pid;
  // Each step goes to an older process, so the walk ends at the first process at the latest.
  while (at > 1) {
    if (at == ancestor)
      return true;
    const auto stat = process_table::read(at);
    if (!stat)
      return false;
    at = stat->parent;
  }
  return false;
}

}  // namespace

std::optional<Bridge> Bridge::connect(const std::filesystem::path& path, Child& child,
                                      std::optional<uid_t> as) {
  return connect(path, child, as, false);
}

std::optional<Bridge> Bridge::connect_to_its_own(const std::filesystem::path& path, Child& child,
                                                 std::optional<uid_t> as) {
  return connect(path, child, as, true);
}

std::optional<Bridge> Bridge::connect(const std::filesystem::path& path, Child& child,
                                      std::optional<uid_t> as, bool its_own) {
  if (as) {
    // The peer's credentials are taken at the connect.
    const ActingAs acting(*as);
    return connect(path, child, std::nullopt, its_own);
  }
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    if (child.wait(std::chrono::milliseconds(0)))
      return std::nullopt;  // it ended instead
    // Without blocking: a listener that never accepts fills its queue with the tries left there.
    unique_fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        (!its_own || listener_below(fd.get(), child.pid())) &&
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) == 0)
      return Bridge(std::move(fd));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

json Bridge::request(json line) {
  line["id"] = ++next_id_;
  return send_and_wait(line.dump() + "\n");
}

json Bridge::call_in_order(std::string_view cmd, const nlohmann::ordered_json& args) {
  return send_and_wait("{\"id\":" + std::to_string(++next_id_) + ",\"cmd\":" + json(cmd).dump() +
                       ",\"args\":" + args.dump() + "}\n");
}

json Bridge::send_and_wait(const std::string& text) {
  EXPECT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
  const auto deadline = Clock::now() + kAnswerTimeout;
  std::size_t seen = lines_.size();
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      json answer = json::parse(lines_[seen], nullptr, false);
      if (answer.is_object() && answer.contains("id") && answer["id"] == next_id_) {
        last_answer_ = lines_[seen];
        return answer;
      }
    }
    if (Clock::now() >= deadline || !read_lines(std::chrono::milliseconds(200)))
      break;
  }
  ADD_FAILURE() << "no answer to " << text;
  return json();
}

json Bridge::call(std::string_view cmd, json args) {
  return request({{"cmd", cmd}, {"args", std::move(args)}});
}

std::string Bridge::call_line(std::string_view cmd, json args) {
  call(cmd, std::move(args));
  return last_answer_;
}

std::optional<json> Bridge::wait_event(std::string_view name,
                                       const std::function<bool(const json&)>& match) {
  const auto deadline = Clock::now() + kAnswerTimeout;
  for (;;) {
    for (const auto& e : events_) {
      if (e["event"] == name && match(e["payload"]))
        return e["payload"];
    }
    if (Clock::now() >= deadline || !read_lines(std::chrono::milliseconds(200)))
      break;
  }
  std::string seen;
  for (const auto& e : events_)
    seen += e.dump() + "\n";
  ADD_FAILURE() << "no matching " << name << "; events so far:\n" << seen;
  return std::nullopt;
}

bool Bridge::wait_event_line(std::string_view line) {
  const auto deadline = Clock::now() + kAnswerTimeout;
  for (;;) {
    if (std::find(lines_.begin(), lines_.end(), line) != lines_.end())
      return true;
    if (Clock::now() >= deadline || !read_lines(std::chrono::milliseconds(200)))
      break;
  }
  std::string seen;
  for (const auto& l : lines_)
    seen += l + "\n";
  ADD_FAILURE() << "no line " << line << "; lines so far:\n" << seen;
  return false;
}

void Bridge::send_call(std::string_view cmd, json args) {
  json line = {{"id", ++next_id_}, {"cmd", cmd}, {"args", std::move(args)}};
  const std::string text = line.dump() + "\n";
  EXPECT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

std::map<int, json> Bridge::wait_answers() {
  std::map<int, json> answers;
  const auto deadline = Clock::now() + kAnswerTimeout;
  for (std::size_t seen = 0;;) {
    for (; seen < lines_.size(); ++seen) {
      json line = json::parse(lines_[seen], nullptr, false);
      if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
        const int id = line["id"].get<int>();
        answers[id] = std::move(line);
      }
    }
    if (answers.size() >= static_cast<std::size_t>(next_id_) || Clock::now() >= deadline ||
        !read_lines(std::chrono::milliseconds(200)))
      break;
  }
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(next_id_)) << "answers missing";
  return answers;
}

bool Bridge::read_lines(std::chrono::milliseconds wait) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  for (auto newline = buffer_.find('\n'); newline != std::string::npos;
       newline = buffer_.find('\n')) {
    lines_.push_back(buffer_.substr(0, newline));
    json line = json::parse(lines_.back(), nullptr, false);
    buffer_.erase(0, newline + 1);
    if (line.is_object() && line.contains("event"))
      events_.push_back(std::move(line));
  }
  return true;
}

void stop_cleanly(Child& child) {
  child.terminate();
  auto status = child.wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the app did not exit";
  EXPECT_EQ(*status, 0) << child.stderr_text();
}

SignalledQuit quit_by_signal(Child& child, bool storm, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto until = start + limit;
  // The app is unreaped until the wait below reaps it, so its id stays its own.
  ::kill(child.pid(), storm ? SIGINT : SIGTERM);
  SignalledQuit quit;
  while (!quit.status && Clock::now() < until) {
    quit.status = child.wait(std::chrono::milliseconds(10));
    if (!quit.status && storm)
      ::kill(child.pid(), SIGINT);
  }
  quit.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return quit;
}

void say_how_long(const SignalledQuit& quit) {
  std::cerr << kQuitTook << quit.took.count() << " ms\n";
}

std::vector<pid_t> agent_services_of(pid_t parent) {
  return processes_of(parent, agent_service_binary());
}

namespace {

// The running children of `parent` (zombies do not count) for which `chosen` holds.
std::vector<pid_t> children_where(pid_t parent,
                                  const std::function<bool(const std::filesystem::path&)>& chosen) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
    // Read with plain calls: a process that exits mid-read fails the read with ESRCH, which the
    // stream library would throw.
    const unique_fd::UniqueFd fd(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
      continue;
    char buffer[1024];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0)
      continue;
    const std::string stat(buffer, static_cast<std::size_t>(n));
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent || state == 'Z')
      continue;
    if (chosen(entry.path()))
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace

std::vector<pid_t> processes_of(pid_t parent, const std::filesystem::path& binary) {
  return children_where(parent, [&](const std::filesystem::path& proc) {
    std::error_code link_ec;
    const auto program = std::filesystem::read_symlink(proc / "exe", link_ec);
    if (!link_ec)
      return program == binary;
    // The app hides its program from its user's other processes, but not its arguments: a child
    // of ours that the app started names it first.
    if (link_ec != std::errc::permission_denied)
      return false;
    const std::string args = test_support::read_process_file(proc / "cmdline");
    return args.substr(0, args.find('\0')) == binary.string();
  });
}

std::vector<pid_t> helpers_of(pid_t parent, std::string_view flag) {
  return children_where(parent, [&](const std::filesystem::path& proc) {
    const std::string args = test_support::read_process_file(proc / "cmdline");
    const auto first = args.find('\0');
    return first != std::string::npos &&
           std::string_view(args).substr(first + 1).starts_with(std::string(flag) + '\0');
  });
}

json Bridge::wait_healthy(std::uint64_t after) {
  const auto counts = [&](const json& health) {
    return health.is_object() && health.value("status", "") == "healthy" &&
           health["generation"].is_number_unsigned() &&
           health["generation"].get<std::uint64_t>() > after;
  };
  const int asked = ++next_id_;
  const std::string text =
      json{{"id", asked}, {"cmd", "get_sidecar_health"}, {"args", json::object()}}.dump() + "\n";
  EXPECT_EQ(::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
  json last;
  const auto deadline = Clock::now() + kStartTimeout;
  for (std::size_t seen = lines_.size();;) {
    for (; seen < lines_.size(); ++seen) {
      json line = json::parse(lines_[seen], nullptr, false);
      if (!line.is_object())
        continue;
      if (line.contains("id") && line["id"] == asked) {
        if (line["ok"] != true) {
          ADD_FAILURE() << lines_[seen];
          return json();
        }
        last = line["result"];
        if (counts(last))
          return last;
      } else if (line.value("event", "") == "caldermoss://sidecar-status" &&
                 counts(line["payload"])) {
        // The whole snapshot, for what the test reads next; it is the same launch unless it
        // ended in between, which the test then sees.
        json answer = call("get_sidecar_health");
        return answer["ok"] == true ? answer["result"] : answer;
      }
    }
    if (Clock::now() >= deadline || !read_lines(std::chrono::milliseconds(200)))
      break;
  }
  ADD_FAILURE() << "not healthy under a generation above " << after << "; last answer "
                << last.dump();
  return last;
}

json wait_healthy(Bridge& bridge, std::uint64_t after) {
  return bridge.wait_healthy(after);
}

bool wait_runtime_ready(Bridge& bridge) {
  json setup;
  if (test_support::eventually([&] {
        setup = bridge.call("get_runtime_setup_status")["result"];
        return setup["status"] == "ready";
      }))
    return true;
  ADD_FAILURE() << "the runtime is not ready: " << setup.dump();
  return false;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temporary = path.string() + ".new";
  std::ofstream(temporary, std::ios::binary) << text;
  std::filesystem::rename(temporary, path);
}

std::filesystem::path install_recording_opener(const Sandbox& box) {
  const std::filesystem::path bin = box.root() / "bin";
  const std::filesystem::path log = box.root() / "opened.log";
  std::filesystem::create_directories(bin);
  test_support::write_file(bin / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  return log;
}

void put_sandbox_bin_first(const Sandbox& box, std::vector<std::string>& env) {
  for (auto& entry : env) {
    if (entry.starts_with("PATH="))
      entry = "PATH=" + (box.root() / "bin").string() + ":/usr/bin:/bin";
  }
}

std::string base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=')
      break;
    const auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos)
      continue;
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFFu));
    }
  }
  return out;
}

std::vector<std::string> member_order(const std::string& line, const char* pointer) {
  auto value = nlohmann::ordered_json::parse(line, nullptr, false);
  std::vector<std::string> names;
  if (value.is_discarded())
    return names;
  for (const auto& item : value.at(nlohmann::ordered_json::json_pointer(pointer)).items())
    names.push_back(item.key());
  return names;
}

bool signal_in(pid_t pid, std::string_view field, int signal) {
  const std::string status =
      test_support::read_process_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(std::string(field) + ":\t");
  if (at == std::string::npos)
    return false;
  const std::uint64_t bits =
      std::strtoull(status.substr(at + field.size() + 2, 16).c_str(), nullptr, 16);
  return (bits >> (signal - 1)) & 1u;
}

bool runs_hidden(pid_t pid, const std::filesystem::path& program) {
  const auto exe = std::filesystem::path("/proc") / std::to_string(pid) / "exe";
  std::error_code error;
  struct stat st {};
  return std::filesystem::read_symlink(exe, error) == program && ::lstat(exe.c_str(), &st) == 0 &&
         st.st_uid == 0;
}

std::string cores_go_elsewhere() {
  std::string pattern = test_support::read_file("/proc/sys/kernel/core_pattern");
  if (pattern.ends_with('\n'))
    pattern.pop_back();
  if (pattern.starts_with('|') || pattern.find('/') != std::string::npos)
    return "core files go to " + pattern + " here, not to the folder of the process";
  return "";
}

bool turn_core_files_on() {
  // Without the right to raise the hard limit, as far as it goes.
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &limit) != 0 && ::getrlimit(RLIMIT_CORE, &limit) == 0)
    limit.rlim_cur = limit.rlim_max;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options = sanitizer ? std::string(sanitizer) + ":" : std::string();
  return ::setrlimit(RLIMIT_CORE, &limit) == 0 &&
         ::setenv("ASAN_OPTIONS", (options + "disable_coredump=0").c_str(), 1) == 0;
}

std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root,
                                                 std::string_view needle) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) &&
        test_support::read_file(it->path()).find(needle) != std::string::npos) {
      found.push_back(it->path());
    }
  }
  return found;
}

Alone run_alone_in_pid_namespace(std::chrono::seconds limit) {
  constexpr std::string_view kInside = "CALDERMOSS_TEST_ALONE_IN_PID_NAMESPACE";
  if (::getpid() == 1 && std::getenv(std::string(kInside).c_str()) != nullptr)
    return {true, {}};
  const std::filesystem::path unshare = "/usr/bin/unshare";
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !std::filesystem::exists(unshare))
    return {false, "no unshare to make a pid namespace with"};
  // Tried as unshare makes it: a container's root may be refused as an ordinary user is.
  if (auto lacking = test_support::lacks_own_pid_namespace(); !lacking.empty())
    return {false, std::move(lacking)};
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The run inside runs this test alone, whatever shard this one is.
  std::vector<std::string> env;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry = *variable;
    if (!entry.starts_with("GTEST_SHARD_") && !entry.starts_with("GTEST_TOTAL_SHARDS="))
      env.emplace_back(entry);
  }
  env.push_back(std::string(kInside) + "=1");
  test_support::TempDir out_dir;
  const auto out_path = out_dir.path() / "output";
  unique_fd::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  unique_fd::UniqueFd err(out ? ::fcntl(out.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!out || !err) {
    ADD_FAILURE() << "no file for the output of the run inside";
    return {};
  }
  process::LaunchOptions options;
  options.executable = unshare;
  options.argv = {"unshare",
                  "--pid",
                  "--fork",
                  "--mount-proc",
                  "--kill-child",
                  self.string(),
                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  options.environment = std::move(env);
  options.out = process::Stdio::file(std::move(out));
  options.err = process::Stdio::file(std::move(err));
  // The run inside, and the job cgroups its apps make below their own, in a cgroup of this
  // test's: once the namespace is gone no later run can tell whose they were.
  const cgroup_box::Box cgroup(job_cgroup::own_base(), "alone");
  if (cgroup.made())
    options.cgroup.reset(::open(cgroup.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // What the run inside freezes or makes is undone by this run's keeper, which outlives it.
  cgroup_box::hand_keeper(options);
  // Killed with this process, unshare kills the namespace's first process, and with it
  // everything inside.
  test_support::end_with_this_process(options, "KILL");
  // Also once the run inside changed its user, which clears the signal unshare set: it sets it
  // again, and sees by this tie whether unshare ended meanwhile.
  int tie[2];
  if (::pipe2(tie, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe to tie the run inside to unshare";
    return {};
  }
  options.steps.push_back(process::ChildStep::place(unique_fd::UniqueFd(tie[0]), kParentTieRead));
  options.steps.push_back(process::ChildStep::place(unique_fd::UniqueFd(tie[1]), kParentTieWrite));
  options.environment.push_back(std::string(kParentTieVariable) + "=" +
                                std::to_string(kParentTieRead) + " " +
                                std::to_string(kParentTieWrite));
  auto turn = test_support::NamespaceTurn::take();
  auto child = process::Child::spawn(std::move(options));
  if (!child) {
    ADD_FAILURE() << "unshare did not start: " << child.error().message;
    return {};
  }
  turn.pass_once_forked(child->pid());
  // Killing its group ends the namespace's first process, and with it everything inside.
  auto status = child->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), limit));
  if (!status) {
    (void)child->kill();
    ADD_FAILURE() << "the run inside did not end within " << limit.count() << " s\n"
                  << test_support::read_file(out_path);
    return {};
  }
  const std::string output = test_support::read_file(out_path);
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // What the run inside lacked, this run lacks as well.
  if (status->code == 0) {
    if (auto skipped = inner_skip(output, name))
      return {false, std::move(*skipped)};
  }
  if (status->code != 0)
    ADD_FAILURE() << "the run inside failed (" << status->code.value_or(-1) << ", signal "
                  << status->signal.value_or(0) << "):\n"
                  << output;
  // A filter that selects nothing also exits 0.
  else if (output.find("[       OK ] " + name) == std::string::npos)
    ADD_FAILURE() << "the run inside did not run the test:\n" << output;
  // The times a row measured reach the test's own output.
  for (std::size_t at = output.find(kQuitTook); at != std::string::npos;
       at = output.find(kQuitTook, at + 1))
    std::cerr << output.substr(at, output.find('\n', at) - at) << "\n";
  return {};
}

std::expected<process::Child, process::ProcessError> this_test_again(
    const std::string& entry, const std::filesystem::path& output) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> env;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view present = *variable;
    if (!present.starts_with("GTEST_"))
      env.emplace_back(present);
  }
  env.push_back(entry);
  process::LaunchOptions options;
  options.executable = self;
  options.argv = {self.string(),
                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  options.environment = std::move(env);
  options.in = process::Stdio::pipe();
  unique_fd::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!out)
    return std::unexpected(process::ProcessError{"no file for the output of the test's copy"});
  unique_fd::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  options.out = process::Stdio::file(std::move(out));
  options.err = process::Stdio::file(std::move(err));
  return process::Child::spawn(std::move(options));
}

bool wait_told(process::Child& copy, const std::filesystem::path& told,
               std::chrono::seconds limit) {
  (void)test_support::eventually(
      [&] {
        const auto reaped = copy.try_reap();
        return std::filesystem::exists(told) || !reaped || reaped->has_value();
      },
      limit);
  return std::filesystem::exists(told);
}

void AgentServiceTest::SetUp() {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void AgentServiceTest::TearDown() {
  for (pid_t pid : agent_services_of(::getpid())) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void BridgedAppTest::start_bridged(const std::vector<std::string>& extra) {
  child_.emplace(std::vector<std::string>{}, box.env(true, extra));
  auto connected = Bridge::connect(box.socket(), *child_);
  ASSERT_TRUE(connected.has_value()) << child_->stderr_text();
  bridge_.emplace(std::move(*connected));
  wait_healthy(*bridge_);
}

void BridgedAppTest::TearDown() {
  if (child_)
    stop_cleanly(*child_);
  AgentServiceTest::TearDown();
}

}  // namespace caldermoss::app_harness
