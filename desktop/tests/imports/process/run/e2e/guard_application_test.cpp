// Whether the application that started a guard child still lives, through the real `app`: while
// it runs its job is its own, whatever id it has (the first process of its namespace too), and
// once another process has adopted the child a later start ends the job and settles it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../setup/run_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "file_access/private_records.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "test_support/namespace_turn.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace fixture = imports::grant_fixture;

constexpr const char* kReadyPath = "/project-imports/process/native/ready";
constexpr const char* kAppendPath = "/project-imports/process/native/append";
constexpr uid_t kUser = 4242;
constexpr std::string_view kUnconfirmed =
    "Import shutdown remains unconfirmed. Saved import work must be reviewed after restart.";

enum class Who { root, user };

void PrintTo(Who who, std::ostream* out) {
  *out << (who == Who::root ? "as root" : "as an ordinary user");
}

std::string who_name(Who who) {
  return who == Who::root ? "AsRoot" : "AsAnOrdinaryUser";
}

// Every live process below `pid`.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents = {pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const pid_t other : process_table::processes().value_or(std::vector<pid_t>{})) {
      const auto stat = process_table::read(other);
      if (stat && stat->parent == parent && stat->live()) {
        found.push_back(other);
        parents.push_back(other);
      }
    }
  }
  return found;
}

// An app on one sandbox's data folder: the process the test started (the app, or what started it)
// and the app itself.
struct Running {
  std::optional<Child> child;
  std::optional<Bridge> bridge;
  pid_t app = 0;
};

class GuardApplication : public AgentServiceTest {
 protected:
  // `argv` followed by the app (or `program`), run as the row's user (through setpriv) where it
  // has one, through `between`.
  std::vector<std::string> then_the_app(std::vector<std::string> argv,
                                        const std::vector<std::string>& between = {},
                                        const fs::path& program = app_binary()) const {
    if (user) {
      const std::string id = std::to_string(user->id());
      argv.insert(argv.end(),
                  {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
      const auto ending = test_support::parent_death_arguments("KILL");
      argv.insert(argv.end(), ending.begin(), ending.end());
      argv.push_back("--");
    }
    argv.insert(argv.end(), between.begin(), between.end());
    argv.push_back(program.string());
    return argv;
  }
  // What the agent service of `where` answers and follows: a start is given no event line an
  // earlier one was.
  std::vector<std::string> env_of(const Sandbox& where) const {
    fs::create_directories(where.root() / "grants");
    std::ofstream(where.root() / "events.jsonl", std::ios::trunc).close();
    const json routes = json::array(
        {{{"method", "GET"},
          {"path", "/projects/" + fixture::kProject},
          {"status", 200},
          {"body", {{"id", fixture::kProject}}}},
         {{"method", "POST"},
          {"path", "/project-imports/process/native/poll"},
          {"status", 200},
          {"delayMs", 50},
          {"body", {{"ok", true}, {"result", {{"current", true}, {"inputs", json::array()}}}}}}});
    write_file_atomically(where.root() / "routes.json", routes.dump());
    if (user) {
      EXPECT_TRUE(user->give(where.root())) << where.root();
    }
    return where.env(true, {"DEV_SIDECAR_EVENTS=" + (where.root() / "events.jsonl").string(),
                            "DEV_SIDECAR_PROCESS_GRANTS=" + (where.root() / "grants").string(),
                            "DEV_SIDECAR_ROUTES=" + (where.root() / "routes.json").string()});
  }

  // Starts the app on `where`: directly, or with `argv` (which names the app itself) as the start.
  void start(const Sandbox& where, Running& app, std::vector<std::string> argv = {}) {
    const auto ready_before = requests_to(where, kReadyPath).size();
    const auto env = env_of(where);
    if (argv.empty() && user) {
      app.child.emplace(*user, std::vector<std::string>{}, env);
    } else if (argv.empty()) {
      app.child.emplace(std::vector<std::string>{}, env);
    } else {
      const fs::path program = argv.front();
      argv.erase(argv.begin());
      // A start that makes a pid namespace waits for its turn, as the harness's sandboxes do.
      const bool sandbox = std::ranges::find(argv, "--pid") != argv.end();
      auto turn = sandbox ? test_support::NamespaceTurn::take() : test_support::NamespaceTurn();
      app.child.emplace(program, std::move(argv), env);
      if (sandbox)
        turn.pass_once_forked(app.child->pid());
    }
    ASSERT_NO_FATAL_FAILURE(connect(where, *app.child, app.bridge, ready_before));
  }
  // Once `where`'s app, started by `started`, answers: its bridge, ready once the agent service has
  // a ready request past the first `ready_before`.
  void connect(const Sandbox& where, Child& started, std::optional<Bridge>& bridge,
               std::size_t ready_before) {
    auto connected = Bridge::connect(where.socket(), started,
                                     user ? std::optional<uid_t>(user->id()) : std::nullopt);
    ASSERT_TRUE(connected.has_value()) << started.stderr_text();
    bridge.emplace(std::move(*connected));
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const auto status = bridge->call("get_runtime_setup_status");
          return status["ok"] == true && status["result"]["status"] == "ready" &&
                 requests_to(where, kReadyPath).size() > ready_before;
        },
        std::chrono::seconds(90)))
        << started.stderr_text();
  }
  // The app below what the test started, where that is not the app itself.
  void find_app(Running& app) {
    std::vector<pid_t> apps;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          apps = processes_of(app.child->pid(), app_binary());
          return apps.size() == 1;
        },
        std::chrono::seconds(30)));
    app.app = apps[0];
  }

  std::vector<json> requests_to(const Sandbox& where, const char* path) const {
    std::vector<json> out;
    for (const auto& r : test_support::read_json_lines(where.agent_log())) {
      if (r.value("path", "") == path)
        out.push_back(r);
    }
    return out;
  }
  bool appended(const std::string& kind) const {
    for (const auto& r : requests_to(box, kAppendPath)) {
      if (json::parse(r["body"].get<std::string>())["event"]["kind"] == kind)
        return true;
    }
    return false;
  }

  // A preview job on `box`'s app whose command leaves a process beside its own; under way once
  // its guard child runs both. The guard child and the job's processes are held by pidfd.
  void run_a_job(Running& app) {
    work.emplace(box.data_dir());
    auto g = work->preview_grant(
        "preview_qa", "/bin/sh",
        {"-c", "/bin/sleep 600 </dev/null >/dev/null 2>&1 & exec /bin/sleep 600"}, {},
        {{"PORT", "4173"}});
    g["nativeGeneration"] = json::parse(
        requests_to(box, kReadyPath).back()["body"].get<std::string>())["nativeGeneration"];
    test_support::write_file(box.root() / "grants" / (fixture::kJob + ".json"), g.dump());
    // The owned copy the grant names is the user's too.
    if (user) {
      ASSERT_TRUE(user->give(box.root()));
      ASSERT_TRUE(user->give(work->copy().parent_path()));
    }
    std::ofstream(box.root() / "events.jsonl", std::ios::app)
        << R"({"type":"project.import.process_requested","jobRef":")" << fixture::kJob << "\"}\n";
    std::vector<pid_t> job;
    pid_t guard = 0;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const auto guards = processes_of(app.app, app_binary());
          if (guards.size() != 1 || !appended("started"))
            return false;
          guard = guards[0];
          job = descendants(guard);
          return job.size() == 2;
        },
        std::chrono::seconds(60)))
        << app.child->stderr_text();
    guard_child = process_table::open_pidfd(guard).value();
    guard_pid = guard;
    for (const pid_t pid : job)
      job_processes.push_back(process_table::open_pidfd(pid).value());
  }
  bool job_runs() const {
    return std::ranges::none_of(job_processes, [](const unique_fd::UniqueFd& pidfd) {
      return process_table::exited(pidfd);
    });
  }
  bool job_ended() const {
    return std::ranges::all_of(job_processes, [](const unique_fd::UniqueFd& pidfd) {
      return process_table::exited(pidfd);
    });
  }

  // Ends `app` with SIGTERM, as the desktop does, within the exit's bounds: its status.
  int quit(Running& app, std::string& said) {
    ::kill(app.app != 0 ? app.app : app.child->pid(), SIGTERM);
    const auto status = app.child->wait(std::chrono::seconds(90));
    EXPECT_TRUE(status.has_value()) << "the app did not exit";
    said = app.child->stderr_text();
    app.bridge.reset();
    app.child.reset();
    return status.value_or(-1);
  }

  fs::path guard(const Sandbox& where) const {
    return where.data_dir() / "project-imports-native" / "processes" /
           fixture::grant()["processGrant"]["markerRef"].get<std::string>();
  }
  // Whether the job's guard on `where` proves its processes gone and its payload removed; read as
  // the app's user, whose private files they are.
  bool settled(const Sandbox& where) const {
    std::optional<ActingAs> as;
    if (user)
      as.emplace(user->id());
    namespace source_guard = imports::source_guard;
    const auto intent = file_access::private_records::read_record<source_guard::GuardIntent>(
        guard(where), source_guard::kIntentFile);
    if (!intent)
      return false;
    const auto loaded = source_guard::GuardDirectory::load(guard(where), intent->binding);
    const auto settlement = loaded ? loaded->read_settlement(false) : std::nullopt;
    return settlement && *settlement && (*settlement)->shutdownConfirmed &&
           (*settlement)->cleanupConfirmed && !fs::exists(guard(where) / "payload");
  }

  // `box`'s data folder copied to `copy`'s as `cp -a` copies a home, while its job runs.
  void copy_the_folder(const Sandbox& copy) {
    process::LaunchOptions cp;
    cp.executable = fs::path("/bin/cp");
    cp.argv = {"cp", "-a", box.data_dir().string(), copy.data_dir().string()};
    const auto copied = process::run(std::move(cp));
    ASSERT_TRUE(copied && copied->status.success());
    ASSERT_TRUE(fs::exists(guard(copy) / "payload"));
  }

  // Nothing of the job was reported ended before the original's own quit, which ends it cleanly
  // and settles its guard.
  void expect_the_original_ends_its_job(Running& original) {
    EXPECT_FALSE(appended("exit"));
    EXPECT_FALSE(appended("fault"));
    std::string said;
    EXPECT_EQ(quit(original, said), 0) << said;
    EXPECT_TRUE(job_ended()) << "the original's quit left its job";
    EXPECT_TRUE(settled(box));
  }

  // `host`'s app SIGKILLed while its guard child is held with SIGSTOP, so that the child can
  // neither see its app go nor end its job; the process the test started (`host`'s child) adopts
  // it, and nothing of the job was ended.
  void kill_the_app_leaving_its_child(Running& host) {
    ASSERT_TRUE(process_table::send_signal(guard_child, SIGSTOP));
    ASSERT_TRUE(
        test_support::eventually([&] { return process_table::stopped(guard_pid).value_or(false); },
                                 std::chrono::seconds(30)));
    const auto killed = process_table::open_pidfd(host.app).value();
    ASSERT_TRUE(process_table::send_signal(killed, SIGKILL));
    ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(killed); },
                                         std::chrono::seconds(30)));
    const pid_t adopter = host.child->pid();
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const auto now = process_table::read(guard_pid);
          return now && now->parent == adopter;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(job_runs());
  }

  // The next start on `box` finds the killed app's guard child adopted by what is not its
  // application: its quit ends the child and the job, settles the guard and is clean.
  void expect_the_next_start_to_settle_it() {
    Running later;
    ASSERT_NO_FATAL_FAILURE(start(box, later));
    std::string said;
    EXPECT_EQ(quit(later, said), 0) << said;
    EXPECT_EQ(said.find(kUnconfirmed), std::string::npos) << said;
    EXPECT_TRUE(job_ended()) << "the job of the killed app runs on";
    EXPECT_TRUE(process_table::exited(guard_child)) << "its guard child runs on";
    EXPECT_TRUE(settled(box));
  }

  // The row's user, where the test may become it and mount a /proc that hides what it may not
  // trace; skipped, naming what is lacking, otherwise.
  void as_the_user_beside_a_hiding_proc() {
    for (const auto& lacking :
         {test_support::lacks_another_user(kUser), test_support::lacks_hiding_proc()}) {
      if (!lacking.empty())
        GTEST_SKIP() << lacking;
    }
    user.emplace(kUser);
  }

  // Inside a pid namespace of the test's own, the test goes on as `who`; outside, the run inside
  // has reported.
  void go_alone_as(Who who, bool& inside) {
    const auto alone = run_alone_in_pid_namespace();
    if (!alone.skipped.empty())
      GTEST_SKIP() << alone.skipped;
    inside = alone.inside;
    if (inside && who == Who::user)
      user.emplace(kUser);
  }

  void TearDown() override {
    for (const auto& pidfd : job_processes)
      (void)process_table::send_signal(pidfd, SIGKILL);
    if (guard_child)
      (void)process_table::send_signal(guard_child, SIGKILL);
    AgentServiceTest::TearDown();
  }

  test_support::ReachableTemporaryRoot reachable_root;
  Sandbox box;
  std::optional<AppUser> user;
  std::optional<run_fixture::Workspaces> work;
  unique_fd::UniqueFd guard_child;
  pid_t guard_pid = 0;
  std::vector<unique_fd::UniqueFd> job_processes;
};

// The app is its pid namespace's first process (a container whose entry is the app), and a copy
// of its data folder is opened in that namespace while a job runs: the copy finds the original's
// guard child, whose parent is 1, the original itself. The copy's start and quit leave the job
// to it and say nothing; the original's own quit ends it.
class GuardChildOfTheFirstProcess : public GuardApplication,
                                    public ::testing::WithParamInterface<Who> {};

TEST_P(GuardChildOfTheFirstProcess, IsLeftToItByACopyInItsNamespace) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_as(GetParam(), inside));
  if (!inside)
    return;
  Running original;
  ASSERT_NO_FATAL_FAILURE(
      start(box, original,
            then_the_app({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"})));
  ASSERT_NO_FATAL_FAILURE(find_app(original));
  const std::string status =
      test_support::read_process_file("/proc/" + std::to_string(original.app) + "/status");
  ASSERT_NE(status.find("\nNSpid:\t" + std::to_string(original.app) + "\t1\n"), std::string::npos)
      << "the app is not its namespace's first process:\n"
      << status;
  ASSERT_NO_FATAL_FAILURE(run_a_job(original));

  Sandbox copy;
  ASSERT_NO_FATAL_FAILURE(copy_the_folder(copy));
  const auto argv = then_the_app(
      {"/usr/bin/nsenter", "--target", std::to_string(original.app), "--pid", "--mount", "--"});
  for (const char* name : {"the copy's first quit", "the copy's second quit"}) {
    Running beside;
    ASSERT_NO_FATAL_FAILURE(start(copy, beside, argv));
    ASSERT_NO_FATAL_FAILURE(find_app(beside));
    std::string said;
    EXPECT_EQ(quit(beside, said), 0) << name << ":\n" << said;
    EXPECT_TRUE(job_runs()) << name << " ended the original's job";
    EXPECT_FALSE(process_table::exited(guard_child)) << name << " ended the original's guard child";
  }
  ASSERT_NO_FATAL_FAILURE(expect_the_original_ends_its_job(original));
}

std::string who_row_name(const ::testing::TestParamInfo<Who>& row) {
  return who_name(row.param);
}

INSTANTIATE_TEST_SUITE_P(Who, GuardChildOfTheFirstProcess, ::testing::Values(Who::root, Who::user),
                         who_row_name);

// Which of the two runs on one data folder's job is in a time namespace whose boot clock is a day
// ahead of the machine's (as `unshare --time --boottime` sets it, or a restored container), where
// every start /proc gives it is a day later.
enum class Ahead { original, copy };

struct Clocks {
  Ahead ahead;
  Who who;
};

void PrintTo(const Clocks& row, std::ostream* out) {
  *out << (row.ahead == Ahead::original ? "the original's clock ahead, "
                                        : "the copy's clock ahead, ");
  PrintTo(row.who, out);
}

std::string clocks_name(const ::testing::TestParamInfo<Clocks>& row) {
  return std::string(row.param.ahead == Ahead::original ? "TheOriginalsClockAhead"
                                                        : "TheCopysClockAhead") +
         who_name(row.param.who);
}

class GuardChildOfAnotherClock : public GuardApplication,
                                 public ::testing::WithParamInterface<Clocks> {
 protected:
  void SetUp() override {
    GuardApplication::SetUp();
    const std::optional<uid_t> as =
        GetParam().who == Who::user ? std::optional<uid_t>(kUser) : std::nullopt;
    if (as) {
      if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
        GTEST_SKIP() << lacking;
    }
    if (const auto lacking = test_support::lacks_time_namespace(as); !lacking.empty())
      GTEST_SKIP() << lacking;
    if (as)
      user.emplace(kUser);
  }
  // Starts the app on `where`, in the namespace a day ahead when `ahead`; an ordinary user makes
  // it in a user namespace of its own.
  void start_on_clock(const Sandbox& where, Running& app, bool ahead) {
    if (!ahead) {
      ASSERT_NO_FATAL_FAILURE(start(where, app));
    } else {
      std::vector<std::string> between = {"/usr/bin/unshare"};
      if (user)
        between.insert(between.end(), {"--user", "--map-root-user"});
      between.insert(between.end(), {"--time", "--boottime", "86400", "--"});
      ASSERT_NO_FATAL_FAILURE(start(where, app, then_the_app({}, between)));
    }
    // setpriv and unshare each run the next program in their own process.
    app.app = app.child->pid();
  }
};

// The original runs a job, and a copy of its data folder is started and quit on another clock
// beside it: the copy finds the original's guard child and its application alive, whichever
// clock each started on, and leaves the job to it; the original's own quit ends it.
TEST_P(GuardChildOfAnotherClock, IsLeftToItsRunByACopyOfTheFolder) {
  Running original;
  ASSERT_NO_FATAL_FAILURE(start_on_clock(box, original, GetParam().ahead == Ahead::original));
  ASSERT_NO_FATAL_FAILURE(run_a_job(original));

  Sandbox copy;
  ASSERT_NO_FATAL_FAILURE(copy_the_folder(copy));
  for (const char* name : {"the copy's first quit", "the copy's second quit"}) {
    Running beside;
    ASSERT_NO_FATAL_FAILURE(start_on_clock(copy, beside, GetParam().ahead == Ahead::copy));
    std::string said;
    EXPECT_EQ(quit(beside, said), 0) << name << ":\n" << said;
    EXPECT_EQ(said, "") << name;
    EXPECT_TRUE(job_runs()) << name << " ended the original's job";
    EXPECT_FALSE(process_table::exited(guard_child)) << name << " ended the original's guard child";
  }
  ASSERT_NO_FATAL_FAILURE(expect_the_original_ends_its_job(original));
}

INSTANTIATE_TEST_SUITE_P(Clocks, GuardChildOfAnotherClock,
                         ::testing::Values(Clocks{Ahead::original, Who::root},
                                           Clocks{Ahead::copy, Who::root},
                                           Clocks{Ahead::original, Who::user}),
                         clocks_name);

// A /proc mounted with hidepid=invisible, as a hardened system mounts it, shows a user only the
// processes it may trace: the app keeps itself from tracing, so its guard child is hidden from
// its own user too. A copy of the data folder opened there while the original's job runs cannot
// tell that child's state: its quit says the shutdown is unconfirmed and leaves the job and its
// payload alone; once the original has ended, a later start there settles the copy.
class GuardChildHiddenFromItsUser : public GuardApplication {};

TEST_F(GuardChildHiddenFromItsUser, IsUnconfirmedForACopyOfTheFolderUntilItHasEnded) {
  // In the machine's first pid namespace, which every /proc shows whole to root: a namespace of
  // the test's own would make the hiding /proc another view of it, which no start can match.
  if (const auto lacking = test_support::lacks_machines_first_pid_namespace(); !lacking.empty())
    GTEST_SKIP() << lacking;
  ASSERT_NO_FATAL_FAILURE(as_the_user_beside_a_hiding_proc());
  if (IsSkipped())
    return;
  Running original;
  ASSERT_NO_FATAL_FAILURE(start(box, original));
  original.app = original.child->pid();
  ASSERT_NO_FATAL_FAILURE(run_a_job(original));

  Sandbox copy;
  ASSERT_NO_FATAL_FAILURE(copy_the_folder(copy));
  // A mount namespace of the start's own, whose /proc hides what its user may not trace.
  const auto argv =
      then_the_app({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                    "-c", "mount -t proc -o hidepid=invisible proc /proc && exec \"$@\"", "sh"});
  {
    Running beside;
    ASSERT_NO_FATAL_FAILURE(start(copy, beside, argv));
    beside.app = beside.child->pid();
    // The premise: the start sees its own process and not the guard child it was not made by.
    const std::string mounts =
        test_support::read_process_file("/proc/" + std::to_string(beside.app) + "/mountinfo");
    ASSERT_NE(mounts.find("hidepid=invisible"), std::string::npos) << mounts;
    std::string said;
    EXPECT_EQ(quit(beside, said), 1) << said;
    EXPECT_NE(said.find(kUnconfirmed), std::string::npos) << said;
    EXPECT_TRUE(job_runs()) << "the copy ended the original's job";
    EXPECT_FALSE(process_table::exited(guard_child)) << "the copy ended the original's guard child";
    EXPECT_TRUE(fs::exists(guard(copy) / "payload"));
  }
  ASSERT_NO_FATAL_FAILURE(expect_the_original_ends_its_job(original));
  // Never unconfirmed for good: once the child has ended, the copy is settled there too.
  std::string said;
  Running later;
  ASSERT_NO_FATAL_FAILURE(start(copy, later, argv));
  later.app = later.child->pid();
  EXPECT_EQ(quit(later, said), 0) << said;
  EXPECT_EQ(said.find(kUnconfirmed), std::string::npos) << said;
  EXPECT_TRUE(settled(copy));
}

// Who adopts the guard child once its app is killed: another copy of the app, on a data folder
// of its own, that started the app (and so outlives it as its nearest ancestor that adopts), or
// a process of root's that did, which an ordinary user may not look into.
enum class Adopter { another_app, roots_process };

struct Adoption {
  Adopter adopter;
  Who who;
};

void PrintTo(const Adoption& row, std::ostream* out) {
  *out << (row.adopter == Adopter::another_app ? "adopted by another app, "
                                               : "adopted by a process of root's, ");
  PrintTo(row.who, out);
}

// The app is SIGKILLed while its guard child is held with SIGSTOP, so that the child can neither
// see its app go nor end its job; the adopter lives on and passes for an application. The next
// start on the data folder finds the child's app gone: its quit ends the child and the job,
// settles the guard and is clean.
class GuardChildAdoptedByAnother : public GuardApplication,
                                   public ::testing::WithParamInterface<Adoption> {};

TEST_P(GuardChildAdoptedByAnother, IsSettledByTheNextStart) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_as(GetParam().who, inside));
  if (!inside)
    return;
  const fs::path adopting = app_binary().parent_path() / "adopting_parent";
  std::vector<std::string> argv = {adopting.string()};
  Sandbox other;
  if (GetParam().adopter == Adopter::another_app) {
    // The adopter runs as the other folder's app; the app it starts, and outlives, is this
    // folder's, with this folder's environment.
    argv = then_the_app(std::move(argv));
    argv.push_back("--child");
    argv.push_back("/usr/bin/env");
    argv.push_back("-i");
    for (auto& entry : env_of(box))
      argv.push_back(std::move(entry));
  } else {
    argv.push_back("--child");
  }
  argv = then_the_app(std::move(argv));

  // What the test started: the adopter, with the app below it.
  Running host;
  std::optional<Bridge> own;
  if (GetParam().adopter == Adopter::another_app) {
    const auto ready_before = requests_to(box, kReadyPath).size();
    ASSERT_NO_FATAL_FAILURE(start(other, host, argv));
    ASSERT_NO_FATAL_FAILURE(connect(box, *host.child, own, ready_before));
  } else {
    ASSERT_NO_FATAL_FAILURE(start(box, host, argv));
  }
  ASSERT_NO_FATAL_FAILURE(find_app(host));
  ASSERT_NO_FATAL_FAILURE(run_a_job(host));

  ASSERT_NO_FATAL_FAILURE(kill_the_app_leaving_its_child(host));
  const pid_t adopter = host.child->pid();

  ASSERT_NO_FATAL_FAILURE(expect_the_next_start_to_settle_it());
  // Root's process ends by itself once it has nothing left to adopt; the other app lives on.
  if (GetParam().adopter == Adopter::another_app) {
    const auto adopter_now = process_table::read(adopter);
    EXPECT_TRUE(adopter_now && adopter_now->live()) << "the other app was ended";
  }
}

// The user's app runs in a user namespace of the user's own (as a rootless container runs it),
// below a process of root's that adopts what it leaves, and is SIGKILLed while its guard child is
// held. A later start in that namespace, with a /proc that shows it only what it may trace, sees
// the guard child but not root's adopter: it cannot tell whether the child's application lives,
// and its quit says so, leaving the job and its payload alone. A start that can read the adopter
// then finds it is not the application: it ends the job and settles it.
class GuardChildAdoptedOutOfSight : public GuardApplication {
 protected:
  void adopted_out_of_sight(bool earlier_record);
  // The guards' records of their children as an earlier version wrote them, without the
  // application that started each (a job's program may rewrite them so too): kept as the user's
  // private files.
  void forget_the_application() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(guard(box))) {
      if (entry.path().filename() == "guard-child.json")
        found.push_back(entry.path());
    }
    ASSERT_FALSE(found.empty());
    // Each launch of the job had a guard child of its own.
    for (const auto& file : found) {
      auto record = json::parse(test_support::read_file(file));
      ASSERT_TRUE(record.contains("application")) << record.dump();
      record.erase("application");
      const fs::path written = file.parent_path() / ".guard-child.json.rewritten";
      test_support::write_file(written, record.dump());
      ASSERT_EQ(::chown(written.c_str(), kUser, kUser), 0);
      fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write);
      fs::rename(written, file);
    }
  }
};

TEST_F(GuardChildAdoptedOutOfSight, IsUnconfirmedUntilTheAdopterCanBeRead) {
  adopted_out_of_sight(false);
}

// The same with a guard an earlier version recorded, which names no application: its child's
// parent is looked at alone, and one that cannot be read is no more the application than one that
// is known not to be it.
class GuardChildOfAnEarlierVersionAdoptedOutOfSight : public GuardChildAdoptedOutOfSight {};

TEST_F(GuardChildOfAnEarlierVersionAdoptedOutOfSight, IsUnconfirmedUntilTheAdopterCanBeRead) {
  adopted_out_of_sight(true);
}

void GuardChildAdoptedOutOfSight::adopted_out_of_sight(bool earlier_record) {
  ASSERT_NO_FATAL_FAILURE(as_the_user_beside_a_hiding_proc());
  if (IsSkipped())
    return;
  // Made by the user, mapping it to root there, as rootless containers do.
  const std::vector<std::string> own_namespace = {"/usr/bin/unshare", "--user", "--map-root-user",
                                                  "--"};
  {
    auto probe = then_the_app({}, own_namespace, "/bin/true");
    process::LaunchOptions options;
    options.executable = fs::path(probe.front());
    options.argv = std::move(probe);
    const auto ran = process::run(std::move(options));
    if (!ran || !ran->status.success())
      GTEST_SKIP() << "needs a user namespace made by an ordinary user";
  }
  const auto argv = then_the_app(
      {(app_binary().parent_path() / "adopting_parent").string(), "--child"}, own_namespace);
  Running host;
  ASSERT_NO_FATAL_FAILURE(start(box, host, argv));
  ASSERT_NO_FATAL_FAILURE(find_app(host));
  ASSERT_NO_FATAL_FAILURE(run_a_job(host));
  ASSERT_NO_FATAL_FAILURE(kill_the_app_leaving_its_child(host));
  if (earlier_record) {
    ASSERT_NO_FATAL_FAILURE(forget_the_application());
  }

  {
    Running later;
    ASSERT_NO_FATAL_FAILURE(start(
        box, later,
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
         "mount -t proc -o hidepid=invisible proc /proc && exec \"$@\"", "sh", "/usr/bin/nsenter",
         "--target", std::to_string(guard_pid), "--user", "--", app_binary().string()}));
    later.app = later.child->pid();
    // The premise: what the start sees, seen from its namespaces, has the guard child and not
    // its adopter.
    process::LaunchOptions look;
    look.executable = fs::path("/usr/bin/nsenter");
    look.argv = {"nsenter",
                 "--target",
                 std::to_string(later.app),
                 "--mount",
                 "--user",
                 "--",
                 "/bin/sh",
                 "-c",
                 "test -e /proc/$0 && ! test -e /proc/$1",
                 std::to_string(guard_pid),
                 std::to_string(host.child->pid())};
    const auto looked = process::run(std::move(look));
    ASSERT_TRUE(looked && looked->status.success()) << "it sees the adopter, or not the child";
    std::string said;
    EXPECT_EQ(quit(later, said), 1) << said;
    EXPECT_NE(said.find(kUnconfirmed), std::string::npos) << said;
    EXPECT_TRUE(job_runs()) << "the job was ended on what could not be seen";
    EXPECT_FALSE(process_table::exited(guard_child));
    EXPECT_TRUE(fs::exists(guard(box) / "payload"));
  }
  ASSERT_NO_FATAL_FAILURE(expect_the_next_start_to_settle_it());
}

std::string adoption_name(const ::testing::TestParamInfo<Adoption>& row) {
  return std::string(row.param.adopter == Adopter::another_app ? "ByAnotherApp"
                                                               : "ByAProcessOfRoots") +
         who_name(row.param.who);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GuardChildAdoptedByAnother,
                         ::testing::Values(Adoption{Adopter::another_app, Who::root},
                                           Adoption{Adopter::another_app, Who::user},
                                           Adoption{Adopter::roots_process, Who::user}),
                         adoption_name);

}  // namespace
}  // namespace caldermoss::app_harness
