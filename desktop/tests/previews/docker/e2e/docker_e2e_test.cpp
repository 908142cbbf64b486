// Docker preview jobs through the real `app`, the development agent service and the fake
// `docker`: a requested job runs and reports its end, a withdrawn job is stopped, a job
// interrupted by a killed application is cleaned up by the next start, and a cleanup signals
// nothing that a stored record merely names.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../../../shared/job_cgroup/rewritten_record.hpp"
#include "app_harness/app_harness.hpp"
#include "cgroup_box/cgroup_box.hpp"
#include "fake_docker/fake_docker.hpp"
#include "file_access/private_records.hpp"
#include "full_pipe/full_pipe.hpp"
#include "git_fixture/git_fixture.hpp"
#include "pid_namespace/pid_namespace.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "service_manager/service_manager.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kProject = "7a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kPreview = "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";
constexpr const char* kJob = "3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a";

constexpr const char* kClaim = "/project-previews/docker/native/claim";
constexpr const char* kAppend = "/project-previews/docker/native/append";
constexpr const char* kPoll = "/project-previews/docker/native/poll";
constexpr const char* kComplete = "/project-previews/docker/native/complete";
constexpr const char* kCompleteCleanup = "/project-previews/docker/native/complete-cleanup";

// The owner children that `parent` started: this executable run with the owner flag.
std::vector<pid_t> owner_children_of(pid_t parent) {
  return app_harness::helpers_of(parent, "--forvale-preview-docker-owner");
}

// A group of the test's own whose leader has exited and been reaped while a member runs on: what
// an unrelated group that took a recorded id looks like. The member is held by a pidfd from the
// moment it is surely ours, and killed through it at the end.
class LeaderlessGroup {
 public:
  LeaderlessGroup() {
    process::LaunchOptions options;
    options.executable = std::filesystem::path("/bin/sh");
    options.argv = {"sh", "-c", "/bin/sleep 300 & exit 0"};
    options.environment = {"PATH=/usr/bin:/bin"};
    auto child = process::Child::spawn(std::move(options));
    if (!child)
      return;
    group_ = child->pid();
    if (auto leader = process_table::read(group_))
      start_ = leader->start_time;
    if (!test_support::eventually([&] {
          auto reaped = child->try_reap();
          return reaped && reaped->has_value();
        }))
      return;
    auto members = process_table::live_members(group_);
    if (!members || members->size() != 1)
      return;
    if (auto pidfd = process_table::open_pidfd(members->front().pid)) {
      const auto again = process_table::read(members->front().pid);
      if (again && again->group == group_)
        member_ = std::move(*pidfd);
    }
  }
  ~LeaderlessGroup() {
    if (member_)
      (void)process_table::send_signal(member_, SIGKILL);
  }

  bool ready() const { return static_cast<bool>(member_); }
  pid_t group() const { return group_; }
  std::uint64_t leader_start() const { return start_; }
  // The member has not been signalled to its end: a pidfd's poll reads ready once it exits.
  bool member_runs() const {
    pollfd wait{member_.get(), POLLIN, 0};
    return member_ && ::poll(&wait, 1, 0) == 0;
  }

 private:
  pid_t group_ = -1;
  std::uint64_t start_ = 0;
  unique_fd::UniqueFd member_;
};

// A `sleep` forked from this process with `environment` only, in a group of its own when
// `own_group`: a process of the user's beside the application, in its session.
pid_t bystander(bool own_group) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group)
      ::setpgid(0, 0);
    char path[] = "PATH=/usr/bin:/bin", sleep[] = "sleep", seconds[] = "300";
    char* env[] = {path, nullptr};
    char* argv[] = {sleep, seconds, nullptr};
    ::execve("/bin/sleep", argv, env);
    ::_exit(127);
  }
  return pid;
}

// Every thread of `pid` is stopped by a signal: none of them runs again until it is continued.
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string text = test_support::read_process_file(entry.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T')
      return false;
    any = true;
  }
  return !ec && any;
}

bool is_sleep(pid_t pid) {
  return test_support::read_process_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
}

// " echo $! > file", written whole.
std::string tell(const fs::path& file) {
  return " echo $! >'" + file.string() + ".new' && mv '" + file.string() + ".new' '" +
         file.string() + "'";
}

// The `sleep` whose id a command wrote to `file`, held by a pidfd once it runs without the
// variable `dropped`, with the group it is in then.
struct Dropped {
  unique_fd::UniqueFd pidfd;
  pid_t group = -1;
};
std::optional<Dropped> dropped_mark(const fs::path& file, const std::string& dropped) {
  std::optional<Dropped> found;
  test_support::eventually(
      [&] {
        const std::string text = fs::exists(file) ? test_support::read_file(file) : "";
        if (!text.ends_with('\n'))
          return false;
        const auto pid = static_cast<pid_t>(std::stol(text));
        const std::string environment =
            test_support::read_process_file("/proc/" + std::to_string(pid) + "/environ");
        if (!is_sleep(pid) || environment.find(dropped + "=") != std::string::npos)
          return false;
        auto pidfd = process_table::open_pidfd(pid);
        const auto now = process_table::read(pid);
        if (!pidfd || !now || !process_table::send_signal(*pidfd, 0))
          return false;
        found = Dropped{std::move(*pidfd), now->group};
        return true;
      },
      30s);
  return found;
}

class DockerPreviewApp : public AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    fs::create_directories(jobs());
  }

  // A checkout of one commit where the job directory's checks expect it.
  json workspace() {
    const fs::path checkout = box.data_dir() / "project-previews" / "preview-1";
    fs::create_directories(checkout.parent_path());
    ::chmod(checkout.parent_path().c_str(), 0700);
    git_fixture::make_repository(checkout, {{"index.html", "<p>hello</p>\n"}});
    const fs::path canonical = fs::canonical(checkout);
    struct stat st {};
    EXPECT_EQ(::stat(canonical.c_str(), &st), 0);
    std::string revision = git_fixture::git(canonical, {"rev-parse", "HEAD"});
    while (!revision.empty() && (revision.back() == '\n' || revision.back() == '\r'))
      revision.pop_back();
    return json{{"path", canonical.string()},
                {"identity",
                 {{"deviceId", std::to_string(st.st_dev)}, {"fileId", std::to_string(st.st_ino)}}},
                {"revision", revision}};
  }

  json grant() {
    return json{{"jobRef", kJob},
                {"projectId", kProject},
                {"previewId", kPreview},
                {"attemptRef", nullptr},
                {"nativeGeneration", nullptr},
                {"sidecarGeneration", "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c"},
                {"configurationDigest", std::string(64, 'a')},
                {"workspace", workspace()},
                {"configuration",
                 {{"services",
                   {{{"name", "web"},
                     {"image", "nginx:1"},
                     {"build", nullptr},
                     {"command", json::array()},
                     {"environment", json::object()},
                     {"dependsOn", json::array()},
                     {"healthCommand", json::array()},
                     {"temporaryDirectories", json::array()}}}},
                  {"endpoint", {{"service", "web"}, {"port", 80}}}}},
                {"port", 41731},
                {"approvedKeys", json::array()},
                {"metadataRevision", nullptr},
                {"timeoutMs", nullptr}};
  }

  void launch() { ASSERT_EQ(start(), ""); }

  // `launch` for a row in a pid namespace, where no assertion reaches the test: what went wrong.
  std::string start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> extra = {"DEV_SIDECAR_DOCKER_JOBS=" + jobs().string()};
    extra.insert(extra.end(), extra_env.begin(), extra_env.end());
    extra.insert(extra.end(), more.begin(), more.end());
    for (const auto& [name, value] : docker.environment())
      extra.push_back(name + "=" + value);
    if (user) {
      if (!user->give(box.root()))
        return "the sandbox could not be given to the app's user";
      child.emplace(*user, std::vector<std::string>{}, box.env(true, extra));
    } else {
      child.emplace(std::vector<std::string>{}, box.env(true, extra));
    }
    auto connected = Bridge::connect(box.socket(), *child,
                                     user ? std::optional<uid_t>(user->id()) : std::nullopt);
    if (!connected)
      return "the application did not start: " + child->stderr_text();
    bridge.emplace(std::move(*connected));
    return "";
  }

  // Runs `row` as the first process of a pid namespace of its own, where a signal sent by
  // mistake reaches nothing of the user's; "" when all went as it should.
  void in_namespace(const std::function<std::string(const pid_namespace::Say&)>& row) {
    const auto report = pid_namespace::run(
        [&](const pid_namespace::Say& say) {
          std::string verdict = row(say);
          // One line: the report reads its rows by line.
          std::replace(verdict.begin(), verdict.end(), '\n', '|');
          say("row", verdict);
          bridge.reset();
          child.reset();
          user.reset();
          pid_namespace::clear();
          // Ids of this namespace, which mean other processes outside it.
          std::error_code ec;
          fs::remove_all(docker.state() / "running", ec);
        },
        std::chrono::seconds(240));
    if (!report.skipped.empty())
      GTEST_SKIP() << report.skipped;
    if (const auto took = report.rows.find("took"); took != report.rows.end())
      std::cerr << "the quit took " << took->second << " ms\n";
    const auto found = report.rows.find("row");
    ASSERT_NE(found, report.rows.end()) << "no answer (the namespace's first process ended)";
    EXPECT_EQ(found->second, "");
  }
  void in_namespace(const std::function<std::string()>& row) {
    in_namespace([&](const pid_namespace::Say&) { return row(); });
  }

  // A held `compose up` whose commands leave two `sleep`s in its group, one started with
  // `env -i` and one with `env -u` of the job's mark; its owner child is killed (and the
  // application with it when `with_app`, which then starts again). Whatever the ending reports,
  // the two must be gone once it is confirmed, and the user's processes beside the application
  // must run on. `as_user`: the application runs as an ordinary user in a cgroup delegated to it,
  // beside one more process of that user's own in it.
  std::string dropped_mark_row(bool with_app, bool as_user) {
    std::optional<process::Child> users_own;
    if (as_user) {
      user.emplace(kUser, job_cgroup::find_base());
      if (!user->delegated())
        return "no cgroup could be delegated to the user";
      process::LaunchOptions options;
      options.executable = fs::path("/bin/sleep");
      options.argv = {"sleep", "300"};
      auto own = user->spawn(std::move(options));
      if (!own)
        return "the user's own process did not start: " + own.error().message;
      users_own.emplace(std::move(*own));
    }
    const fs::path cleared = box.root() / "cleared.pid";
    const fs::path unset = box.root() / "unset.pid";
    docker.script(json::array(
        {{{"command", "compose up"},
          {"perform", true},
          {"hang", true},
          {"background", "env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 &" + tell(cleared) +
                             "; env -u CALDERMOSS_JOB_MARK /bin/sleep 300 </dev/null >/dev/null "
                             "2>&1 &" +
                             tell(unset)}}}));
    const pid_t apart = bystander(true);
    const pid_t beside = bystander(false);
    if (auto problem = start(); !problem.empty())
      return problem;
    offer();
    if (!test_support::eventually([&] { return stack_up() || !bodies(kComplete).empty(); }, 90s) ||
        !stack_up())
      return "the stack did not come up:" + paths() +
             (bodies(kComplete).empty() ? "" : " " + bodies(kComplete).back().dump()) +
             calls_made();
    auto first = dropped_mark(cleared, "CALDERMOSS_JOB_MARK");
    auto second = dropped_mark(unset, "CALDERMOSS_JOB_MARK");
    if (!first || !second)
      return "the members did not drop the mark";
    const auto calls = docker.running();
    if (first->group != second->group || std::none_of(calls.begin(), calls.end(), [&](pid_t call) {
          const auto up = process_table::read(call);
          return up && up->group == first->group;
        }))
      return "the members are not in the group of `compose up`";
    // The premise of a delegated cgroup: the job got a cgroup of its own below the user's.
    for (const pid_t call : calls) {
      const auto in = user ? user->cgroup_of(call) : std::nullopt;
      if (user && !(in && in->string().starts_with(job_cgroup::kNamePrefix)))
        return "`compose up` is not in a job cgroup below the user's";
    }
    bool confirmed = false;
    if (with_app) {
      if (auto problem = kill_with_owner(); !problem.empty())
        return problem;
      if (auto problem = start(); !problem.empty())
        return problem;
      const fs::path result = job_dir() / "recovery-result.json";
      if (!test_support::eventually([&] { return fs::exists(result); }, 90s))
        return "no recovery result:" + paths();
      confirmed = json::parse(test_support::read_file(result))["cleanupConfirmed"] == true;
    } else {
      json end;
      if (auto problem = kill_the_owner(end); !problem.empty())
        return problem;
      if (end["result"] != "failed" || end["reason"] != "runtime_failed")
        return "the job ended " + end.dump();
      confirmed = end["cleanupConfirmed"] == true;
    }
    if (!process_table::read(apart) || !process_table::read(apart)->live() ||
        !process_table::read(beside) || !process_table::read(beside)->live())
      return "a process beside the application was signalled";
    if (users_own) {
      auto reaped = users_own->try_reap();
      if (!reaped || reaped->has_value())
        return "the user's own process beside the application was signalled";
    }
    if (!process_table::exited(first->pidfd) || !process_table::exited(second->pidfd))
      return confirmed ? "confirmed while a member that dropped the mark runs"
                       : "a member that dropped the mark runs on";
    if (!confirmed)
      return "the cleanup was not confirmed";
    if (!docker.running().empty() || !docker.containers().empty())
      return "the stack was left";
    child->terminate();
    const auto status = child->wait(kExitTimeout);
    if (status != 0)
      return "the application did not quit cleanly: " + child->stderr_text();
    return "";
  }

  // Where the application contains its jobs holds for the Docker owner, which starts the
  // commands: below the scope of `session` where given (the application as the user, moved into
  // the session's cgroup of root's before the job), else, with the test variable `none` as root,
  // in the application's own cgroup with the mark only. The killed owner's `up` is ended all the
  // same, and the cleanup confirmed.
  std::string contained_row(test_support::UserSession* session) {
    if (session)
      user.emplace(kUser);
    extra_env = {session ? session->bus_variable()
                         : std::string(job_cgroup::kBaseVariable) + "=none"};
    docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
    if (auto problem = start(); !problem.empty())
      return problem;
    if (session && !session->enter(child->pid()))
      return "the application could not be moved into its cgroup";
    offer();
    if (!test_support::eventually([&] { return stack_up() || !bodies(kComplete).empty(); }, 90s) ||
        !stack_up())
      return "the stack did not come up:" + paths() + calls_made();
    const auto asked = session ? session->manager().requests()
                               : std::vector<test_support::FakeServiceManager::Request>{};
    if (session && asked.size() != 1)
      return "the scope was asked for " + std::to_string(asked.size()) + " times";
    const auto calls = docker.running();
    if (calls.empty())
      return "no `compose up` runs";
    for (const pid_t call : calls) {
      const fs::path in = cgroup_of(call);
      if (session && !(in.filename().string().starts_with(job_cgroup::kNamePrefix) &&
                       in.parent_path().filename() == asked[0].unit))
        return "`compose up` is not in a job cgroup below the scope: " + in.string();
      if (!session && in != cgroup_of(child->pid()))
        return "`compose up` is not in the application's own cgroup: " + in.string();
    }
    json end;
    if (auto problem = kill_the_owner(end); !problem.empty())
      return problem;
    if (end["cleanupConfirmed"] != true)
      return "the cleanup was not confirmed";
    if (!docker.running().empty())
      return "the killed owner's `up` runs on";
    child->terminate();
    if (child->wait(kExitTimeout) != 0)
      return "the application did not quit cleanly: " + child->stderr_text();
    return "";
  }

  // Kills the one owner child and waits for the job's completion, whose event is `end`.
  std::string kill_the_owner(json& end) {
    const auto owners = owner_children_of(child->pid());
    if (owners.size() != 1)
      return "no owner child";
    ::kill(owners[0], SIGKILL);
    if (!test_support::eventually([&] { return !bodies(kComplete).empty(); }, 90s))
      return "the job did not complete:" + paths();
    end = bodies(kComplete).back()["event"];
    return "";
  }

  // The cgroup `pid` is in, as /proc shows it.
  static fs::path cgroup_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with("0::"))
        return line.substr(3);
    }
    return {};
  }

  // The application and its owner child killed together, as a crash of the session takes both:
  // the application is stopped before its owner child dies, so it never sees that death.
  std::string kill_with_owner() {
    const auto owners = owner_children_of(child->pid());
    if (owners.size() != 1)
      return "no owner child";
    const pid_t app = child->pid();
    ::kill(app, SIGSTOP);
    if (!test_support::eventually([&] { return all_threads_stopped(app); }, 30s))
      return "the application did not stop";
    ::kill(owners[0], SIGKILL);
    ::kill(app, SIGKILL);
    if (!child->wait(std::chrono::milliseconds(30000)))
      return "the application was not killed";
    bridge.reset();
    child.reset();
    return "";
  }

  // The job is announced once the application has said it is ready; its workspace, made first,
  // is the app's user's.
  void offer() {
    const std::string text = grant().dump();
    if (user) {
      EXPECT_TRUE(user->give(box.root()));
    }
    test_support::write_file(jobs() / (std::string(kJob) + ".json"), text);
  }

  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& r : test_support::read_json_lines(box.agent_log())) {
      if (r.contains("path"))
        out.push_back(r);
    }
    return out;
  }
  std::vector<json> bodies(const char* path) const {
    std::vector<json> out;
    for (const auto& r : requests()) {
      if (r["path"] == path)
        out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  std::string paths() const {
    std::string out;
    for (const auto& r : requests())
      out += " " + r["path"].get<std::string>();
    return out;
  }
  // The Docker commands called, each as its words.
  std::string calls_made() const {
    std::string out;
    for (const auto& call : docker.calls()) {
      out += " [";
      for (const auto& word : call.args)
        out += " " + word;
      out += " ]";
    }
    return out;
  }
  // `compose up` has made the stack's container and is holding.
  bool stack_up() const { return !docker.containers().empty(); }
  fs::path jobs() const { return box.root() / "docker-jobs"; }
  fs::path job_dir() const { return box.data_dir() / "preview-native" / kJob; }
  bool records_retired() const {
    return test_support::eventually([&] { return !fs::exists(job_dir() / "started-groups"); }, 30s);
  }

  static constexpr uid_t kUser = 4242;

  // First: the user the app may run as reaches the folders made after it.
  test_support::ReachableTemporaryRoot reachable_root;
  Sandbox box;
  fake_docker::FakeDocker docker{box.root() / "docker"};
  // The ordinary user the application runs as, when not as the test's own.
  std::optional<AppUser> user;
  // More of the application's environment.
  std::vector<std::string> extra_env;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(DockerPreviewApp, ARequestedJobIsClaimedStreamedAndCompleted) {
  ASSERT_NO_FATAL_FAILURE(launch());
  offer();
  ASSERT_TRUE(test_support::eventually([&] { return !bodies(kComplete).empty(); }, 90s))
      << paths() << child->stderr_text();

  const auto all = requests();
  std::vector<std::string> order;
  std::uint64_t expected_sequence = 1;
  for (const auto& r : all) {
    const std::string path = r["path"];
    if (path == kAppend) {
      EXPECT_EQ(json::parse(r["body"].get<std::string>())["sequence"], expected_sequence);
      ++expected_sequence;
    }
    if (path == kClaim || path == kAppend || path == kPoll || path == kComplete)
      order.push_back(path);
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), kClaim);
  EXPECT_GT(expected_sequence, 1u) << paths();
  EXPECT_NE(std::find(order.begin(), order.end(), kPoll), order.end());
  const auto appended = bodies(kAppend);
  EXPECT_NE(std::find_if(appended.begin(), appended.end(),
                         [](const json& b) {
                           return b["event"] == json{{"kind", "started"}};
                         }),
            appended.end());
  // The owner launch reports the child's result, then the worker the recovered one: the same.
  for (const auto& body : bodies(kComplete)) {
    EXPECT_EQ(body["event"]["kind"], "finished");
    EXPECT_EQ(body["event"]["result"], "completed");
    EXPECT_EQ(body["event"]["cleanupConfirmed"], true);
  }
  EXPECT_TRUE(docker.containers().empty());
  EXPECT_TRUE(docker.networks().empty());
  // A settled job leaves nothing that a later cleanup could take for its processes: the
  // worker's recovery, the normal end of every job, retires the records.
  EXPECT_TRUE(records_retired());
  stop_cleanly(*child);
}

TEST_F(DockerPreviewApp, AWithdrawnJobIsStoppedWhileItsStackRuns) {
  // `compose up` runs until it is stopped.
  docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  offer();
  ASSERT_TRUE(test_support::eventually([&] { return stack_up(); }, 90s)) << paths();
  test_support::write_file(jobs() / (std::string(kJob) + ".withdrawn"), "");
  ASSERT_TRUE(test_support::eventually([&] { return !bodies(kComplete).empty(); }, 90s)) << paths();

  // The cancel is recorded as a copy of the job's request.
  EXPECT_EQ(test_support::read_file(job_dir() / "cancelled.json"),
            test_support::read_file(job_dir() / "request.json"));
  const json end = bodies(kComplete).back()["event"];
  EXPECT_EQ(end["kind"], "finished");
  EXPECT_EQ(end["result"], "stopped");
  EXPECT_TRUE(docker.containers().empty());
  EXPECT_TRUE(docker.networks().empty());
  stop_cleanly(*child);
}

// A job's process rewrites (or, with the mark only, writes) its cgroup record to name a cgroup
// made beside its own, named as a job's, holding a process that is not the job's; then the job
// is withdrawn, or its owner killed. The job is ended through what was made for it, the cgroup or
// the mark, by the owner or by the application through what the owner told it: the named
// cgroup's process runs on, the job's commands are gone, and the ending is confirmed.
// With the owner and the application killed, the next start has only the records: it follows the
// mark, signals nothing in the named cgroup and leaves the job unsettled while that cgroup holds a
// process; once the process has gone, the start after settles the job.
class DockerRecordNamingAnotherCgroup : public DockerPreviewApp {
 protected:
  enum class Ending { withdrawn, owner_killed, restarted };
  void withdraw_the_job(bool mark_only, Ending ending = Ending::withdrawn) {
    if (!job_cgroup::find_base())
      GTEST_SKIP() << "no cgroup v2 this test may write";
    if (mark_only)
      extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
    docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
    ASSERT_NO_FATAL_FAILURE(launch());
    offer();
    ASSERT_TRUE(test_support::eventually([&] { return stack_up(); }, 90s)) << paths();
    const fs::path records = job_dir() / "started-groups";
    const auto record = file_access::private_records::read_record<job_cgroup::CgroupRecord>(
        records, job_cgroup::kRecordFile);
    ASSERT_EQ(record.has_value(), !mark_only);
    const fs::path beside =
        record ? fs::path(record->path).parent_path() : *job_cgroup::find_base();
    // Named as a job's, and removed (by the run's keeper, should this process be killed) with
    // whatever it holds.
    const cgroup_box::Box named_cgroup(beside, std::string(job_cgroup::kNamePrefix) + "decoy-");
    ASSERT_TRUE(named_cgroup.made()) << beside;
    const fs::path& decoy = named_cgroup.path();
    struct stat st {};
    ASSERT_EQ(::stat(decoy.c_str(), &st), 0);
    const pid_t named = bystander(true);
    struct Cleanup {
      pid_t pid;
      // The job's commands, which a failed row may leave running.
      std::vector<unique_fd::UniqueFd> commands;
      // Whether the named cgroup's process has not been signalled to its end. Once reaped, the id
      // is no longer the test's to signal.
      bool named_runs() {
        if (pid <= 0)
          return false;
        if (::waitpid(pid, nullptr, WNOHANG) == 0)
          return true;
        pid = -1;
        return false;
      }
      void end_named() {
        if (pid <= 0)
          return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
      ~Cleanup() {
        for (const auto& command : commands)
          (void)process_table::send_signal(command, SIGKILL);
        end_named();
      }
    } cleanup{named, {}};
    ASSERT_TRUE(cgroup_box::write(decoy / "cgroup.procs", std::to_string(named)));
    const auto& commands = cleanup.commands;
    for (const pid_t call : docker.running()) {
      if (auto pidfd = process_table::open_pidfd(call))
        cleanup.commands.push_back(std::move(*pidfd));
    }
    ASSERT_FALSE(commands.empty());
    fs::remove(records / job_cgroup::kRecordFile);
    ASSERT_TRUE(file_access::private_records::write_record_new(
        records, job_cgroup::kRecordFile,
        job_cgroup::CgroupRecord{decoy.string(), st.st_ino, boot_identity::read().value()}));

    if (ending == Ending::restarted) {
      ASSERT_EQ(kill_with_owner(), "");
      ASSERT_NO_FATAL_FAILURE(launch());
      EXPECT_TRUE(test_support::eventually(
          [&] { return std::ranges::all_of(commands, process_table::exited); }, 90s))
          << "a command of the job runs on after the restart";
      // The quit waits for the start's recovery and tries once more itself: neither may settle
      // the job while the named cgroup holds a process.
      child->terminate();
      const auto quit = child->wait(kExitTimeout);
      EXPECT_TRUE(cleanup.named_runs()) << "the named cgroup's process was signalled";
      ASSERT_TRUE(quit.has_value()) << "the app did not exit";
      const std::string said = child->stderr_text();
      EXPECT_EQ(*quit, 1) << said;
      EXPECT_NE(("\n" + said)
                    .find("\nPrevious Docker Preview cleanup is still pending. Retry after "
                          "Docker is available.\n"),
                std::string::npos)
          << said;
      EXPECT_FALSE(fs::exists(job_dir() / "recovery-result.json"));
      EXPECT_FALSE(fs::exists(job_dir() / "docker-settlement.json"));
      bridge.reset();
      child.reset();

      // With the named cgroup empty, the next start can prove the job empty and settles it.
      cleanup.end_named();
      ASSERT_NO_FATAL_FAILURE(launch());
      const fs::path result = job_dir() / "recovery-result.json";
      ASSERT_TRUE(test_support::eventually([&] { return fs::exists(result); }, 90s)) << paths();
      const json end = json::parse(test_support::read_file(result));
      EXPECT_EQ(end["cleanupConfirmed"], true) << end.dump();
      EXPECT_TRUE(fs::exists(job_dir() / "docker-settlement.json"));
      EXPECT_TRUE(docker.containers().empty());
      EXPECT_TRUE(docker.networks().empty());
      EXPECT_TRUE(records_retired());
      stop_cleanly(*child);
      return;
    }
    if (ending == Ending::withdrawn) {
      test_support::write_file(jobs() / (std::string(kJob) + ".withdrawn"), "");
    } else {
      const auto owners = owner_children_of(child->pid());
      ASSERT_EQ(owners.size(), 1u);
      ASSERT_EQ(::kill(owners[0], SIGKILL), 0);
    }
    ASSERT_TRUE(test_support::eventually([&] { return !bodies(kComplete).empty(); }, 90s))
        << paths();
    const json end = bodies(kComplete).back()["event"];
    EXPECT_EQ(end["result"], ending == Ending::withdrawn ? "stopped" : "failed") << end.dump();
    EXPECT_EQ(end["cleanupConfirmed"], true) << end.dump();
    EXPECT_TRUE(cleanup.named_runs()) << "the named cgroup's process was signalled";
    for (const auto& pidfd : commands)
      EXPECT_TRUE(process_table::exited(pidfd)) << "a command of the job runs on";
    stop_cleanly(*child);
  }
};

TEST_F(DockerRecordNamingAnotherCgroup, WithACgroupTheWithdrawnJobEndsOnlyItsOwn) {
  withdraw_the_job(false);
}

TEST_F(DockerRecordNamingAnotherCgroup, WithTheMarkOnlyTheWithdrawnJobEndsOnlyItsOwn) {
  withdraw_the_job(true);
}

TEST_F(DockerRecordNamingAnotherCgroup, WithACgroupAKilledOwnersJobEndsOnlyItsOwn) {
  withdraw_the_job(false, Ending::owner_killed);
}

TEST_F(DockerRecordNamingAnotherCgroup, WithTheMarkOnlyAKilledOwnersJobEndsOnlyItsOwn) {
  withdraw_the_job(true, Ending::owner_killed);
}

TEST_F(DockerRecordNamingAnotherCgroup,
       WithACgroupARestartEndsOnlyItsOwnAndSettlesOnceTheNamedIsEmpty) {
  withdraw_the_job(false, Ending::restarted);
}

TEST_F(DockerRecordNamingAnotherCgroup,
       WithTheMarkOnlyARestartEndsOnlyItsOwnAndSettlesOnceTheNamedIsEmpty) {
  withdraw_the_job(true, Ending::restarted);
}

// A process of the job that cleared its environment and left its session, its parent gone, so
// that only the job's cgroup ties it to the job; the job's cgroup record rewritten by a process
// of the job; the owner and the application killed. The next start has only the records, which
// prove nothing: it ends the job's own cgroup and follows the mark whatever they say, and
// confirms only what it then finds empty. A record that cannot be read leaves the job unsettled
// and the quit failing, but ends it all the same. With the mark only, the mark is followed.
class DockerRestartAfterARewrittenRecord
    : public DockerPreviewApp,
      public ::testing::WithParamInterface<rewritten_record::Run> {};

TEST_P(DockerRestartAfterARewrittenRecord, EndsTheJobAndConfirmsOnlyWhatItFoundEmpty) {
  if (!job_cgroup::find_base())
    GTEST_SKIP() << "no cgroup v2 this test may write";
  const auto [shape, mark_only] = GetParam();
  in_namespace([&]() -> std::string {
    if (mark_only)
      extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
    const fs::path left = box.root() / "left.pid";
    docker.script(json::array(
        {{{"command", "compose up"},
          {"perform", true},
          {"hang", true},
          {"background", "(/usr/bin/setsid env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 &" +
                             tell(left) + ")"}}}));
    if (auto problem = start(); !problem.empty())
      return problem;
    offer();
    if (!test_support::eventually([&] { return stack_up() || !bodies(kComplete).empty(); }, 90s) ||
        !stack_up())
      return "the stack did not come up:" + paths() + calls_made();
    const auto escaped = dropped_mark(left, "CALDERMOSS_JOB_MARK");
    if (!escaped)
      return "the process did not drop the mark";
    std::vector<unique_fd::UniqueFd> commands;
    for (const pid_t call : docker.running()) {
      if (auto pidfd = process_table::open_pidfd(call))
        commands.push_back(std::move(*pidfd));
    }
    if (commands.empty())
      return "no `compose up` runs";
    const fs::path records = job_dir() / "started-groups";
    const auto own = file_access::private_records::read_record<job_cgroup::CgroupRecord>(
        records, job_cgroup::kRecordFile);
    if (own.has_value() == mark_only)
      return "the job's cgroup was not recorded as the run decided";
    const pid_t escaped_pid = static_cast<pid_t>(std::stol(test_support::read_file(left)));
    if (own && cgroup_of(escaped_pid).filename() != fs::path(own->path).filename())
      return "the process is not in the job's cgroup";
    if (!rewritten_record::write(
            records, shape,
            own ? *own : rewritten_record::stand_in(records, *job_cgroup::find_base()),
            box.root() / "linked.json"))
      return "the record could not be rewritten";
    if (auto problem = kill_with_owner(); !problem.empty())
      return problem;
    if (auto problem = start(); !problem.empty())
      return problem;

    const auto ended = [&] {
      return std::ranges::all_of(commands, process_table::exited) &&
             (mark_only || process_table::exited(escaped->pidfd));
    };
    const fs::path result = job_dir() / "recovery-result.json";
    if (rewritten_record::readable(shape)) {
      if (!test_support::eventually([&] { return fs::exists(result); }, 90s))
        return "no recovery result:" + paths();
      const bool confirmed =
          json::parse(test_support::read_file(result))["cleanupConfirmed"] == true;
      if (!ended())
        return confirmed ? "confirmed while a process of the job runs"
                         : "a process of the job runs on";
      if (!confirmed)
        return "the cleanup was not confirmed";
      if (!docker.containers().empty())
        return "the stack was left";
      child->terminate();
      if (child->wait(kExitTimeout) != 0)
        return "the application did not quit cleanly: " + child->stderr_text();
      return "";
    }
    if (!test_support::eventually(ended, 90s))
      return mark_only ||
                     std::ranges::any_of(
                         commands, [](const auto& pidfd) { return !process_table::exited(pidfd); })
                 ? "the mark was not followed"
                 : "the process in the job's cgroup runs on";
    child->terminate();
    const auto quit = child->wait(kExitTimeout);
    const std::string said = child->stderr_text();
    if (quit != 1)
      return "the quit gave " + (quit ? std::to_string(*quit) : std::string("nothing")) + ": " +
             said;
    if (("\n" + said)
            .find("\nPrevious Docker Preview cleanup is still pending. Retry after Docker is "
                  "available.\n") == std::string::npos)
      return "the quit said: " + said;
    if (fs::exists(result))
      return "settled on a record that cannot be read";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(records / job_cgroup::kRecordFile, ec)))
      return "the record was not kept";
    return "";
  });
}

INSTANTIATE_TEST_SUITE_P(Shapes, DockerRestartAfterARewrittenRecord,
                         ::testing::ValuesIn(rewritten_record::runs()),
                         [](const ::testing::TestParamInfo<rewritten_record::Run>& row) {
                           return rewritten_record::name(row.param);
                         });

TEST_F(DockerPreviewApp, QuittingStopsARunningJobAndReportsItsEndFirst) {
  docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  offer();
  ASSERT_TRUE(test_support::eventually([&] { return stack_up(); }, 90s)) << paths();
  stop_cleanly(*child);
  ASSERT_FALSE(bodies(kComplete).empty()) << paths();
  EXPECT_EQ(bodies(kComplete).back()["event"]["result"], "stopped");
  EXPECT_TRUE(docker.containers().empty());
  EXPECT_TRUE(docker.networks().empty());
}

// A quit ends the process with its shutdown's own status even while SIGINT keeps arriving, every
// 10 ms until the process is gone: a signal in its last moments must not end it in place of that
// status. Each row sets the moment of the quit and runs several times, each a test of its own:
// - a quit whose Docker cleanup is refused at every command fails, and says why;
// - a quit that comes while the start's recovery of an interrupted job holds that job (one of
//   the recovery's Docker commands is held until the quit has begun) waits for the recovery and
//   ends clean.
enum class QuitMoment { cleanup_refused, during_start_recovery };
struct QuitRun {
  QuitMoment moment;
  int run;
};

void PrintTo(const QuitRun& run, std::ostream* out) {
  *out << (run.moment == QuitMoment::cleanup_refused ? "cleanup refused"
                                                     : "during the start's recovery")
       << ", run " << run.run;
}

std::vector<QuitRun> quit_runs() {
  std::vector<QuitRun> runs;
  for (int run = 0; run < 10; ++run)
    runs.push_back({QuitMoment::cleanup_refused, run});
  for (int run = 0; run < 3; ++run)
    runs.push_back({QuitMoment::during_start_recovery, run});
  return runs;
}

class DockerQuitUnderInterrupts : public DockerPreviewApp,
                                  public ::testing::WithParamInterface<QuitRun> {};

TEST_P(DockerQuitUnderInterrupts, AQuitEndsWithItsShutdownsOwnStatus) {
  const bool during_recovery = GetParam().moment == QuitMoment::during_start_recovery;
  const json up = {{"command", "compose up"}, {"perform", true}, {"hang", true}};
  const fs::path go_on = box.root() / "recovery-goes-on";
  if (during_recovery) {
    docker.script(json::array({up}));
  } else {
    docker.script(
        json::array({up,
                     {{"command", "container rm"}, {"stderr", "refused\n"}, {"exitCode", 1}},
                     {{"command", "network rm"}, {"stderr", "refused\n"}, {"exitCode", 1}}}));
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  offer();
  ASSERT_TRUE(test_support::eventually([&] { return stack_up(); }, 90s)) << paths();
  if (during_recovery) {
    ASSERT_EQ(kill_with_owner(), "");
    // Only the next start's recovery removes the stack's container.
    docker.script(json::array(
        {up, {{"command", "container rm"}, {"perform", true}, {"untilFile", go_on.string()}}}));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(test_support::eventually(
        [&] {
          return !docker.calls({"container", "rm"}).empty();
        },
        90s))
        << paths();
    ASSERT_FALSE(fs::exists(job_dir() / "recovery-result.json"));
  }
  std::optional<int> status;
  int sent = 0;
  bool held = during_recovery;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // The app is this test's unreaped child until the wait below reaps it, so its id stays its own.
  while (!status && std::chrono::steady_clock::now() < deadline) {
    ::kill(child->pid(), SIGINT);
    ++sent;
    if (held) {
      ASSERT_TRUE(bridge->wait_event("caldermoss://sidecar-status",
                                     [](const json& p) { return p["status"] == "quitting"; }));
      test_support::write_file(go_on, "");
      held = false;
    }
    status = child->wait(10ms);
  }
  ASSERT_TRUE(status.has_value()) << "the app did not end within the bound";
  const std::string said = child->stderr_text();
  EXPECT_GT(sent, 1);
  if (during_recovery) {
    EXPECT_EQ(*status, 0) << "after " << sent << " interrupts\n" << said;
    EXPECT_TRUE(fs::exists(job_dir() / "recovery-result.json"));
    EXPECT_EQ(docker.running(), std::vector<pid_t>{});
    EXPECT_TRUE(docker.containers().empty());
  } else {
    EXPECT_EQ(*status, 1) << "after " << sent << " interrupts\n" << said;
    EXPECT_NE(("\n" + said)
                  .find("\nPrevious Docker Preview cleanup is still pending. Retry after "
                        "Docker is available.\n"),
              std::string::npos)
        << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, DockerQuitUnderInterrupts, ::testing::ValuesIn(quit_runs()),
                         [](const ::testing::TestParamInfo<QuitRun>& row) {
                           return std::string(row.param.moment == QuitMoment::cleanup_refused
                                                  ? "CleanupRefused"
                                                  : "DuringTheStartsRecovery") +
                                  std::to_string(row.param.run);
                         });

// A quit beside a job whose owner child cannot go on (held with SIGSTOP) still ends: with 1 and
// the text, within the shutdown's deadline, after one SIGTERM and under a storm of SIGINT alike;
// the processes beside the application live on. Rows with a shortened deadline leave the owner
// behind at it; the row at the real one ends the owner after the jobs' own limit.
struct StoppedOwnerQuit {
  const char* name;
  bool storm;
  int deadline_ms;  // 0: the real deadline
};

void PrintTo(const StoppedOwnerQuit& row, std::ostream* out) {
  *out << row.name << (row.storm ? ", under a storm of SIGINT" : ", after one SIGTERM") << ", "
       << (row.deadline_ms == 0 ? std::string("the real deadline")
                                : "a deadline of " + std::to_string(row.deadline_ms) + " ms");
}

class DockerQuitBesideAStoppedOwner : public DockerPreviewApp,
                                      public ::testing::WithParamInterface<StoppedOwnerQuit> {};

TEST_P(DockerQuitBesideAStoppedOwner, EndsWithinTheDeadlineWithItsStatusAndText) {
  const auto row = GetParam();
  in_namespace([&](const pid_namespace::Say& say) -> std::string {
    docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
    const pid_t apart = bystander(true);
    const pid_t beside = bystander(false);
    std::vector<std::string> more;
    if (row.deadline_ms > 0)
      more.push_back("CALDERMOSS_TEST_EXIT_DEADLINE_MS=" + std::to_string(row.deadline_ms));
    if (auto problem = start(more); !problem.empty())
      return problem;
    offer();
    if (!test_support::eventually([&] { return stack_up(); }, 90s))
      return "the stack did not come up:" + paths();
    const auto owners = owner_children_of(child->pid());
    if (owners.size() != 1)
      return "no owner child";
    ::kill(owners[0], SIGSTOP);
    if (!test_support::eventually([&] { return all_threads_stopped(owners[0]); }, 30s))
      return "the owner child did not stop";
    const auto quit = quit_by_signal(*child, row.storm, 125s);
    say("took", std::to_string(quit.took.count()));
    if (!quit.status)
      return "no exit " + std::to_string(quit.took.count()) + " ms after the first signal";
    const std::string said = child->stderr_text();
    if (*quit.status != 1)
      return "the quit ended " + std::to_string(*quit.status) + ": " + said;
    if (said.find("Docker Preview jobs did not stop in time. Their cleanup runs at the next "
                  "start.") == std::string::npos)
      return "the quit did not say why: " + said;
    if (!process_table::read(apart) || !process_table::read(apart)->live() ||
        !process_table::read(beside) || !process_table::read(beside)->live())
      return "a process beside the application was signalled";
    return "";
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, DockerQuitBesideAStoppedOwner,
                         ::testing::Values(StoppedOwnerQuit{"AfterOneSigterm", false, 20000},
                                           StoppedOwnerQuit{"UnderASigintStorm", true, 20000},
                                           StoppedOwnerQuit{"AfterOneSigtermAtTheRealDeadline",
                                                            false, 0}),
                         [](const ::testing::TestParamInfo<StoppedOwnerQuit>& row) {
                           return std::string(row.param.name);
                         });

// The app's standard error a pipe its reader has stopped reading, with a job's stack up: nothing
// the quit writes holds it; it stops the job and ends with its shutdown's own status long before
// its real deadline and so the final bound, after one SIGTERM and under a storm of SIGINT alike.
// What reaches the pipe after the filler is whole lines only.
class DockerQuitIntoAFullStandardError : public DockerPreviewApp,
                                         public ::testing::WithParamInterface<bool> {};

TEST_P(DockerQuitIntoAFullStandardError, EndsByTheFinalBoundWithItsShutdownsStatus) {
  // The real deadline: a shutdown held by a line it cannot write would end only by the bound.
  constexpr auto kDeadline = 120s;
  // The deadline, the confirming import shutdown's and the revocation's limits, the grace.
  constexpr auto kFinalBound = kDeadline + 15s + 15s + 5s;
  in_namespace([&](const pid_namespace::Say& say) -> std::string {
    docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
    const pid_t beside = bystander(false);
    if (auto problem = start(); !problem.empty())
      return problem;
    offer();
    if (!test_support::eventually([&] { return stack_up(); }, 90s))
      return "the stack did not come up:" + paths();
    const auto filler = full_pipe::fill(child->pid(), STDERR_FILENO);
    if (!filler)
      return "the app's standard error could not be filled";
    const auto quit = quit_by_signal(*child, GetParam(), kFinalBound + 20s);
    say("took", std::to_string(quit.took.count()));
    if (!quit.status)
      return "no exit " + std::to_string(quit.took.count()) + " ms after the first signal";
    if (quit.took >= kDeadline)
      return "the shutdown was held by what it wrote: " + std::to_string(quit.took.count()) + " ms";
    const std::string said = child->stderr_text();
    if (!full_pipe::whole_lines_after(*filler, said))
      return "a line reached the pipe cut short: " +
             said.substr(std::min(said.size(), filler->size()));
    if (*quit.status != 0)
      return "the quit ended " + std::to_string(*quit.status) + ": " + said.substr(filler->size()) +
             paths();
    if (bodies(kComplete).empty() || bodies(kComplete).back()["event"]["result"] != "stopped")
      return "the job's end was not reported:" + paths();
    if (!process_table::read(beside) || !process_table::read(beside)->live())
      return "a process beside the application was signalled";
    return "";
  });
}

INSTANTIATE_TEST_SUITE_P(Signals, DockerQuitIntoAFullStandardError, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "UnderASigintStorm" : "AfterOneSigterm");
                         });

TEST_F(DockerPreviewApp, AKilledOwnerChildIsCleanedUpAfterAndTheJobStillCompletes) {
  docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  offer();
  ASSERT_TRUE(test_support::eventually([&] { return stack_up(); }, 90s)) << paths();
  const auto owners = owner_children_of(child->pid());
  ASSERT_EQ(owners.size(), 1u);
  ::kill(owners[0], SIGKILL);
  // The child left no result; recovery removes what it owned and settles the job.
  ASSERT_TRUE(test_support::eventually([&] { return !bodies(kComplete).empty(); }, 90s)) << paths();
  // Nobody asked it to stop: the run failed, and what it owned is gone.
  const json end = bodies(kComplete).back()["event"];
  EXPECT_EQ(end["result"], "failed");
  EXPECT_EQ(end["reason"], "runtime_failed");
  EXPECT_EQ(end["cleanupConfirmed"], true);
  EXPECT_TRUE(fs::exists(job_dir() / "recovery-result.json"));
  EXPECT_TRUE(fs::exists(job_dir() / "docker-settlement.json"));
  EXPECT_TRUE(docker.containers().empty());
  EXPECT_TRUE(docker.networks().empty());
  // The `up` the killed child was running is ended before the cleanup is reported.
  EXPECT_EQ(docker.running(), std::vector<pid_t>{});
  EXPECT_TRUE(records_retired());
  stop_cleanly(*child);
}

// The application and its owner child killed together, as a crash of the session takes both.
TEST_F(DockerPreviewApp, AJobWhoseOwnerDiedWithTheApplicationHasNothingRunningOnceSettled) {
  docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  offer();
  ASSERT_TRUE(test_support::eventually([&] { return stack_up(); }, 90s)) << paths();
  ASSERT_EQ(kill_with_owner(), "");
  ASSERT_FALSE(docker.running().empty()) << "the killed owner's `up` runs on";

  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(
      test_support::eventually([&] { return fs::exists(job_dir() / "recovery-result.json"); }, 90s))
      << paths();
  EXPECT_EQ(docker.running(), std::vector<pid_t>{});
  EXPECT_TRUE(docker.containers().empty());
  EXPECT_TRUE(docker.networks().empty());
  stop_cleanly(*child);
}

// Members of the held command's group that dropped the mark, in a pid namespace of the test's
// own, beside processes of the user's in the application's session; the application runs as
// root, and as an ordinary user in a cgroup delegated to it, as a desktop user runs it.
class DockerPreviewAppAs : public DockerPreviewApp, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !job_cgroup::find_base())
      GTEST_SKIP() << "no cgroup v2 to delegate here";
    DockerPreviewApp::SetUp();
  }
};

TEST_P(DockerPreviewAppAs,
       MembersThatDroppedTheMarkEndWithAKilledOwnerBeforeTheCleanupIsConfirmed) {
  in_namespace([&] { return dropped_mark_row(false, GetParam()); });
}

TEST_P(DockerPreviewAppAs, MembersThatDroppedTheMarkEndWhenTheNextStartRecoversTheJob) {
  in_namespace([&] { return dropped_mark_row(true, GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Who, DockerPreviewAppAs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? "AsAUserInADelegatedCgroup" : "AsRoot";
                         });

TEST_F(DockerPreviewApp, WithNoCgroupOfferedTheOwnersCommandsHaveTheMarkOnly) {
  in_namespace([&] { return contained_row(nullptr); });
}

TEST_F(DockerPreviewApp, AsAUserOutsideItsOwnCgroupTheOwnersCommandsRunBelowTheScope) {
  if (!job_cgroup::find_base())
    GTEST_SKIP() << "no cgroup v2 this test may write";
  in_namespace([&] {
    const cgroup_box::Box cgroups(job_cgroup::find_base(), "docker-scope");
    if (!cgroups.made())
      return std::string("no cgroup for the session");
    const test_support::TempDir bus_dir = test_support::short_temp_dir();
    fs::permissions(bus_dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    test_support::UserSession session(cgroups.path(), bus_dir.path(), kUser);
    auto problem = contained_row(&session);
    // The application goes before the cgroups it may still be in.
    bridge.reset();
    child.reset();
    return problem;
  });
}

// The owner child keeps out of core files and out of reach of its user's other processes, as the
// application does: with core files on, an owner that aborts while its stack runs leaves no core
// in the folder the application was started from.
TEST_F(DockerPreviewApp, AsAUserAnAbortedOwnerChildLeavesNoCoreAndNoneOfItsProcessesIsRead) {
  if (const std::string elsewhere = cores_go_elsewhere(); !elsewhere.empty())
    GTEST_SKIP() << elsewhere;
  in_namespace([&]() -> std::string {
    user.emplace(kUser);
    // A process of its own: the application starts from a folder of the row's, with core files
    // on. The sanitizers turn them off in each process they run in unless told not to, and an
    // owner's environment does not tell them: it gets them back from here.
    test_support::TempDir started_in;
    if (!user->give(started_in.path()) || ::chdir(started_in.path().c_str()) != 0)
      return "no folder of the user's to start from";
    if (!turn_core_files_on())
      return "core files cannot be turned on";
    docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
    if (auto problem = start(); !problem.empty())
      return problem;
    offer();
    if (!test_support::eventually([&] { return stack_up() || !bodies(kComplete).empty(); }, 90s) ||
        !stack_up())
      return "the stack did not come up:" + paths();
    const auto owners = owner_children_of(child->pid());
    if (owners.size() != 1)
      return std::to_string(owners.size()) + " owner children run";
    const std::string owner = std::to_string(owners[0]);
    for (const auto& [pid, whose] :
         {std::pair{owner, "the owner's"}, std::pair{std::to_string(child->pid()), "the app's"}}) {
      if (user->succeeds("cat /proc/" + pid + "/environ >/dev/null"))
        return std::string("a process of the user reads ") + whose + " environment";
    }
    if (!user->succeeds("prlimit --core=unlimited --pid " + owner))
      return "the owner's core files could not be turned on";
    ::kill(owners[0], SIGABRT);
    if (!test_support::eventually([&] { return !bodies(kComplete).empty(); }, 90s))
      return "the job was not settled after its owner ended:" + paths();
    std::string left;
    for (const auto& entry : fs::directory_iterator(started_in.path()))
      left += " " + entry.path().filename().string();
    return left.empty() ? "" : "the aborted owner left" + left;
  });
}

TEST_F(DockerPreviewApp, AJobInterruptedByAKilledApplicationIsSettledByTheNextStart) {
  docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  offer();
  ASSERT_TRUE(test_support::eventually([&] { return stack_up(); }, 90s)) << paths();
  const auto owners = owner_children_of(child->pid());
  ASSERT_EQ(owners.size(), 1u);
  auto owner = process_table::open_pidfd(owners[0]);
  ASSERT_TRUE(owner);
  ::kill(child->pid(), SIGKILL);
  ASSERT_TRUE(child->wait(std::chrono::milliseconds(30000)).has_value());
  bridge.reset();
  child.reset();
  // The owner child ends what it can of its job once its application is gone. The next start
  // comes after it: while the owner still starts its cleanup commands, nothing proves the job
  // ended, and that start's ending would rightly stay unconfirmed.
  ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(*owner); }, 90s))
      << "the owner child outlived its application";

  // The announced job is not announced again; the next start recovers it from its directory.
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return fs::exists(job_dir() / "recovery-result.json") ||
               fs::exists(job_dir() / "result.json");
      },
      90s))
      << paths();
  ASSERT_TRUE(test_support::eventually([&] { return docker.containers().empty(); }, 90s));
  EXPECT_TRUE(docker.networks().empty());
  EXPECT_TRUE(fs::exists(job_dir() / "docker-settlement.json"));
  stop_cleanly(*child);
}

// Cleanups the agent service asks for once the job has settled, each over records planted in the
// job's directory as an earlier version, a forger or a damaged disk would leave them. None may
// signal anything or end the application; only a job with no such record is confirmed clean.
// A group of 2^32 + 1, which an earlier version narrowed to -1, is left to the table test that
// runs in a pid namespace of its own: here, on a faulty build, it would reach every process of
// the user.
TEST_F(DockerPreviewApp, ACleanupSignalsNothingThatAStoredRecordOnlyNames) {
  ASSERT_NO_FATAL_FAILURE(launch());
  offer();
  ASSERT_TRUE(test_support::eventually([&] { return !bodies(kComplete).empty(); }, 90s))
      << paths() << child->stderr_text();
  ASSERT_TRUE(records_retired());

  auto boot = boot_identity::read();
  ASSERT_TRUE(boot);
  const auto first = process_table::read(1);
  ASSERT_TRUE(first);
  LeaderlessGroup stranger;
  ASSERT_TRUE(stranger.ready());
  const json legacy = {
      {"group", stranger.group()}, {"startTime", stranger.leader_start()}, {"bootId", *boot}};
  struct Row {
    std::string name;
    std::string file;
    std::string text;
    bool confirmed;
  };
  const Row rows[] = {
      {"an earlier version's record of an id another group now holds", "legacy.json", legacy.dump(),
       false},
      {"a forged group past 32 bits", "forged-1.json",
       json{{"group", 2147483648LL}, {"startTime", first->start_time}, {"bootId", *boot}}.dump(),
       false},
      {"a forged group of 2^32", "forged-2.json",
       json{{"group", 4294967296LL}, {"startTime", first->start_time}, {"bootId", *boot}}.dump(),
       false},
      {"a damaged record", "damaged.json", "{\"group\":", false},
      {"a damaged mark", "mark.json", "{\"mark\":\"x\"}", false},
      {"no record at all", "", "", true},
  };
  const fs::path records = job_dir() / "started-groups";
  std::size_t answered = bodies(kCompleteCleanup).size();
  for (const auto& row : rows) {
    fs::remove_all(records);
    if (!row.file.empty()) {
      ASSERT_TRUE(file_access::private_records::create_directory(records));
      ASSERT_TRUE(file_access::private_records::write_record_bytes(records, row.file, row.text));
    }
    fs::remove(jobs() / (std::string(kJob) + ".cleanup-announced"));
    test_support::write_file(jobs() / (std::string(kJob) + ".cleanup"), "");
    ASSERT_TRUE(
        test_support::eventually([&] { return bodies(kCompleteCleanup).size() > answered; }, 90s))
        << row.name << paths();
    answered = bodies(kCompleteCleanup).size();
    const json end = bodies(kCompleteCleanup).back()["event"];
    EXPECT_EQ(end["cleanupConfirmed"], row.confirmed) << row.name << end.dump();
    EXPECT_TRUE(stranger.member_runs()) << row.name;
    EXPECT_FALSE(child->wait(std::chrono::milliseconds(0)).has_value()) << row.name;
    if (row.file.empty()) {
      EXPECT_FALSE(fs::exists(records)) << row.name;
    }
  }
  stop_cleanly(*child);
}

}  // namespace
}  // namespace caldermoss::app_harness
