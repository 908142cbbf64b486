// Imported commands through the real `app`: a task provider with a saved project secret approved
// for the run, its output and exit delivered, its guard settled; and what a crash of `app` leaves
// of a run, a preview's or a coding agent's, and how it is settled afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../setup/run_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "cgroup_box/cgroup_box.hpp"
#include "file_access/private_records.hpp"
#include "full_pipe/full_pipe.hpp"
#include "imports/guard/driver/guard_stream_driver.hpp"
#include "imports/process/settlement/process_settlement.hpp"
#include "imports/process/task_cleanup/process_task_cleanup.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "memory_scan/memory_scan.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "service_manager/service_manager.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "source_fault/inspection.hpp"
#include "syscall_hold/syscall_hold.hpp"
#include "test_support/held_namespace.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"
#if defined(CALDERMOSS_EMBEDDED_BUNDLE)
#include "../../../../shared/job_cgroup/rewritten_record.hpp"
#include "update_host.hpp"
#endif

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace fixture = imports::grant_fixture;

constexpr const char* kReady = "/project-imports/process/native/ready";
constexpr const char* kAppend = "/project-imports/process/native/append";
constexpr const char* kPoll = "/project-imports/process/native/poll";
const std::string kSecret = "s3cr3t";
const std::string kTemporaryFilesRemain =
    "Temporary process files could not be fully cleaned; owned files remain available for the "
    "next startup.";
// Past the 300 s a test may run, so no slow runner sees it come first: the seconds a process
// sleeps that the test (or what it tests) ends, and the wait of a reply that must never arrive.
const std::string kOutlivesTheTest = "600";
// How far ahead of the machine's a clock set ahead is.
constexpr std::chrono::seconds kADay(86400);
using run_fixture::kPastTheTestMs;
// What a start says while it waits for a copy that quits.
constexpr std::string_view kCopyEnding =
    "A copy of Caldermoss is ending on this data folder; this start waits for it to end.";

// One imported-command job: the agent service's reference and its guard's marker.
struct Job {
  std::string ref;
  std::string marker;
};
// The grant fixture's own, which most tests run.
Job first_job() {
  return {fixture::kJob, fixture::grant()["processGrant"]["markerRef"].get<std::string>()};
}
// A job beside it, of the same import.
Job second_job() {
  return {"4d3c2b1a-0f9e-4d8c-8b7a-6f5e4d3c2b1a", "5e4d3c2b-1a0f-4e9d-9c8b-7a6f5e4d3c2b"};
}

using run_fixture::kReadsKey;

json ok(json result) {
  return json{{"ok", true}, {"result", std::move(result)}};
}

std::optional<imports::source_guard::GuardDirectory> load_guard(const fs::path& guard) {
  namespace source_guard = imports::source_guard;
  auto intent = file_access::private_records::read_record<source_guard::GuardIntent>(
      guard, source_guard::kIntentFile);
  if (!intent)
    return std::nullopt;
  auto loaded = source_guard::GuardDirectory::load(guard, intent->binding);
  if (!loaded)
    return std::nullopt;
  return std::move(*loaded);
}

// True when the guard proves its process group gone and its payload removed.
bool settled_whole(const fs::path& guard) {
  auto loaded = load_guard(guard);
  if (!loaded)
    return false;
  auto settlement = loaded->read_settlement(false);
  return settlement && *settlement &&
         (*settlement)->scope ==
             imports::source_guard::GuardSettlementScope::owned_process_group_v1 &&
         (*settlement)->shutdownConfirmed && (*settlement)->cleanupConfirmed;
}

bool has_settlement(const fs::path& guard) {
  auto loaded = load_guard(guard);
  EXPECT_TRUE(loaded) << guard;
  if (!loaded)
    return false;
  auto settlement = loaded->read_settlement(false);
  EXPECT_TRUE(settlement) << guard;
  return settlement && settlement->has_value();
}

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0;
}

bool still_runs(process::Child& process) {
  auto reaped = process.try_reap();
  return reaped && !reaped->has_value();
}

class ProcessRunApp : public AgentServiceTest {
 protected:
  // Starts `app` and waits until its runtime is ready and the agent service has its ready request
  // (a new one: the log keeps those of earlier instances), so its sweep of the guards is done.
  void launch(const json& poll_inputs, const json& extra_routes = json::array()) {
    const auto ready_before = requests_to(kReady).size();
    std::ofstream(events_file(), std::ios::app).close();
    fs::create_directories(grants());
    json routes = json::array({{{"method", "GET"},
                                {"path", "/projects/" + fixture::kProject},
                                {"status", 200},
                                {"body", {{"id", fixture::kProject}}}},
                               {{"method", "POST"},
                                {"path", kPoll},
                                {"status", 200},
                                {"times", 1},
                                {"body", ok({{"current", true}, {"inputs", poll_inputs}})}},
                               {{"method", "POST"},
                                {"path", kPoll},
                                {"status", 200},
                                {"delayMs", 50},
                                {"body", ok({{"current", true}, {"inputs", json::array()}})}}});
    for (auto it = extra_routes.rbegin(); it != extra_routes.rend(); ++it)
      routes.insert(routes.begin(), *it);
    write_file_atomically(box.root() / "routes.json", routes.dump());
    std::vector<std::string> extra = {
        "DEV_SIDECAR_EVENTS=" + events_file().string(),
        "DEV_SIDECAR_PROCESS_GRANTS=" + grants().string(),
        "DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string()};
    extra.insert(extra.end(), extra_env.begin(), extra_env.end());
    auto env = box.env(true, extra);
    if (edit_env)
      edit_env(env);
    if (user) {
      ASSERT_NO_FATAL_FAILURE(give_sandbox());
    }
    if (own_pid_namespace) {
      child.emplace(InPidNamespace{under_init, user ? &*user : nullptr, init_stays,
                                   sandbox_clock_ahead ? kADay : std::chrono::seconds(0)},
                    std::vector<std::string>{}, env);
    } else if (host_clock_ahead) {
      child.emplace(OnAnotherClock{user ? &*user : nullptr, kADay}, std::vector<std::string>{},
                    env);
    } else if (user) {
      child.emplace(*user, std::vector<std::string>{}, env);
    } else if (shared_output) {
      child.emplace(std::vector<std::string>{}, env, SharedOutput{});
    } else {
      child.emplace(std::vector<std::string>{}, env);
    }
    // Only the app just started answers: one killed before it may still hold the socket.
    auto connected = Bridge::connect_to_its_own(
        box.socket(), *child, user ? std::optional<uid_t>(user->id()) : std::nullopt);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    ASSERT_NO_FATAL_FAILURE(await_ready(*bridge, *child, ready_before));
    if (launched) {
      ASSERT_NO_FATAL_FAILURE(launched(child->pid()));
    }
  }
  // Until the app behind `its_bridge` has its runtime ready and the agent service has a ready
  // request past the first `ready_before`.
  void await_ready(Bridge& its_bridge, Child& app, std::size_t ready_before) const {
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const auto status = its_bridge.call("get_runtime_setup_status");
          return status["ok"] == true && status["result"]["status"] == "ready";
        },
        std::chrono::seconds(90)))
        << app.stderr_text();
    ASSERT_TRUE(
        test_support::eventually([&] { return requests_to(kReady).size() > ready_before; }));
  }
  // `app` with a workspace and the project's secret saved, ready for a run's request.
  void launch_with_secret(const json& poll_inputs, const json& extra_routes = json::array()) {
    ASSERT_NO_FATAL_FAILURE(launch(poll_inputs, extra_routes));
    work.emplace(box.data_dir());
    ASSERT_NO_FATAL_FAILURE(save_secret());
  }
  // A new instance after a crash; the lines the killed one was given are not given again.
  void relaunch(const json& extra_routes = json::array()) {
    std::ofstream(events_file(), std::ios::trunc).close();
    ASSERT_NO_FATAL_FAILURE(launch(json::array(), extra_routes));
  }
  void kill_app() {
    ::kill(child->pid(), SIGKILL);
    (void)child->wait(std::chrono::seconds(30));
    bridge.reset();
    child.reset();
  }
  // Kills `guard_child` and then the app, held first so that it ends nothing: the job is left to
  // a later run, from the folder alone.
  void kill_the_guard_child_and_the_app(const unique_fd::UniqueFd& guard_child) {
    ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
    ASSERT_TRUE(process_table::send_signal(guard_child, SIGKILL));
    ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(guard_child); },
                                         std::chrono::seconds(30)));
    kill_app();
    // The premise: nothing of the job was ended before the restart.
    ASSERT_TRUE(left_running()) << "the job was ended before the restart";
  }
  // Runs the secret-reading command and kills `app` once the run's exit is on disk but its append
  // is still unanswered: the started event and the output are taken, the exit's is held.
  void crash_before_the_exit_is_delivered() {
    const json held_appends =
        json::array({{{"method", "POST"},
                      {"path", kAppend},
                      {"status", 200},
                      {"times", 2},
                      {"body", ok({{"accepted", true}, {"current", true}})}},
                     // Every later one, the exit's and its resend, is answered only past the
                     // test's end: the app's own wait for it ends first, whatever the runner.
                     {{"method", "POST"},
                      {"path", kAppend},
                      {"status", 200},
                      {"delayMs", kPastTheTestMs},
                      {"body", ok({{"accepted", true}, {"current", true}})}}});
    ASSERT_NO_FATAL_FAILURE(
        launch_with_secret(json::array({{{"kind", "end"}, {"sequence", 1}}}), held_appends));
    request(grant_for({"-c", kReadsKey}));
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(guard() / "process-exit.json"); },
                                         std::chrono::seconds(60)))
        << child->stderr_text();
    kill_app();
  }
  std::string native() const {
    return json::parse(requests_to(kReady).back()["body"].get<std::string>())["nativeGeneration"];
  }
  // As the app's user, whose private files the guards' are, while it lives.
  std::optional<ActingAs> acting() const {
    if (!user)
      return std::nullopt;
    return std::optional<ActingAs>(std::in_place, user->id());
  }
  bool settled(const fs::path& guard) const {
    const auto as = acting();
    return settled_whole(guard);
  }
  bool settlement_recorded(const fs::path& guard) const {
    const auto as = acting();
    return has_settlement(guard);
  }
  // Gives the app's user everything in the sandbox and the owned copy, as a user's own files.
  void give_sandbox() const {
    std::vector<fs::path> roots = {box.root()};
    if (work)
      roots.push_back(work->copy().parent_path());
    for (const auto& root : roots)
      ASSERT_TRUE(user->give(root)) << root;
  }
  void request(const run_fixture::Json& grant) {
    const std::string job = grant["jobRef"];
    test_support::write_file(grants() / (job + ".json"), grant.dump());
    if (user) {
      ASSERT_NO_FATAL_FAILURE(give_sandbox());
    }
    std::ofstream(events_file(), std::ios::app)
        << R"({"type":"project.import.process_requested","jobRef":")" << job << "\"}\n";
  }
  // From the log itself: the ready request is one of them.
  std::vector<json> requests_to(const char* path) const {
    std::vector<json> out;
    for (const auto& r : test_support::read_json_lines(box.agent_log())) {
      if (r.value("path", "") == path)
        out.push_back(r);
    }
    return out;
  }
  std::vector<json> appended() const {
    std::vector<json> out;
    for (const auto& r : requests_to(kAppend))
      out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  bool exit_appended() const {
    for (const auto& record : appended()) {
      if (record["event"]["kind"] == "exit" || record["event"]["kind"] == "fault")
        return true;
    }
    return false;
  }
  run_fixture::Json grant_for(const std::vector<std::string>& args) {
    auto g = work->grant("/bin/sh", args, {"API_KEY"});
    g["nativeGeneration"] = native();
    // The project's secrets were written once.
    g["projectEnvironment"]["projectId"] = fixture::kProject;
    g["projectEnvironment"]["metadataRevision"] = 1;
    return g;
  }
  void save_secret(const std::string& value = kSecret) {
    const json saved =
        bridge->call("save_project_secret",
                     {{"projectId", fixture::kProject}, {"key", "API_KEY"}, {"value", value}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
  }
  fs::path processes() const { return box.data_dir() / "project-imports-native" / "processes"; }
  fs::path guard(const Job& job = first_job()) const { return processes() / job.marker; }
  // The child guard the command itself ran under (the others ran Git steps).
  fs::path stream_child() const {
    std::error_code error;
    for (fs::directory_iterator it(guard() / "payload" / "guards", error), end; !error && it != end;
         it.increment(error)) {
      if (fs::exists(it->path() / "stream-intent.json"))
        return it->path();
    }
    return {};
  }
  // The child guard of the command still running: the Git steps before it have settled theirs.
  fs::path running_child(const Job& job = first_job()) const {
    std::error_code error;
    for (fs::directory_iterator it(guard(job) / "payload" / "guards", error), end;
         !error && it != end; it.increment(error)) {
      if (fs::exists(it->path() / "started-groups") && !fs::exists(it->path() / "settlement.json"))
        return it->path();
    }
    return {};
  }
  // Whether an event of `kind` was appended, by any job or by `job`'s.
  bool appended_kind(const std::string& kind, const std::string& job = {}) const {
    for (const auto& record : appended()) {
      if (record["event"]["kind"] == kind && (job.empty() || record["jobRef"] == job))
        return true;
    }
    return false;
  }
  // Kills `app` once its command runs and has written its process id to `pid_file`; that id.
  std::optional<pid_t> kill_app_while_running(const fs::path& pid_file) {
    std::string text;
    const bool running = test_support::eventually(
        [&] {
          if (!appended_kind("started") || !fs::exists(pid_file))
            return false;
          text = test_support::read_file(pid_file);
          return !text.empty() && text.back() == '\n' && !stream_child().empty();
        },
        std::chrono::seconds(60));
    if (!running)
      return std::nullopt;
    kill_app();
    return static_cast<pid_t>(std::stol(text));
  }
  // Runs a preview command that leaves a process in a session of its own and becomes another,
  // each writing its id to a file, until both run. `before` runs first, in the command's shell,
  // and `after` once both ids are written, before the shell becomes the other process.
  void run_a_command_that_leaves_processes(const std::string& before = {},
                                           const std::string& after = {}) {
    ASSERT_NO_FATAL_FAILURE(launch(json::array()));
    work.emplace(box.data_dir());
    ASSERT_NO_FATAL_FAILURE(
        start_a_command_that_leaves_processes(first_job(), left, before, after));
  }
  // The same command as `job`, in the app that runs; what it leaves is held in `into`.
  void start_a_command_that_leaves_processes(const Job& job, std::vector<unique_fd::UniqueFd>& into,
                                             const std::string& before = {},
                                             const std::string& after = {}) {
    const std::string file = program_file(job).string();
    auto g = work->preview_grant(
        "preview_qa", "/bin/sh",
        {"-c", before + "setsid /bin/sleep " + kOutlivesTheTest +
                   " >/dev/null 2>&1 </dev/null & echo $! > " + file + ".escaped; echo $$ > " +
                   file + "; " + after + "exec /bin/sleep " + kOutlivesTheTest},
        {}, {{"PORT", "4173"}});
    g["jobRef"] = job.ref;
    g["processGrant"]["markerRef"] = job.marker;
    g["nativeGeneration"] = native();
    request(g);
    for (const auto& path : {program_file(job), fs::path(file + ".escaped")}) {
      std::string text;
      ASSERT_TRUE(test_support::eventually(
          [&] {
            text = fs::exists(path) ? test_support::read_file(path) : std::string();
            return appended_kind("started", job.ref) && text.ends_with('\n') &&
                   !running_child(job).empty();
          },
          std::chrono::seconds(60)))
          << child->stderr_text();
      const pid_t pid = static_cast<pid_t>(std::stol(text));
      // Held while the id surely names the command's process.
      auto pidfd = process_table::open_pidfd(pid);
      ASSERT_TRUE(pidfd) << path;
      // The premise of a user in a delegated cgroup: the job got a cgroup of its own below it.
      if (user && user->delegated()) {
        const auto in = user->cgroup_of(pid);
        ASSERT_TRUE(in && in->string().starts_with(job_cgroup::kNamePrefix))
            << path << " is in " << (in ? in->string() : "no cgroup of the user's");
      }
      into.push_back(std::move(*pidfd));
    }
  }
  // Inside, the test goes on; outside, the run inside has reported, or there is none.
  void go_alone(bool& inside, std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto alone = run_alone_in_pid_namespace(limit);
    if (!alone.skipped.empty())
      GTEST_SKIP() << alone.skipped;
    inside = alone.inside;
  }
  // `go_alone`, skipped where the system has no cgroup v2 this test may write.
  void go_alone_with_a_cgroup(bool& inside) {
    if (!job_cgroup::find_base())
      GTEST_SKIP() << "no cgroup v2 this test may write";
    ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  }
  // A process of the app's user beside the app, in that user's cgroup where it has one: one the
  // app could signal, and must not.
  std::expected<process::Child, process::ProcessError> users_own_bystander() const {
    process::LaunchOptions options;
    options.executable = fs::path("/bin/sleep");
    options.argv = {"sleep", kOutlivesTheTest};
    return user->spawn(std::move(options));
  }
  void await_the_runs_end() {
    ASSERT_TRUE(test_support::eventually([&] { return exit_appended(); }, std::chrono::seconds(60)))
        << child->stderr_text();
  }
  // A coding agent's job whose command sleeps, under way once its first event is in.
  void launch_a_coding_agents_job() {
    ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
    request(grant_for({"-c", "exec sleep 300"}));
    ASSERT_TRUE(
        test_support::eventually([&] { return !appended().empty(); }, std::chrono::seconds(60)))
        << child->stderr_text();
  }
  // The command's guard child: the only one that runs by then.
  void kill_the_guard_child(int signal = SIGKILL) {
    const auto guard_children = processes_of(child->pid(), app_binary());
    ASSERT_EQ(guard_children.size(), 1u);
    ASSERT_EQ(::kill(guard_children[0], signal), 0);
  }
  // The command's guard child killed, and then the app, held first so that it cannot end the
  // job: the job is a later run's to end, from the folder alone.
  void kill_the_guard_child_and_the_app() {
    const auto guard_children = processes_of(child->pid(), app_binary());
    ASSERT_EQ(guard_children.size(), 1u);
    auto guard_child = process_table::open_pidfd(guard_children[0]);
    ASSERT_TRUE(guard_child);
    ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app(*guard_child));
  }
  // Writes what an earlier version recorded of a group, for `leader`'s group: nothing can prove
  // it gone while it runs, and it is never signalled.
  void record_group(const fs::path& guard, process::Child& leader) const {
    const auto as = acting();
    const auto stat = process_table::read(leader.pid());
    ASSERT_TRUE(stat);
    const started_groups::StartedGroup record{leader.pid(), stat->start_time,
                                              boot_identity::read().value()};
    ASSERT_TRUE(file_access::private_records::write_record_new(
        guard / started_groups::kDirectory,
        std::to_string(record.group) + "-" + std::to_string(record.start_time) + ".json", record));
  }
  // Whether each process the command left still runs (a pidfd reads ready once it has ended).
  bool left_running() const {
    for (const auto& pidfd : left) {
      pollfd wait{pidfd.get(), POLLIN, 0};
      if (::poll(&wait, 1, 0) != 0)
        return false;
    }
    return !left.empty();
  }
  bool left_ended() const { return all_ended(left); }
  static bool all_ended(const std::vector<unique_fd::UniqueFd>& pidfds) {
    for (const auto& pidfd : pidfds) {
      pollfd wait{pidfd.get(), POLLIN, 0};
      if (::poll(&wait, 1, 0) != 1)
        return false;
    }
    return true;
  }
  json last_event() const {
    const auto records = appended();
    return records.empty() ? json() : records.back()["event"];
  }
  // Quits and expects the unconfirmed import shutdown to be reported; how long the quit took is
  // kept under `name`.
  void quit_unconfirmed(const std::string& name = "quit") {
    const auto quit_at = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(terminate_app());
    const auto status = child->wait(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << "the app did not exit:\n" << child->stderr_text();
    note_quit(name, quit_at);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(child->stderr_text().find(
                  "Import shutdown remains unconfirmed. Saved import work must be reviewed after "
                  "restart."),
              std::string::npos)
        << name;
    bridge.reset();
    child.reset();
  }
  // Ends the app the way the desktop would: status 0, having said nothing of files it left. Its
  // time reaches the test's output from a run in a pid namespace too.
  void quit_cleanly_saying_nothing_left(const std::string& name) {
    const auto quit_at = std::chrono::steady_clock::now();
    stop_cleanly(*child);
    say_how_long({0, std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - quit_at)});
    EXPECT_EQ(child->stderr_text().find(kTemporaryFilesRemain), std::string::npos)
        << name << ":\n"
        << child->stderr_text();
    bridge.reset();
    child.reset();
  }
  // The app itself is asked to quit: in a namespace of its own it is unshare's child, which
  // passes no signal on.
  void terminate_app() {
    if (!own_pid_namespace) {
      child->terminate();
      return;
    }
    const auto apps = apps_in_namespace();
    ASSERT_EQ(apps.size(), 1u) << "no app below unshare";
    ASSERT_EQ(::kill(apps[0], SIGTERM), 0);
  }
  // The app below unshare, or below the shell there.
  std::vector<pid_t> apps_in_namespace() const {
    auto apps = processes_of(child->pid(), app_binary());
    if (apps.empty() && under_init) {
      for (const pid_t shell : processes_of(child->pid(), fs::canonical("/bin/sh")))
        apps = processes_of(shell, app_binary());
    }
    return apps;
  }
  // Set by the user, as a shell's `prlimit` would: the soft limit alone, which it may raise again.
  bool set_soft_limit(const std::string& soft) const {
    return user->succeeds("prlimit --pid " + std::to_string(child->pid()) + " --nproc=" + soft +
                          ":");
  }
  void quit_cleanly(const std::string& name = "quit") {
    const auto quit_at = std::chrono::steady_clock::now();
    stop_cleanly(*child);
    note_quit(name, quit_at);
    bridge.reset();
    child.reset();
  }
  // Prints each quit's time, for whoever reads the log, and holds it to the exit's limits with
  // room for a loaded machine.
  void note_quit(const std::string& name, std::chrono::steady_clock::time_point quit_at) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - quit_at);
    std::printf("[ quit     ] %s: %.1f s\n", name.c_str(),
                static_cast<double>(took.count()) / 1000);
    EXPECT_LT(took, std::chrono::seconds(60)) << name;
  }
  // A quit that must confirm, unless one of the exit's import passes ran out of its time (the
  // machine's speed, not the product's verdict): then it is unconfirmed, and the quit after a
  // restart is clean.
  void quit_cleanly_unless_a_pass_ran_out() {
    // The shortest wait of a pass: for a guard child to finish.
    constexpr auto kExitPass = std::chrono::seconds(10);
    const auto quit_at = std::chrono::steady_clock::now();
    child->terminate();
    const auto status = child->wait(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << "the app did not exit";
    const auto took = std::chrono::steady_clock::now() - quit_at;
    if (*status != 0) {
      EXPECT_EQ(*status, 1);
      EXPECT_GE(took, kExitPass) << "unconfirmed before any pass ran out:\n"
                                 << child->stderr_text();
    }
    bridge.reset();
    child.reset();
    if (*status != 0) {
      ASSERT_NO_FATAL_FAILURE(relaunch());
      ASSERT_NO_FATAL_FAILURE(quit_cleanly());
    }
  }
  // Runs the command that leaves processes, with `recorded`'s group named in its guard's records
  // as an earlier version named groups, and ends its guard child with `signal`: the run's end is
  // reported unconfirmed. `stream` is the command's guard.
  void stop_the_guard_child_beside(process::Child& recorded, int signal, fs::path& stream) {
    ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
    stream = running_child();
    ASSERT_NO_FATAL_FAILURE(record_group(stream, recorded));
    ASSERT_TRUE(left_running());
    ASSERT_NO_FATAL_FAILURE(kill_the_guard_child(signal));
    ASSERT_NO_FATAL_FAILURE(await_the_runs_end());
    EXPECT_EQ(
        last_event(),
        (json{{"kind", "fault"}, {"code", "shutdown_unconfirmed"}, {"shutdownConfirmed", false}}));
  }
  // With a group only an earlier version's record names (`recorded`) running: the quit, and the
  // quit after a restart in the same boot, say the import shutdown is unconfirmed, and neither
  // the command's guard (`stream`) nor the run's is settled. Once the group has ended, the next
  // restart's quit finds nothing of the run left, settles it and is clean.
  void quits_are_unconfirmed_until_it_has_ended(const fs::path& stream, process::Child& recorded,
                                                const std::function<void()>& after_first = {}) {
    ASSERT_NO_FATAL_FAILURE(quit_unconfirmed());
    if (after_first)
      after_first();
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_unconfirmed());
    EXPECT_FALSE(settlement_recorded(stream));
    EXPECT_FALSE(settlement_recorded(guard()));
    EXPECT_TRUE(still_runs(recorded)) << "a group only named by a record was signalled";

    (void)recorded.kill();
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_cleanly());
    EXPECT_TRUE(settled(guard()));
    EXPECT_FALSE(fs::exists(guard() / "payload"));
  }
  // The cgroup the job of `stream` was given, from its record.
  std::optional<fs::path> job_cgroup_of(const fs::path& stream) const {
    const auto as = acting();
    auto record = file_access::private_records::read_record<job_cgroup::CgroupRecord>(
        stream / started_groups::kDirectory, job_cgroup::kRecordFile);
    if (!record)
      return std::nullopt;
    return fs::path(record->path);
  }
  // Runs the command that leaves processes: its guard (`stream`), its job's own cgroup where it
  // has one, and its guard child.
  void run_beside_its_guard_child(fs::path& stream, std::optional<fs::path>& cgroup,
                                  pid_t& guard_child) {
    ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
    stream = running_child();
    ASSERT_FALSE(stream.empty());
    cgroup = job_cgroup_of(stream);
    const auto guard_children = processes_of(child->pid(), app_binary());
    ASSERT_EQ(guard_children.size(), 1u);
    guard_child = guard_children[0];
  }
  // Waits for the line with a process id that a command writes to `file`, and holds that process
  // in `left`, ended at the end: its id.
  void hold_written_id(const fs::path& file, const std::string& failure, pid_t& pid) {
    std::string text;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          text = fs::exists(file) ? test_support::read_file(file) : std::string();
          return text.ends_with('\n');
        },
        std::chrono::seconds(60)))
        << failure;
    pid = static_cast<pid_t>(std::stol(text));
    auto pidfd = process_table::open_pidfd(pid);
    ASSERT_TRUE(pidfd) << file;
    left.push_back(std::move(*pidfd));
  }
  fs::path program_file(const Job& job = first_job()) const {
    return box.root() / (job.ref + ".pid");
  }
  fs::path events_file() const { return box.root() / "events.jsonl"; }
  fs::path grants() const { return box.root() / "grants"; }

  // First: the user the app may run as reaches the folders made after it.
  test_support::ReachableTemporaryRoot reachable_root;
  Sandbox box;
  // The ordinary user the app runs as, when not as the test's own.
  std::optional<AppUser> user;
  // More of the app's environment, and what is done to it once it is ready, before any job.
  std::vector<std::string> extra_env;
  // Changes the sandbox's own variables (HOME and the XDG bases) before the app is started.
  std::function<void(std::vector<std::string>&)> edit_env;
  // Its standard output and error one pipe, rather than its standard error alone.
  bool shared_output = false;
  // Started in a pid namespace of its own with its own /proc, as a sandbox starts it.
  bool own_pid_namespace = false;
  // There, as the child of a shell that is the namespace's first process.
  bool under_init = false;
  // And that shell lives on after the app, so the sandbox runs without it.
  bool init_stays = false;
  // The sandbox's boot clock, or the host app's, a day ahead of the machine's, in a time
  // namespace of its own.
  bool sandbox_clock_ahead = false;
  bool host_clock_ahead = false;
  std::function<void(pid_t)> launched;
  std::optional<run_fixture::Workspaces> work;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
  // What the command left running, by pidfd; killed through them at the end.
  std::vector<unique_fd::UniqueFd> left;
  // The same for a second job's command.
  std::vector<unique_fd::UniqueFd> left_beside;
  // The same, for what is not the job's own to end.
  std::vector<unique_fd::UniqueFd> left_others;

  void TearDown() override {
    for (const auto& pidfd : left)
      (void)process_table::send_signal(pidfd, SIGKILL);
    for (const auto& pidfd : left_beside)
      (void)process_table::send_signal(pidfd, SIGKILL);
    for (const auto& pidfd : left_others)
      (void)process_table::send_signal(pidfd, SIGKILL);
    AgentServiceTest::TearDown();
  }
};

// A process of the test's own, in a group of its own, that nothing of the app may end.
process::Child bystander() {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  options.argv = {"sleep", kOutlivesTheTest};
  return process::Child::spawn(std::move(options)).value();
}

// Makes `pid` end itself with `status`, as a tracer can: its next system call becomes
// exit_group(status). False when it cannot be traced, or makes no call within the bound.
bool make_it_exit(pid_t pid, int status) {
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0)
    return false;
  int wstatus = 0;
  if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 ||
      ::waitpid(pid, &wstatus, __WALL) != pid) {
    (void)::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return false;
  }
  // A stop at a call's entry has -ENOSYS in rax; a stop at its exit (the call the interrupt cut
  // short) is passed over.
  for (int stop = 0; stop < 1000; ++stop) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0 ||
        ::waitpid(pid, &wstatus, __WALL) != pid || !WIFSTOPPED(wstatus))
      return false;
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
      return false;
    if (regs.rax != static_cast<unsigned long long>(-ENOSYS))
      continue;
    regs.orig_rax = SYS_exit_group;
    regs.rdi = static_cast<unsigned long long>(status);
    return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0 &&
           ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
  }
  (void)::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return false;
}

// A process held in the kernel by the v1 freezer, where the system mounts one: no signal ends it,
// SIGKILL included, until it is thawed; thawed, however the test ends.
struct StuckInTheKernel : cgroup_box::Frozen {
  explicit StuckInTheKernel(pid_t pid) : Frozen(pid, "process-run-test") {}
};

// Who runs the app: the test's own user, or an ordinary user, whose desktop session's cgroup is
// delegated to it (the app's jobs then get cgroups below that one) or who has none the app may
// write (the jobs get the mark only).
enum class RunAs { root, user_with_cgroup, user_with_the_mark_only };

void PrintTo(RunAs as, std::ostream* out) {
  *out << (as == RunAs::root               ? "as root"
           : as == RunAs::user_with_cgroup ? "as a user in a delegated cgroup"
                                           : "as a user with the mark only");
}

std::string run_as_name(const ::testing::TestParamInfo<RunAs>& info) {
  return info.param == RunAs::root               ? "AsRoot"
         : info.param == RunAs::user_with_cgroup ? "AsAUserInADelegatedCgroup"
                                                 : "AsAUserWithTheMarkOnly";
}

class ProcessRunAppAs : public ProcessRunApp, public ::testing::WithParamInterface<RunAs> {
 protected:
  static constexpr uid_t kUser = 4242;

  // `go_alone`, and inside, `become`; skipped where the system has no cgroup to delegate.
  void go_alone_as_who(bool& inside) {
    if (GetParam() == RunAs::user_with_cgroup && !job_cgroup::find_base())
      GTEST_SKIP() << "no cgroup v2 to delegate here";
    ASSERT_NO_FATAL_FAILURE(go_alone(inside));
    if (inside) {
      ASSERT_NO_FATAL_FAILURE(become());
    }
  }
  // Inside it: the app's user, and processes beside the app that must live on: one of the
  // test's own and, as a user, one of that user's own in its cgroup, which the app could signal.
  void become() {
    if (GetParam() != RunAs::root) {
      user.emplace(kUser,
                   GetParam() == RunAs::user_with_cgroup ? job_cgroup::find_base() : std::nullopt);
      ASSERT_EQ(user->delegated(), GetParam() == RunAs::user_with_cgroup);
    }
    bystanders.push_back(bystander());
    if (user) {
      auto own = users_own_bystander();
      ASSERT_TRUE(own) << own.error().message;
      bystanders.push_back(std::move(*own));
    }
  }
  bool bystanders_run() {
    return std::ranges::all_of(bystanders, [](process::Child& one) { return still_runs(one); });
  }
  // Runs the command that leaves processes, which also starts `sleep` as another user (through
  // a set-user-id helper, as `sudo -u` would), until that runs; it is held as the last of
  // `left_others`.
  void run_beside_another_users_process() {
    // A root-owned copy of setpriv that runs as root whoever starts it.
    test_support::TempDir helpers;
    fs::permissions(helpers.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    const fs::path helper = helpers.path() / "setpriv";
    ASSERT_TRUE(fs::copy_file("/usr/bin/setpriv", helper));
    ASSERT_EQ(::chmod(helper.c_str(), 04755), 0);
    const fs::path other_file = box.root() / "other.pid";
    ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes(
        helper.string() + " --reuid=65534 --regid=65534 --clear-groups -- /bin/sleep " +
        kOutlivesTheTest +
        " >/dev/null 2>&1 "
        "</dev/null & echo $! > " +
        other_file.string() + "; "));
    std::string text;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          text = fs::exists(other_file) ? test_support::read_file(other_file) : std::string();
          if (!text.ends_with('\n'))
            return false;
          const fs::path proc = fs::path("/proc") / std::to_string(std::stol(text));
          struct stat st {};
          return ::stat(proc.c_str(), &st) == 0 && st.st_uid == 65534 &&
                 test_support::read_process_file(proc / "comm") == "sleep\n";
        },
        std::chrono::seconds(60)))
        << "the other user's process did not start";
    other_pid = static_cast<pid_t>(std::stol(text));
    auto other = process_table::open_pidfd(other_pid);
    ASSERT_TRUE(other);
    // Ended at the end whatever the outcome, as the others are.
    left_others.push_back(std::move(*other));
    ASSERT_TRUE(left_running());
  }
  bool other_runs() const {
    pollfd wait{left_others.back().get(), POLLIN, 0};
    return ::poll(&wait, 1, 0) == 0;
  }

  std::vector<process::Child> bystanders;
  pid_t other_pid = -1;
};

// Rows the app runs as root and as a user in a delegated cgroup, as a desktop user runs it.
class ProcessRunAppAsEither : public ProcessRunAppAs {};
// Rows that only an ordinary user meets, with and without a cgroup of the app's.
class ProcessRunAppAsUser : public ProcessRunAppAs {};
// Rows of what only a cgroup tells apart.
class ProcessRunAppInADelegatedCgroup : public ProcessRunAppAs {};

TEST_F(ProcessRunApp, ATaskProviderGetsItsSecretAndItsRunIsDeliveredWithoutTheValueLeaving) {
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array({{{"kind", "end"}, {"sequence", 1}}})));
  request(grant_for({"-c", kReadsKey}));
  ASSERT_TRUE(test_support::eventually([&] { return exit_appended(); }, std::chrono::seconds(60)))
      << child->stderr_text();

  const auto records = appended();
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["sequence"], i + 1) << "no gap";
    if (records[i]["event"]["kind"] == "stdout")
      out += records[i]["event"]["data"].get<std::string>();
  }
  EXPECT_EQ(out, "{\"t\":\"hi6\"}\n");
  const json& exit = records.back()["event"];
  ASSERT_EQ(exit["kind"], "exit") << exit.dump();
  EXPECT_EQ(exit["exitCode"], 0);
  ASSERT_TRUE(exit["consumerReceipt"].is_object()) << exit.dump();
  EXPECT_EQ(exit["consumerReceipt"]["approvedKeys"], json::array({"API_KEY"}));

  // The guard keeps its records and settlement, and no payload.
  for (const char* name : {"intent.json", "process-binding.json", "process-exit.json"})
    EXPECT_TRUE(fs::exists(guard() / name)) << name;
  EXPECT_TRUE(fs::exists(guard() / "settlement.json") ||
              fs::exists(guard() / "cleanup-settlement.json"));
  EXPECT_FALSE(fs::exists(guard() / "payload"));

  stop_cleanly(*child);
  for (const auto& r : test_support::read_json_lines(box.agent_log()))
    EXPECT_EQ(r.dump().find(kSecret), std::string::npos) << r.dump().substr(0, 200);
  EXPECT_EQ(child->stderr_text().find(kSecret), std::string::npos);
  EXPECT_TRUE(files_holding(box.root(), kSecret).empty());
}

// Project values that JSON writes escaped, each with the length the command must see. The value
// stands in the source only in pieces shorter than the scan's window.
struct EscapedValue {
  const char* what;
  memory_scan::Hidden value;
  std::size_t length;
};

void PrintTo(const EscapedValue& row, std::ostream* out) {
  *out << row.what;
}

class LaunchResidue : public ProcessRunApp, public ::testing::WithParamInterface<EscapedValue> {};

TEST_P(LaunchResidue, NoPieceOfTheValueStaysInTheAppWhileTheCommandRunsOrAfter) {
  const auto& value = GetParam().value;
  const fs::path go = box.root() / "go";
  // The command checks the value's length and waits for the test's word and the end of its
  // input; it never prints the value.
  const std::string command =
      ". \"$CLAUDE_ENV_FILE\"; [ \"${#API_KEY}\" = " + std::to_string(GetParam().length) +
      " ] || exit 3; until [ -e " + go.string() + " ]; do sleep 0.05; done; cat >/dev/null";
  ASSERT_NO_FATAL_FAILURE(launch(json::array({{{"kind", "end"}, {"sequence", 1}}})));
  if (const auto lacking = test_support::lacks_tracing(child->pid(), "mem"); !lacking.empty())
    GTEST_SKIP() << lacking;
  // The premise: the string functions this row chose are those of the app it scans.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
    const std::string environment =
        test_support::read_process_file("/proc/" + std::to_string(child->pid()) + "/environ");
    EXPECT_NE((std::string(1, '\0') + environment)
                  .find(std::string("\0GLIBC_TUNABLES=", 16) + tunables + std::string(1, '\0')),
              std::string::npos)
        << "the app runs without this row's string functions";
  }
  work.emplace(box.data_dir());
  ASSERT_NO_FATAL_FAILURE(save_secret(std::string(memory_scan::reveal(value).reveal())));
  // As the launch's JSON text writes it, too.
  std::string escaped = json(std::string(memory_scan::reveal(value).reveal())).dump();
  const auto escaped_value =
      memory_scan::hide(std::string_view(escaped).substr(1, escaped.size() - 2));
  secret::wipe(escaped);

  const auto nothing_left = [&](const char* when) {
    for (const auto* form : {&value, &escaped_value}) {
      auto found = memory_scan::find(*form, child->pid());
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, std::vector<memory_scan::Finding>{}) << when << ":\n"
                                                             << memory_scan::describe(*found);
    }
  };
  request(grant_for({"-c", command}));
  ASSERT_TRUE(
      test_support::eventually([&] { return appended_kind("started"); }, std::chrono::seconds(60)))
      << child->stderr_text();
  ASSERT_NO_FATAL_FAILURE(nothing_left("while the command runs"));

  test_support::write_file(go, "");
  ASSERT_TRUE(test_support::eventually([&] { return exit_appended(); }, std::chrono::seconds(60)))
      << child->stderr_text();
  EXPECT_EQ(last_event()["kind"], "exit") << last_event().dump();
  EXPECT_EQ(last_event()["exitCode"], 0) << "the command got another value";
  ASSERT_NO_FATAL_FAILURE(nothing_left("after the run"));
  stop_cleanly(*child);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LaunchResidue,
    ::testing::Values(
        EscapedValue{"LineFeed", memory_scan::hide({"4839205", "71836\n", "6172540", "93728"}), 25},
        EscapedValue{"BackslashN", memory_scan::hide({"4839205", "71836\\", "n617254", "093728"}),
                     26}),
    [](const auto& row) { return std::string(row.param.what); });

// A value the user types into a running job's input (a password at a prompt) goes through the
// app's relay, and so through the vector registers of the threads that relay it. No thread the app
// makes from then on, while the job runs, starts with a piece of it: each is read as it starts,
// before its first instruction, when it holds only what the kernel copied from its maker.
class TypedInputResidue : public ProcessRunApp {
 protected:
  // The next poll answers the end of the job's input, in place of the typed line already taken.
  void end_the_input() {
    const fs::path routes = box.root() / "routes.json";
    json all = json::parse(test_support::read_file(routes));
    for (auto& route : all) {
      if (route["path"] == kPoll && route.contains("times"))
        route["body"] =
            ok({{"current", true}, {"inputs", json::array({{{"kind", "end"}, {"sequence", 2}}})}});
    }
    write_file_atomically(routes, all.dump());
  }
};

TEST_F(TypedInputResidue, NoThreadMadeAfterAValueIsTypedIntoARunningJobStartsWithAPieceOfIt) {
  const auto value = memory_scan::hidden_letters(40, 0x9E3779B97F4A7C15u);
  const fs::path got = box.root() / "got";
  // The command reads the typed line, says it has it, and reads on to the end of its input.
  const std::string command = "IFS= read -r line; [ \"${#line}\" = 40 ] || exit 3; : > " +
                              got.string() + "; cat >/dev/null";
  std::string typed(memory_scan::reveal(value).reveal());
  typed += '\n';
  const json input = json::array({{{"kind", "input"}, {"sequence", 1}, {"data", typed}}});
  secret::wipe(typed);
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(input));
  if (const auto lacking = test_support::lacks_tracing(child->pid(), "mem"); !lacking.empty())
    GTEST_SKIP() << lacking;
  // The premise: the string functions this row chose are those of the app it reads.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
    const std::string environment =
        test_support::read_process_file("/proc/" + std::to_string(child->pid()) + "/environ");
    EXPECT_NE((std::string(1, '\0') + environment)
                  .find(std::string("\0GLIBC_TUNABLES=", 16) + tunables + std::string(1, '\0')),
              std::string::npos)
        << "the app runs without this row's string functions";
  }
  std::vector<syscall_hold::Birth> made;
  std::size_t before = 0;
  {
    // Every thread made from before the job starts, and so from before the value is relayed.
    syscall_hold::ThreadBirths births(child->pid(), value);
    if (!births.following())
      GTEST_SKIP() << "needs to trace every thread of the app (root, or a tracer it allows)";
    request(grant_for({"-c", command}));
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(got) || exit_appended(); },
                                         std::chrono::seconds(60)))
        << child->stderr_text();
    ASSERT_TRUE(fs::exists(got)) << "the command never got the typed line: " << last_event().dump();
    before = births.births().size();
    const std::size_t polled = requests_to(kPoll).size();
    // A window's connection gets threads of its own, whatever the relay makes.
    auto another = Bridge::connect_to_its_own(box.socket(), *child);
    ASSERT_TRUE(another.has_value());
    EXPECT_EQ(another->call("get_runtime_setup_status")["ok"], true);
    // And the job's relay goes on: its next polls answered, with nothing typed.
    ASSERT_TRUE(test_support::eventually(
        [&] {
          return births.births().size() >= before + 2 && requests_to(kPoll).size() >= polled + 10;
        },
        std::chrono::seconds(60)))
        << "no thread was made, or the job no longer polls, after the value was typed";
    made = births.births();
  }
  ASSERT_NO_FATAL_FAILURE(end_the_input());
  await_the_runs_end();
  EXPECT_EQ(last_event()["kind"], "exit") << last_event().dump();
  EXPECT_EQ(last_event()["exitCode"], 0);

  std::size_t carrying = 0;
  std::string which;
  for (const auto& birth : made) {
    ASSERT_GE(birth.holding, 0) << "the registers of thread " << birth.thread << " were not read";
    if (birth.holding == 0)
      continue;
    ++carrying;
    which += "thread " + std::to_string(birth.thread) + ": " + std::to_string(birth.holding) +
             " registers, up to " + std::to_string(birth.longest) + " bytes\n";
  }
  std::printf("[ threads  ] %zu made while the job ran, %zu after the value was typed\n",
              made.size(), made.size() - before);
  EXPECT_EQ(carrying, 0u) << carrying << " of " << made.size()
                          << " threads started with a piece of the value:\n"
                          << which;
  // Nor any thread's stack, nor anything else of the app, holds a piece once the job has ended.
  const auto found = memory_scan::find(value, child->pid());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<memory_scan::Finding>{}) << memory_scan::describe(*found);
  stop_cleanly(*child);
}

TEST_F(ProcessRunApp, ARunCutShortByACrashIsSettledThroughScopedRecovery) {
  ASSERT_NO_FATAL_FAILURE(crash_before_the_exit_is_delivered());

  // The next instance has a native generation of its own, and no request for the job again; the
  // scan recovers what the killed one left and reports the run with the job that ran it.
  ASSERT_NO_FATAL_FAILURE(relaunch());
  std::mutex lock;
  auto found = imports::process_task_cleanup::recover_task_owners(
      {processes(), &lock,
       [&] { return std::expected<std::string, source_fault::SourceFault>(native()); }},
      fixture::kProject, fixture::kTask, "run-1", true);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].jobRefs, std::vector<std::string>{fixture::kJob});
  EXPECT_EQ((*found)[0].runId, "run-1");
  EXPECT_EQ((*found)[0].workspacePath, work->worktree().string());
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  stop_cleanly(*child);
}

TEST_F(ProcessRunApp, ACancelledRunSendsTheSettlementOfTheProcessesACrashLeftAsItsReceipt) {
  ASSERT_NO_FATAL_FAILURE(crash_before_the_exit_is_delivered());

  // The run's cancel asks for a native receipt; the restarted app finds what the killed one left
  // for that task and run, and sends its settlement back to the instance that asked.
  const std::string run = "/agent-providers/runs/run-1";
  const json record = {
      {"runId", "run-1"},           {"projectId", fixture::kProject},
      {"taskId", fixture::kTask},   {"agentBundle", nullptr},
      {"provider", "codex_cli"},    {"status", "canceled"},
      {"artifacts", json::array()}, {"metadata", {{"nativeShutdownReceiptRequired", true}}}};
  ASSERT_NO_FATAL_FAILURE(relaunch(json::array({{{"method", "DELETE"},
                                                 {"path", run + "?forceInputHandoff=true"},
                                                 {"status", 200},
                                                 {"body", record}},
                                                {{"method", "POST"},
                                                 {"path", run + "/native-shutdown"},
                                                 {"status", 200},
                                                 {"body", record}}})));
  const json cancelled = bridge->call("cancel_external_agent_provider_run",
                                      {{"runId", "run-1"}, {"forceInputHandoff", true}});
  ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["result"]["runId"], "run-1");

  std::vector<json> receipts;
  for (const auto& r : test_support::read_json_lines(box.agent_log())) {
    if (r.value("path", "") == run + "/native-shutdown")
      receipts.push_back(json::parse(r["body"].get<std::string>()));
  }
  ASSERT_EQ(receipts.size(), 1u);
  const json& receipt = receipts[0];
  EXPECT_EQ(receipt["runId"], "run-1");
  EXPECT_EQ(receipt["taskId"], fixture::kTask);
  EXPECT_EQ(receipt["jobRefs"], json::array({fixture::kJob}));
  EXPECT_EQ(receipt["workspacePath"], work->worktree().string());
  EXPECT_TRUE(receipt["settlementRef"].is_string() && !receipt["settlementRef"].empty())
      << receipt.dump();
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  stop_cleanly(*child);
}

TEST_F(ProcessRunApp, APreviewWhoseAppIsKilledIsSettledByItsGuardChildAndThenFromItsFiles) {
  ASSERT_NO_FATAL_FAILURE(launch(json::array()));
  work.emplace(box.data_dir());
  const fs::path pid_file = box.root() / "program.pid";
  auto g = work->preview_grant(
      "preview_qa", "/bin/sh",
      {"-c", "echo $$ > " + pid_file.string() + "; exec /bin/sleep " + kOutlivesTheTest}, {},
      {{"PORT", "4173"}});
  g["nativeGeneration"] = native();
  request(g);
  const auto program = kill_app_while_running(pid_file);
  ASSERT_TRUE(program) << child->stderr_text();
  const fs::path stream = stream_child();

  // Its input closed, the guard child stops the program's group and settles its own guard; the
  // run's guard, whose owner died, is left open.
  EXPECT_TRUE(
      test_support::eventually([&] { return process_gone(*program); }, std::chrono::seconds(30)));
  EXPECT_TRUE(
      test_support::eventually([&] { return settled_whole(stream); }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(stream / "payload"));
  EXPECT_FALSE(has_settlement(guard()));
  EXPECT_FALSE(fs::exists(guard() / "process-exit.json"));

  // The next instance settles the job from what is on disk, for its own generation.
  ASSERT_NO_FATAL_FAILURE(relaunch());
  auto settled = imports::process_settlement::settle_preview(processes(), fixture::kJob,
                                                             fixture::kWorktree, native());
  ASSERT_TRUE(settled) << source_fault::json_name(settled.error().kind());
  EXPECT_TRUE(*settled);
  EXPECT_TRUE(settled_whole(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  stop_cleanly(*child);
}

TEST_F(ProcessRunApp, ACodingAgentWhoseAppIsKilledStaysUnsettledUntilItsBootHasPassed) {
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
  const fs::path pid_file = box.root() / "program.pid";
  request(grant_for(
      {"-c", "echo $$ > " + pid_file.string() + "; exec /bin/sleep " + kOutlivesTheTest}));
  const auto program = kill_app_while_running(pid_file);
  ASSERT_TRUE(program) << child->stderr_text();
  const fs::path stream = stream_child();

  // The agent's process group is stopped, but a failed agent run cannot vouch for its own end.
  EXPECT_TRUE(
      test_support::eventually([&] { return process_gone(*program); }, std::chrono::seconds(30)));
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(stream / "stream-failure.json"); },
                                       std::chrono::seconds(30)));
  EXPECT_FALSE(has_settlement(stream));

  ASSERT_NO_FATAL_FAILURE(relaunch());
  std::mutex lock;
  const imports::process_task_cleanup::ScopedOwners owners{
      processes(), &lock,
      [&] { return std::expected<std::string, source_fault::SourceFault>(native()); }};
  auto in_this_boot = imports::process_task_cleanup::recover_task_owners(
      owners, fixture::kProject, fixture::kTask, "run-1", true);
  ASSERT_TRUE(in_this_boot) << in_this_boot.error();
  EXPECT_TRUE(in_this_boot->empty());
  EXPECT_FALSE(has_settlement(guard()));

  // As after a restart of the machine: the guard was stamped by a boot that has passed.
  fs::remove(guard() / "boot-owner.json");
  auto owner = load_guard(guard());
  ASSERT_TRUE(owner);
  auto stamped =
      imports::source_guard::stamp_for_boot(*owner, "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(stamped) << source_fault::json_name(stamped.error().kind());
  auto after_boot = imports::process_task_cleanup::recover_task_owners(
      owners, fixture::kProject, fixture::kTask, "run-1", true);
  ASSERT_TRUE(after_boot) << after_boot.error();
  ASSERT_EQ(after_boot->size(), 1u);
  EXPECT_EQ((*after_boot)[0].jobRefs, std::vector<std::string>{fixture::kJob});
  EXPECT_TRUE(settled_whole(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  stop_cleanly(*child);
}

// A guarded job whose app alone is killed: its guard child ends the job when its input closes,
// and the next start's quit settles the rest of the job's folder, its payload with it (a coding
// agent's held the project's secret), and is clean.
enum class KilledAlone { preview, coding_agent };

void PrintTo(KilledAlone row, std::ostream* out) {
  *out << (row == KilledAlone::preview ? "a preview" : "a coding agent");
}

std::string killed_alone_name(const ::testing::TestParamInfo<KilledAlone>& row) {
  return row.param == KilledAlone::preview ? "APreview" : "ACodingAgent";
}

class ProcessRunAppKilledAlone : public ProcessRunApp,
                                 public ::testing::WithParamInterface<KilledAlone> {};

TEST_P(ProcessRunAppKilledAlone, TheNextStartsQuitSettlesItsFolderAndLeavesNoPayload) {
  const fs::path pid_file = box.root() / "program.pid";
  const std::vector<std::string> args = {
      "-c", "echo $$ > " + pid_file.string() + "; exec /bin/sleep " + kOutlivesTheTest};
  if (GetParam() == KilledAlone::preview) {
    ASSERT_NO_FATAL_FAILURE(launch(json::array()));
    work.emplace(box.data_dir());
    auto g = work->preview_grant("preview_qa", "/bin/sh", args, {}, {{"PORT", "4173"}});
    g["nativeGeneration"] = native();
    request(g);
  } else {
    ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
    request(grant_for(args));
  }
  const auto program = kill_app_while_running(pid_file);
  ASSERT_TRUE(program) << child->stderr_text();
  const fs::path stream = stream_child();
  // The premise: the guard child has ended the program and come to its own end.
  ASSERT_TRUE(
      test_support::eventually([&] { return process_gone(*program); }, std::chrono::seconds(30)));
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return GetParam() == KilledAlone::preview
                   ? settled_whole(stream)
                   : fs::exists(stream / imports::source_guard::kStoppedChildFile);
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(fs::exists(guard() / "payload"));

  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly("the next start's quit"));
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  EXPECT_EQ(files_holding(processes(), kSecret), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Jobs, ProcessRunAppKilledAlone,
                         ::testing::Values(KilledAlone::preview, KilledAlone::coding_agent),
                         killed_alone_name);

TEST_F(ProcessRunApp, AnExitWithARunInFlightEndsItAndReportsTheShutdownUnconfirmed) {
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
  request(grant_for({"-c", "exec sleep " + kOutlivesTheTest}));
  ASSERT_TRUE(
      test_support::eventually([&] { return !appended().empty(); }, std::chrono::seconds(60)))
      << child->stderr_text();

  // A coding agent stopped by a cancel cannot confirm its own end, so the exit says so.
  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed());
  const auto records = appended();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(
      records.back()["event"],
      (json{{"kind", "fault"}, {"code", "shutdown_unconfirmed"}, {"shutdownConfirmed", false}}));
}

// A second start on the same data folder from another session (another runtime folder, or none)
// hands its launch over and ends with 0: it never comes up beside the first, so nothing of the
// running job is ended by its quit, and the job runs on under the first copy.
TEST_F(ProcessRunApp, ASecondStartFromAnotherSessionHandsOverAndTheJobRunsOn) {
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
  const fs::path pid_file = program_file();
  request(grant_for({"-c", "echo $$ > " + pid_file.string() + ".new; mv " + pid_file.string() +
                               ".new " + pid_file.string() + "; exec sleep " + kOutlivesTheTest}));
  pid_t command = -1;
  ASSERT_NO_FATAL_FAILURE(hold_written_id(pid_file, "the command wrote no process id", command));
  const auto guard_children =
      helpers_of(child->pid(), imports::guard_stream_driver::kGuardChildArgument);
  ASSERT_EQ(guard_children.size(), 1u);

  const fs::path other = box.root() / "other-runtime";
  fs::create_directories(other);
  fs::permissions(other, fs::perms::owner_all);
  for (const std::string& runtime : {other.string(), std::string()}) {
    SCOPED_TRACE(runtime.empty() ? "no runtime folder" : "another runtime folder");
    std::vector<std::string> env;
    for (auto& entry : box.env(false)) {
      if (!entry.starts_with("XDG_RUNTIME_DIR="))
        env.push_back(entry);
    }
    if (!runtime.empty())
      env.push_back("XDG_RUNTIME_DIR=" + runtime);
    Child second({}, env);
    const auto status = second.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << second.stderr_text();
    // An agent service the second start left would now be the test's: it adopts orphans.
    EXPECT_TRUE(agent_services_of(::getpid()).empty()) << "the second start left an agent service";
    EXPECT_EQ(::kill(command, 0), 0) << "the job's command was ended";
    EXPECT_EQ(::kill(guard_children[0], 0), 0) << "the job's guard child was ended";
    EXPECT_FALSE(child->wait(std::chrono::milliseconds(0)).has_value());
  }
  EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
  // Still its job: the first copy's quit meets it running.
  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed());
}

// A start made while the copy quits with a preview job still to end, from the same session or
// from another runtime folder: it is not taken by the quitting copy. It waits for that copy's end,
// which ends the job itself, and then comes up and serves. The quit is held where the job ends:
// the agent service takes the job's last record only once the test lets it.
class ProcessRunAppQuitting : public ProcessRunApp,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(ProcessRunAppQuitting, AStartDuringTheQuitWaitsForItsEndThenComesUp) {
  const std::string_view session = GetParam();
  ASSERT_NO_FATAL_FAILURE(launch(json::array()));
  work.emplace(box.data_dir());
  const fs::path pid_file = program_file();
  auto g = work->preview_grant(
      "preview_qa", "/bin/sh",
      {"-c", "echo $$ > " + pid_file.string() + ".new; mv " + pid_file.string() + ".new " +
                 pid_file.string() + "; exec /bin/sleep " + kOutlivesTheTest},
      {}, {{"PORT", "4173"}});
  g["nativeGeneration"] = native();
  request(g);
  pid_t program = -1;
  ASSERT_NO_FATAL_FAILURE(hold_written_id(pid_file, "the preview wrote no process id", program));
  ASSERT_TRUE(
      test_support::eventually([&] { return appended_kind("started") && !running_child().empty(); },
                               std::chrono::seconds(60)))
      << child->stderr_text();
  // From here the job's records are taken once `release` exists.
  const fs::path release = box.root() / "release-appends";
  json routes = json::parse(test_support::read_file(box.root() / "routes.json"));
  routes.insert(routes.begin(), json{{"method", "POST"},
                                     {"path", kAppend},
                                     {"status", 200},
                                     {"heldUntil", release.string()},
                                     {"body", ok({{"accepted", true}, {"current", true}})}});
  write_file_atomically(box.root() / "routes.json", routes.dump());
  const auto appends_before = requests_to(kAppend).size();

  const auto quit_at = std::chrono::steady_clock::now();
  child->terminate();
  // The premise: the quit is held by the job's end, its record on the way to the agent service.
  ASSERT_TRUE(test_support::eventually([&] { return requests_to(kAppend).size() > appends_before; },
                                       std::chrono::seconds(60)))
      << child->stderr_text();
  const auto held_at = std::chrono::steady_clock::now();
  // What is held is the job's exit, its end confirmed by the quit, before anything else started.
  const json held = last_event();
  EXPECT_EQ(held["kind"], "exit") << held.dump();
  EXPECT_EQ(held["shutdownConfirmed"], true) << held.dump();
  EXPECT_TRUE(left_ended()) << "the quit left the preview running";

  const fs::path second_bridge = box.root() / "second.sock";
  std::vector<std::string> env;
  for (auto& entry : box.env(false, {"CALDERMOSS_HEADLESS_BRIDGE=" + second_bridge.string()})) {
    if (session == "another runtime folder" && entry.starts_with("XDG_RUNTIME_DIR="))
      continue;
    env.push_back(entry);
  }
  if (session == "another runtime folder") {
    const fs::path other = box.root() / "other-runtime";
    fs::create_directories(other);
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
    env.push_back("XDG_RUNTIME_DIR=" + other.string());
  }
  Child second({}, env);
  std::string said;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        said += second.stderr_so_far();
        return said.find(kCopyEnding) != std::string::npos ||
               second.wait(std::chrono::milliseconds(0)).has_value();
      },
      std::chrono::seconds(60)));
  ASSERT_NE(said.find(std::string(kCopyEnding) + "\n"), std::string::npos)
      << "the second start did not wait for the quitting copy (its status "
      << second.wait(std::chrono::milliseconds(0)).value_or(-1) << "):\n"
      << said;
  ASSERT_FALSE(child->wait(std::chrono::milliseconds(0)).has_value()) << "the quit was not held";

  test_support::write_file(release, "");
  const auto released_at = std::chrono::steady_clock::now();
  const auto status = child->wait(std::chrono::seconds(90));
  const auto first_ended_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(status.has_value()) << "the first copy did not exit:\n" << child->stderr_text();
  EXPECT_EQ(*status, 0) << child->stderr_text();
  EXPECT_TRUE(settled(guard()));
  auto reached = Bridge::connect(second_bridge, second);
  const auto up_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(reached.has_value()) << "the second start ended: " << said << second.stderr_text();
  const auto ms = [&](std::chrono::steady_clock::time_point at) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at - quit_at).count());
  };
  std::printf(
      "[ quit     ] the job's end held from %lld ms, let go at %lld ms, the copy ended at %lld "
      "ms, the second start up at %lld ms\n",
      ms(held_at), ms(released_at), ms(first_ended_at), ms(up_at));
  wait_healthy(*reached);
  bridge.reset();
  child.reset();
  stop_cleanly(second);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ProcessRunAppQuitting,
                         ::testing::Values("the same session", "another runtime folder"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param) == "the same session"
                                      ? std::string("FromTheSameSession")
                                      : std::string("FromAnotherRuntimeFolder");
                         });

// The guard child of a running command is killed: the app settles its guard as stopped, which
// ends what the command left (its own process and one in a session of its own), confirms the
// run's end and quits cleanly. Processes beside the app live on.
TEST_P(ProcessRunAppAsEither, AKilledGuardChildsCommandIsEndedAndItsRunSettled) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_as_who(inside));
  if (!inside)
    return;
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  ASSERT_TRUE(left_running());
  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child());
  ASSERT_NO_FATAL_FAILURE(await_the_runs_end());
  EXPECT_EQ(last_event(),
            (json{{"kind", "fault"}, {"code", "unavailable"}, {"shutdownConfirmed", true}}));
  EXPECT_TRUE(left_ended()) << "the killed guard child's command runs on";
  // The run's guard is settled only over settled children, whose guards go with its payload.
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  ASSERT_NO_FATAL_FAILURE(quit_cleanly());
  EXPECT_TRUE(bystanders_run());
}

// The same, while a group that the guard's records name still runs (what an earlier version
// recorded: nothing can prove it gone, and it is never signalled). The run's end stays
// unconfirmed: every quit says so, also after a restart in the same boot, until the group has
// ended; then the quit settles the run and is clean.
TEST_F(ProcessRunApp, AnUnconfirmedStopIsReportedByEveryQuitUntilNothingOfItRuns) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  auto unrelated = bystander();
  auto recorded = bystander();
  fs::path stream;
  ASSERT_NO_FATAL_FAILURE(stop_the_guard_child_beside(recorded, SIGKILL, stream));
  // What carries the job's mark is ended all the same.
  EXPECT_TRUE(left_ended());
  ASSERT_NO_FATAL_FAILURE(quits_are_unconfirmed_until_it_has_ended(stream, recorded));
  EXPECT_TRUE(still_runs(unrelated));
}

// A guard child that ends by itself without settling (here a crash, which the sanitizer turns
// into exit 1) cannot vouch for what its command left. The stop it was seen to make is recorded,
// and the quit ends what it can of the job (all that is in the job's cgroup or carries its mark);
// the quit, and the quit after a restart in the same boot, give 1 with the text while anything of
// the job may run (a group only an earlier version's record names holds it); once that group has
// ended, the next quit settles the run and is clean.
TEST_P(ProcessRunAppAsEither,
       AGuardChildThatEndsByItselfKeepsEveryQuitUnconfirmedUntilItsJobHasEnded) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_as_who(inside));
  if (!inside)
    return;
  auto recorded = bystander();
  fs::path stream;
  ASSERT_NO_FATAL_FAILURE(stop_the_guard_child_beside(recorded, SIGSEGV, stream));
  EXPECT_TRUE(fs::exists(stream / imports::source_guard::kStoppedChildFile));
#if defined(__SANITIZE_ADDRESS__)
  // The premise: the guard child ended with 1, so nothing of its command is ended until the quit.
  EXPECT_TRUE(left_running());
#endif
  ASSERT_NO_FATAL_FAILURE(quits_are_unconfirmed_until_it_has_ended(stream, recorded, [&] {
    EXPECT_TRUE(left_ended()) << "what the job started outlived the quit";
  }));
  EXPECT_TRUE(bystanders_run());
}

// With the mark only (no cgroup), the job's guard child is killed, or stopped, and then the app:
// a restart in a pid namespace of its own with its own /proc, as a sandbox starts it, sees none
// of the job's processes. It neither ends nor settles the job, and its quit says the shutdown is
// unconfirmed; the job's records stay, so the next start outside the sandbox ends the job (the
// stopped guard child with it) and settles it, and its quit is clean.
enum class LeftGuardChild { killed, stopped };

void PrintTo(LeftGuardChild row, std::ostream* out) {
  *out << (row == LeftGuardChild::killed ? "its guard child killed" : "its guard child stopped");
}

std::string left_guard_child_name(const ::testing::TestParamInfo<LeftGuardChild>& row) {
  return row.param == LeftGuardChild::killed ? "ItsGuardChildKilled" : "ItsGuardChildStopped";
}

class ProcessRunRestartThatCannotSeeTheJob : public ProcessRunApp,
                                             public ::testing::WithParamInterface<LeftGuardChild> {
};

TEST_P(ProcessRunRestartThatCannotSeeTheJob, LeavesItUnconfirmedForARunThatCan) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  const fs::path stream = running_child();
  ASSERT_FALSE(stream.empty());
  std::optional<unique_fd::UniqueFd> stopped;
  if (GetParam() == LeftGuardChild::killed) {
    ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app());
  } else {
    const auto guard_children = processes_of(child->pid(), app_binary());
    ASSERT_EQ(guard_children.size(), 1u);
    stopped = process_table::open_pidfd(guard_children[0]).value();
    ASSERT_TRUE(process_table::send_signal(*stopped, SIGSTOP));
    kill_app();
    ASSERT_TRUE(left_running()) << "the job was ended before the restart";
  }

  own_pid_namespace = true;
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("the sandboxed start's quit"));
  EXPECT_TRUE(left_running()) << "a run that could not see the job ended it";
  EXPECT_FALSE(settlement_recorded(stream));
  EXPECT_FALSE(settlement_recorded(guard()));
  EXPECT_TRUE(fs::exists(stream / started_groups::kDirectory / started_groups::kMarkFile));
  if (stopped) {
    EXPECT_FALSE(process_table::exited(*stopped)) << "the stopped guard child was ended unseen";
  }

  own_pid_namespace = false;
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly("the next start's quit outside"));
  EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
  if (stopped) {
    EXPECT_TRUE(process_table::exited(*stopped)) << "the stopped guard child outlived the quit";
  }
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
}

INSTANTIATE_TEST_SUITE_P(Left, ProcessRunRestartThatCannotSeeTheJob,
                         ::testing::Values(LeftGuardChild::killed, LeftGuardChild::stopped),
                         left_guard_child_name);

// What a row that runs the app in a sandbox of its own and then on the host lacks here: the
// machine's first pid namespace for the test, and a pid and mount namespace of its own for the
// sandbox; empty when it has both.
std::string lacks_first_namespace_and_a_sandbox() {
  if (auto lacking = test_support::lacks_machines_first_pid_namespace(); !lacking.empty())
    return lacking;
  process::LaunchOptions trial;
  trial.executable = fs::path("/usr/bin/unshare");
  trial.argv = {"unshare", "--pid", "--fork", "--mount-proc", "/bin/true"};
  if (const auto tried = process::run(std::move(trial)); !tried || !tried->status.success())
    return "needs a pid and mount namespace of its own, which unshare was refused";
  return {};
}

// The app started as a sandbox starts it, in a pid namespace of its own with its own /proc (as
// that namespace's first process, or under a shell that is), as root or as an ordinary user, with
// a cgroup for its jobs or the mark only, while a coding agent's job runs with the project's secret
// in its environment file.
class ProcessRunAppInASandbox : public ProcessRunApp {
 protected:
  // Another user than the app's, whose sandbox the app's user may not look into.
  static constexpr uid_t kAnotherUser = 4243;

  // Skips where the runner lacks what the row needs; otherwise the app runs in the sandbox with
  // the job under way: the app's id on the machine, and the sandbox's namespace. A sandbox or a
  // host on a clock ahead is in a time namespace of its own, made by root.
  void start_a_job_in_a_sandbox(RunAs as, bool mark_only, bool under_an_init, pid_t& app,
                                struct stat& space) {
    if (const auto lacking = lacks_first_namespace_and_a_sandbox(); !lacking.empty())
      GTEST_SKIP() << lacking;
    if (sandbox_clock_ahead || host_clock_ahead) {
      if (const auto lacking = test_support::lacks_time_namespace(); !lacking.empty())
        GTEST_SKIP() << lacking;
    }
    if (as == RunAs::user_with_cgroup && !job_cgroup::find_base())
      GTEST_SKIP() << "no cgroup v2 to delegate here";
    if (const auto lacking = test_support::lacks_another_user(kAnotherUser); !lacking.empty())
      GTEST_SKIP() << lacking;
    if (mark_only)
      extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
    if (as != RunAs::root) {
      constexpr uid_t kUser = 4242;
      user.emplace(kUser, as == RunAs::user_with_cgroup ? job_cgroup::find_base() : std::nullopt);
      ASSERT_EQ(user->delegated(), as == RunAs::user_with_cgroup);
    }
    own_pid_namespace = true;
    under_init = under_an_init;
    ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
    request(grant_for(
        {"-c", "/bin/sleep " + kOutlivesTheTest + " & exec /bin/sleep " + kOutlivesTheTest}));
    ASSERT_TRUE(test_support::eventually(
        [&] { return appended_kind("started") && !running_child().empty(); },
        std::chrono::seconds(60)))
        << child->stderr_text();
    const auto apps = apps_in_namespace();
    ASSERT_EQ(apps.size(), 1u);
    app = apps[0];
    ASSERT_EQ(::stat(("/proc/" + std::to_string(app) + "/ns/pid").c_str(), &space), 0);
  }
  // The next starts are the host's.
  void on_the_host() {
    own_pid_namespace = false;
    under_init = false;
    init_stays = false;
  }
};

// Killed there, the app leaves nothing in the namespace: the kernel ends every process of it, and
// no process can enter it again. The kernel then gives its number to the next namespace made (the
// row makes that one itself), and another user's sandbox runs beside it. The next starts on the
// host, which see every pid namespace, know the gone one by its first process: they settle the
// job, and their quits are clean, with no payload and no secret's file left.
struct GoneSandbox {
  bool under_init = false;
  RunAs as = RunAs::root;
  bool mark_only = false;
  // The sandbox's boot clock a day ahead of the host's, in a time namespace of its own.
  bool clock_ahead = false;
};

void PrintTo(const GoneSandbox& row, std::ostream* out) {
  *out << (row.under_init ? "under an init" : "the first process") << ", ";
  PrintTo(row.as, out);
  *out << (row.mark_only ? ", the mark only" : "") << (row.clock_ahead ? ", its clock ahead" : "");
}

std::string gone_sandbox_name(const ::testing::TestParamInfo<GoneSandbox>& row) {
  return std::string(row.param.under_init ? "UnderAnInit" : "AsItsFirstProcess") +
         (row.param.mark_only ? "WithTheMarkOnly" : "") +
         (row.param.clock_ahead ? "OnAClockADayAhead" : "") +
         run_as_name(::testing::TestParamInfo<RunAs>(row.param.as, row.index));
}

class ProcessRunAppInASandboxThatIsGone : public ProcessRunAppInASandbox,
                                          public ::testing::WithParamInterface<GoneSandbox> {};

TEST_P(ProcessRunAppInASandboxThatIsGone, IsSettledByTheNextStartOnTheHost) {
  const GoneSandbox row = GetParam();
  sandbox_clock_ahead = row.clock_ahead;
  pid_t app = 0;
  struct stat space {};
  ASSERT_NO_FATAL_FAILURE(
      start_a_job_in_a_sandbox(row.as, row.mark_only, row.under_init, app, space));
  if (IsSkipped())
    return;
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_TRUE(child->wait(std::chrono::seconds(30)).has_value()) << "the sandbox outlived its app";
  bridge.reset();
  child.reset();
  // The premise: nothing is in the namespace any more, and the job's folder holds the secret.
  ASSERT_TRUE(test_support::eventually(
      [&] { return !test_support::anyone_in_pid_namespace(space.st_ino, space.st_dev); },
      std::chrono::seconds(30)));
  ASSERT_TRUE(fs::exists(guard() / "payload"));
  ASSERT_NE(files_holding(processes(), kSecret), std::vector<fs::path>{});

  // What the user starts next: a sandbox that gets the gone one's number, and another user's.
  // Where another program (a row beside this one, a container) took the number first, that
  // program holds it in place of the row's own.
  auto taken = test_support::HeldNamespace::take_number(space.st_ino, std::chrono::seconds(10));
  ASSERT_TRUE(taken) << taken.error();
  auto others = test_support::HeldNamespace::start(kAnotherUser);
  ASSERT_TRUE(others) << others.error();

  on_the_host();
  for (const char* name : {"the first quit on the host", "the second quit on the host"}) {
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left(name));
  }
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  EXPECT_EQ(files_holding(processes(), kSecret), std::vector<fs::path>{});
  EXPECT_TRUE((!*taken || (*taken)->runs()) && others->runs())
      << "a sandbox beside the app was ended";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProcessRunAppInASandboxThatIsGone,
    ::testing::Values(
        GoneSandbox{}, GoneSandbox{.under_init = true}, GoneSandbox{.mark_only = true},
        GoneSandbox{.under_init = true, .mark_only = true},
        GoneSandbox{.as = RunAs::user_with_cgroup},
        GoneSandbox{.under_init = true, .as = RunAs::user_with_cgroup},
        GoneSandbox{.as = RunAs::user_with_the_mark_only},
        GoneSandbox{.under_init = true, .as = RunAs::user_with_the_mark_only},
        GoneSandbox{.clock_ahead = true},
        GoneSandbox{.under_init = true, .mark_only = true, .clock_ahead = true},
        GoneSandbox{.as = RunAs::user_with_cgroup, .clock_ahead = true},
        GoneSandbox{.under_init = true, .as = RunAs::user_with_the_mark_only, .clock_ahead = true}),
    gone_sandbox_name);

// Under an init that lives on, the app killed while its guard child is stopped (or killed first,
// the app held meanwhile), so that nothing ends the job: the sandbox runs on with the job in it.
// The host sees into it but cannot tell the job's processes by the ids the sandbox recorded, so
// its starts leave the job as it is, records and payload too, and their quits say the shutdown is
// unconfirmed. Once the sandbox has ended, with everything in it, the next start on the host
// settles the job, and its quit is clean, with no payload and no secret's file left.
struct LiveSandbox {
  LeftGuardChild guard_child = LeftGuardChild::stopped;
  RunAs as = RunAs::root;
  bool mark_only = false;
  // The host's starts in a time namespace whose boot clock is a day ahead of the sandbox's.
  bool host_clock_ahead = false;
};

void PrintTo(const LiveSandbox& row, std::ostream* out) {
  PrintTo(row.guard_child, out);
  *out << ", ";
  PrintTo(row.as, out);
  *out << (row.mark_only ? ", the mark only" : "")
       << (row.host_clock_ahead ? ", the host's clock ahead" : "");
}

std::string live_sandbox_name(const ::testing::TestParamInfo<LiveSandbox>& row) {
  return left_guard_child_name(
             ::testing::TestParamInfo<LeftGuardChild>(row.param.guard_child, row.index)) +
         (row.param.mark_only ? "WithTheMarkOnly" : "") +
         (row.param.host_clock_ahead ? "BesideAHostOnAClockADayAhead" : "") +
         run_as_name(::testing::TestParamInfo<RunAs>(row.param.as, row.index));
}

class ProcessRunAppInASandboxThatRuns : public ProcessRunAppInASandbox,
                                        public ::testing::WithParamInterface<LiveSandbox> {
 protected:
  // Every process below `parent` that runs `binary`, by pidfd.
  static void hold_below(pid_t parent, const fs::path& binary,
                         std::vector<unique_fd::UniqueFd>& into) {
    for (const pid_t below : processes_of(parent, binary)) {
      if (auto pidfd = process_table::open_pidfd(below))
        into.push_back(std::move(*pidfd));
      hold_below(below, binary, into);
    }
  }
  bool sandbox_runs() { return sandbox && !sandbox->wait(std::chrono::milliseconds(0)); }

  // unshare, with the sandbox's init and what runs in it once the app is gone.
  std::optional<Child> sandbox;
};

TEST_P(ProcessRunAppInASandboxThatRuns, IsLeftToItByTheHostUntilItEnds) {
  const LiveSandbox row = GetParam();
  init_stays = true;
  host_clock_ahead = row.host_clock_ahead;
  pid_t app = 0;
  struct stat space {};
  ASSERT_NO_FATAL_FAILURE(start_a_job_in_a_sandbox(row.as, row.mark_only, true, app, space));
  if (IsSkipped())
    return;
  const auto guard_children = processes_of(app, app_binary());
  ASSERT_EQ(guard_children.size(), 1u);
  auto guard_child = process_table::open_pidfd(guard_children[0]);
  ASSERT_TRUE(guard_child);
  // The job's two sleeps, below its shell.
  hold_below(guard_children[0], fs::canonical("/bin/sleep"), left);
  ASSERT_EQ(left.size(), 2u);
  auto app_fd = process_table::open_pidfd(app);
  ASSERT_TRUE(app_fd);
  if (row.guard_child == LeftGuardChild::stopped) {
    ASSERT_TRUE(process_table::send_signal(*guard_child, SIGSTOP));
  } else {
    ASSERT_TRUE(process_table::send_signal(*app_fd, SIGSTOP));
    ASSERT_TRUE(process_table::send_signal(*guard_child, SIGKILL));
    ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(*guard_child); },
                                         std::chrono::seconds(30)));
  }
  ASSERT_TRUE(process_table::send_signal(*app_fd, SIGKILL));
  ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(*app_fd); },
                                       std::chrono::seconds(30)));
  bridge.reset();
  // The sandbox (unshare, its init and the job) is held to the row's end, and ended with it.
  sandbox.emplace(std::move(*child));
  child.reset();
  // The premise: the sandbox runs on with the job, and the job's folder holds the secret.
  ASSERT_TRUE(sandbox_runs()) << "the sandbox ended with its app";
  ASSERT_TRUE(left_running()) << "the job was ended with its app";
  // The sandbox's first process ends after everything in it (its end reaps them): until then a
  // start takes the namespace for alive, as it is.
  std::vector<unique_fd::UniqueFd> first;
  {
    const std::string unshare = std::to_string(sandbox->pid());
    std::istringstream children(
        test_support::read_process_file("/proc/" + unshare + "/task/" + unshare + "/children"));
    pid_t pid = 0;
    ASSERT_TRUE(children >> pid) << "the sandbox has no first process";
    auto pidfd = process_table::open_pidfd(pid);
    ASSERT_TRUE(pidfd);
    first.push_back(std::move(*pidfd));
  }
  ASSERT_TRUE(fs::exists(guard() / "payload"));
  ASSERT_NE(files_holding(processes(), kSecret), std::vector<fs::path>{});

  on_the_host();
  for (const char* name : {"the first quit on the host", "the second quit on the host"}) {
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_unconfirmed(name));
    EXPECT_TRUE(left_running()) << name << " ended the sandbox's job";
    if (row.guard_child == LeftGuardChild::stopped) {
      EXPECT_FALSE(process_table::exited(*guard_child)) << name << " ended the guard child";
    }
    EXPECT_FALSE(settlement_recorded(guard())) << name;
    EXPECT_TRUE(fs::exists(guard() / "payload")) << name;
    EXPECT_NE(files_holding(processes(), kSecret), std::vector<fs::path>{}) << name;
  }

  // The sandbox ends, and everything in it.
  sandbox.reset();
  ASSERT_TRUE(test_support::eventually([&] { return left_ended() && all_ended(first); },
                                       std::chrono::seconds(30)));
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left("the quit once the sandbox ended"));
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  EXPECT_EQ(files_holding(processes(), kSecret), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProcessRunAppInASandboxThatRuns,
    ::testing::Values(
        LiveSandbox{}, LiveSandbox{.mark_only = true}, LiveSandbox{.as = RunAs::user_with_cgroup},
        LiveSandbox{.as = RunAs::user_with_the_mark_only},
        LiveSandbox{.guard_child = LeftGuardChild::killed},
        LiveSandbox{.guard_child = LeftGuardChild::killed, .mark_only = true},
        LiveSandbox{.guard_child = LeftGuardChild::killed, .as = RunAs::user_with_cgroup},
        LiveSandbox{.guard_child = LeftGuardChild::killed, .as = RunAs::user_with_the_mark_only},
        LiveSandbox{.host_clock_ahead = true},
        LiveSandbox{
            .guard_child = LeftGuardChild::killed, .mark_only = true, .host_clock_ahead = true},
        LiveSandbox{.as = RunAs::user_with_cgroup, .host_clock_ahead = true},
        LiveSandbox{.guard_child = LeftGuardChild::killed,
                    .as = RunAs::user_with_the_mark_only,
                    .host_clock_ahead = true}),
    live_sandbox_name);

// The record of where the job's processes are seen from removed, cut short or replaced by a link
// after a crash (the job's own program may do any of it): a restart in a sandbox of its own cannot
// tell where the job runs, so it leaves the job running and its records as they are, and its quit
// is unconfirmed. The next start in the machine's first pid namespace, which sees every process,
// ends the job and settles it, with a cgroup for the job or the mark only.
enum class ViewRecord { removed, cut_short, a_link };

struct DamagedView {
  ViewRecord record = ViewRecord::removed;
  bool mark_only = true;
};

void PrintTo(const DamagedView& row, std::ostream* out) {
  *out << (row.record == ViewRecord::removed     ? "removed"
           : row.record == ViewRecord::cut_short ? "cut short"
                                                 : "replaced by a link")
       << (row.mark_only ? ", the mark only" : ", a cgroup");
}

std::string damaged_view_name(const ::testing::TestParamInfo<DamagedView>& row) {
  return std::string(row.param.record == ViewRecord::removed     ? "Removed"
                     : row.param.record == ViewRecord::cut_short ? "CutShort"
                                                                 : "ReplacedByALink") +
         (row.param.mark_only ? "WithTheMarkOnly" : "WithACgroup");
}

class ProcessRunAppWithADamagedViewRecord : public ProcessRunApp,
                                            public ::testing::WithParamInterface<DamagedView> {};

TEST_P(ProcessRunAppWithADamagedViewRecord, IsNotTakenAsSeenFromASandboxButIsFromTheHost) {
  const DamagedView row = GetParam();
  if (const auto lacking = lacks_first_namespace_and_a_sandbox(); !lacking.empty())
    GTEST_SKIP() << lacking;
  if (!row.mark_only && !job_cgroup::find_base())
    GTEST_SKIP() << "no cgroup v2 this test may write";
  if (row.mark_only)
    extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  const fs::path stream = running_child();
  ASSERT_FALSE(stream.empty());
  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app());
  const fs::path view = stream / "process-view.json";
  const std::string text = test_support::read_file(view);
  ASSERT_FALSE(text.empty());
  if (row.record == ViewRecord::removed) {
    ASSERT_TRUE(fs::remove(view));
  } else if (row.record == ViewRecord::cut_short) {
    fs::resize_file(view, text.size() / 2);
  } else {
    ASSERT_EQ(::rename(view.c_str(), (stream / "view-copy.json").c_str()), 0);
    fs::create_symlink("view-copy.json", view);
  }

  own_pid_namespace = true;
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("the sandboxed start's quit"));
  EXPECT_TRUE(left_running()) << "a run that could not see the job ended it";
  EXPECT_FALSE(settlement_recorded(stream));
  EXPECT_FALSE(settlement_recorded(guard()));

  own_pid_namespace = false;
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly("the next start's quit on the host"));
  EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
}

INSTANTIATE_TEST_SUITE_P(Records, ProcessRunAppWithADamagedViewRecord,
                         ::testing::Values(DamagedView{ViewRecord::removed, true},
                                           DamagedView{ViewRecord::cut_short, true},
                                           DamagedView{ViewRecord::cut_short, false},
                                           DamagedView{ViewRecord::a_link, true}),
                         damaged_view_name);

// A backup of the job's guard taken while its job ran, restored once the job was settled, as
// backup tools restore into the folders that are there: synced (rsync -a --delete: the
// settlements go, "payload" comes back as a new directory under the same guard folder) or
// written over (tar x: "payload" comes back beside the settlements). With the app not running or
// while a later run runs, every later quit is clean, and nothing of the payload, nor the secret's
// value a coding agent's environment file held there, stays.
enum class Restore { synced, written_over };

struct RestoredBackup {
  Restore restore;
  bool while_running;
};

void PrintTo(const RestoredBackup& row, std::ostream* out) {
  *out << (row.restore == Restore::synced ? "synced" : "written over")
       << (row.while_running ? " while a later run runs" : " with the app not running");
}

std::string restored_backup_name(const ::testing::TestParamInfo<RestoredBackup>& row) {
  return std::string(row.param.restore == Restore::synced ? "Synced" : "WrittenOver") +
         (row.param.while_running ? "WhileALaterRunRuns" : "WithTheAppNotRunning");
}

// `from` copied onto `to` as a restore writes it: files written anew, folders kept where they
// are and made where they are not, with their modes; with `remove_others`, what `from` lacks goes.
void restore_onto(const fs::path& from, const fs::path& to, bool remove_others) {
  if (!fs::exists(to))
    fs::create_directory(to);
  fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
  if (remove_others) {
    for (const auto& entry : fs::directory_iterator(to)) {
      if (!fs::exists(from / entry.path().filename()))
        fs::remove_all(entry.path());
    }
  }
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path there = to / entry.path().filename();
    if (entry.is_directory() && !entry.is_symlink()) {
      restore_onto(entry.path(), there, remove_others);
    } else {
      fs::remove(there);
      fs::copy(entry.path(), there, fs::copy_options::copy_symlinks);
    }
  }
}

// Whether a file below `root` holds `text`.
bool holds_text(const fs::path& root, const std::string& text) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && !it->is_symlink() &&
        test_support::read_file(it->path()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

class ProcessRunAppAfterARestoredBackup : public ProcessRunApp,
                                          public ::testing::WithParamInterface<RestoredBackup> {};

TEST_P(ProcessRunAppAfterARestoredBackup, SettlesTheRestoredGuardAndLeavesNoPayload) {
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
  auto g =
      work->preview_grant("preview_qa", "/bin/sh", {"-c", "exec /bin/sleep " + kOutlivesTheTest},
                          {"API_KEY"}, {{"PORT", "4173"}});
  g["nativeGeneration"] = native();
  g["projectEnvironment"]["projectId"] = fixture::kProject;
  g["projectEnvironment"]["metadataRevision"] = 1;
  request(g);
  ASSERT_TRUE(
      test_support::eventually([&] { return appended_kind("started") && !running_child().empty(); },
                               std::chrono::seconds(60)))
      << child->stderr_text();
  const fs::path backup = box.root() / "backup";
  process::LaunchOptions cp;
  cp.executable = fs::path("/bin/cp");
  cp.argv = {"cp", "-a", guard().string(), backup.string()};
  const auto copied = process::run(std::move(cp));
  ASSERT_TRUE(copied && copied->status.success())
      << (copied ? copied->stderr_text : copied.error().message);
  // As a coding agent's job keeps its environment, the secret's value with it.
  fs::create_directory(backup / "payload" / "command-environment");
  std::ofstream(backup / "payload" / "command-environment" / "claude-env.sh")
      << "export API_KEY=" << kSecret << "\n";
  ASSERT_NO_FATAL_FAILURE(quit_cleanly("the original's quit"));
  ASSERT_TRUE(settled(guard()));
  ASSERT_FALSE(fs::exists(guard() / "payload"));

  if (GetParam().while_running) {
    ASSERT_NO_FATAL_FAILURE(relaunch());
  }
  restore_onto(backup, guard(), GetParam().restore == Restore::synced);
  ASSERT_TRUE(fs::exists(guard() / "payload"));
  ASSERT_EQ(fs::exists(guard() / "settlement.json"), GetParam().restore == Restore::written_over);
  for (const char* name : {"the first quit after the restore", "the second quit"}) {
    if (!child) {
      ASSERT_NO_FATAL_FAILURE(relaunch());
    }
    ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left(name));
  }
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  EXPECT_FALSE(holds_text(box.data_dir(), kSecret)) << "a copy of the secret's value stayed";
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessRunAppAfterARestoredBackup,
                         ::testing::Values(RestoredBackup{Restore::synced, false},
                                           RestoredBackup{Restore::synced, true},
                                           RestoredBackup{Restore::written_over, false},
                                           RestoredBackup{Restore::written_over, true}),
                         restored_backup_name);

// The cgroup `pid` is in, as /proc shows it.
fs::path cgroup_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("0::"))
      return line.substr(3);
  }
  return {};
}

// The data folder copied with `cp -a` while a preview job runs, and a second app started on the
// copy with folders of its own: its starts and quits leave the original's job and guard child
// alone, and the original quits as it would alone. Once it has, the copy's next start and quit
// settle the copy's records of the job and say nothing of files left.
class ProcessRunAppOnALiveCopy : public ProcessRunAppAs {
 protected:
  // The copy's own folders, and its app started on them beside the original, until it is ready.
  void start_the_copy(const fs::path& copy, std::optional<Child>& app,
                      std::optional<Bridge>& its_bridge) {
    const auto ready_before = requests_to(kReady).size();
    std::ofstream(copy / "events.jsonl", std::ios::trunc).close();
    auto env = box.env(false, {"DEV_SIDECAR_EVENTS=" + (copy / "events.jsonl").string(),
                               "DEV_SIDECAR_PROCESS_GRANTS=" + grants().string(),
                               "DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string(),
                               "CALDERMOSS_HEADLESS_BRIDGE=" + (copy / "bridge.sock").string()});
    for (auto& entry : env) {
      for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                               "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const std::string prefix = std::string(name) + "=" + box.root().string() + "/";
        if (entry.starts_with(prefix))
          entry = std::string(name) + "=" + (copy / entry.substr(prefix.size())).string();
      }
    }
    if (user) {
      // The copy's own folders are its user's, as a copy the user made; the original's are left
      // as they are while its app runs.
      for (const char* part : {"", "home", "config", "cache", "state", "runtime", "events.jsonl"})
        ASSERT_EQ(::chown((copy / part).c_str(), user->id(), user->id()), 0) << part;
      app.emplace(*user, std::vector<std::string>{}, env);
    } else {
      app.emplace(std::vector<std::string>{}, env);
    }
    auto connected = Bridge::connect(copy / "bridge.sock", *app,
                                     user ? std::optional<uid_t>(user->id()) : std::nullopt);
    ASSERT_TRUE(connected.has_value()) << app->stderr_text();
    its_bridge.emplace(std::move(*connected));
    ASSERT_NO_FATAL_FAILURE(await_ready(*its_bridge, *app, ready_before));
  }
  // Ends the copy's app as the desktop would: its status, and how long it took under `name`.
  void quit_the_copy(std::optional<Child>& app, std::optional<Bridge>& its_bridge,
                     const std::string& name, int& status) {
    const auto quit_at = std::chrono::steady_clock::now();
    app->terminate();
    const auto ended = app->wait(std::chrono::seconds(90));
    ASSERT_TRUE(ended.has_value()) << name << ": the copy's app did not exit";
    note_quit(name, quit_at);
    status = *ended;
    EXPECT_EQ(app->stderr_text().find(kTemporaryFilesRemain), std::string::npos)
        << name << ":\n"
        << app->stderr_text();
    its_bridge.reset();
    app.reset();
  }
};

TEST_P(ProcessRunAppOnALiveCopy, LeavesTheOriginalsJobToItAndSettlesItsOwnOnceTheOriginalQuit) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_as_who(inside));
  if (!inside)
    return;
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  const auto guard_children = processes_of(child->pid(), app_binary());
  ASSERT_EQ(guard_children.size(), 1u);
  const auto guard_child = process_table::open_pidfd(guard_children[0]).value();

  const fs::path copy = box.root() / "copy";
  for (const char* part : {"home", "config", "cache", "state", "runtime"}) {
    fs::create_directories(copy / part);
    fs::permissions(copy / part, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::replace);
  process::LaunchOptions cp;
  cp.executable = fs::path("/bin/cp");
  cp.argv = {"cp", "-a", (box.root() / "data").string(), (copy / "data").string()};
  const auto copied = process::run(std::move(cp));
  ASSERT_TRUE(copied && copied->status.success())
      << (copied ? copied->stderr_text : copied.error().message);
  const fs::path copied_guard = copy / "data" / fs::relative(guard(), box.root() / "data");
  ASSERT_TRUE(fs::exists(copied_guard / "payload"));

  std::optional<Child> app;
  std::optional<Bridge> its_bridge;
  for (const char* name : {"the copy's first quit", "the copy's second quit"}) {
    ASSERT_NO_FATAL_FAILURE(start_the_copy(copy, app, its_bridge));
    int status = -1;
    ASSERT_NO_FATAL_FAILURE(quit_the_copy(app, its_bridge, name, status));
    EXPECT_EQ(status, 0) << name;
    EXPECT_TRUE(left_running()) << name << " ended the original's job";
    EXPECT_FALSE(process_table::exited(guard_child)) << name << " ended the original's guard child";
    EXPECT_FALSE(settlement_recorded(copied_guard)) << name;
  }
  EXPECT_FALSE(appended_kind("exit", first_job().ref));
  EXPECT_FALSE(appended_kind("fault", first_job().ref));

  ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left("the original's quit"));
  EXPECT_TRUE(left_ended()) << "the original's quit left its job";
  EXPECT_TRUE(settled(guard()));

  ASSERT_NO_FATAL_FAILURE(start_the_copy(copy, app, its_bridge));
  int status = -1;
  ASSERT_NO_FATAL_FAILURE(
      quit_the_copy(app, its_bridge, "the copy's quit once the original quit", status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(settled(copied_guard));
  EXPECT_FALSE(fs::exists(copied_guard / "payload"));
  EXPECT_TRUE(bystanders_run());
}

INSTANTIATE_TEST_SUITE_P(Who, ProcessRunAppOnALiveCopy,
                         ::testing::Values(RunAs::root, RunAs::user_with_the_mark_only),
                         run_as_name);

// Where the app contains its jobs holds for the guard child too, which starts the command: with
// the test variable `none` as root, the command (and what it left in a session of its own) runs
// in the app's own cgroup with the mark only, and the mark ends it.
TEST_F(ProcessRunApp, WithNoCgroupOfferedAGuardedCommandHasTheMarkOnly) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  EXPECT_FALSE(fs::exists(running_child() / started_groups::kDirectory / job_cgroup::kRecordFile));
  for (const auto& file : {program_file(), fs::path(program_file().string() + ".escaped")})
    EXPECT_EQ(cgroup_of(static_cast<pid_t>(std::stol(test_support::read_file(file)))),
              cgroup_of(child->pid()))
        << file;
  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child());
  ASSERT_NO_FATAL_FAILURE(await_the_runs_end());
  EXPECT_TRUE(left_ended());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly());
}

// A guarded program rewrites (or, with the mark only, writes) its job's cgroup record to name a
// cgroup made beside its own, named as a job's, holding a process that is not the job's.
class ProcessRunRecordNamingAnotherCgroup : public ProcessRunApp,
                                            public ::testing::WithParamInterface<bool> {
 protected:
  // The named cgroup, the test's own, and its process: the process is ended first, then the
  // cgroup goes with whatever it holds, however the test ends.
  struct Decoy {
    std::optional<cgroup_box::Box> cgroup;
    std::optional<process::Child> process;
  };

  // Starts the app, with the mark only for the row that asks for it, and the command that leaves
  // processes; once its guard child has recorded the job, the record names the decoy, as the
  // program could write it, and then the program starts a child of its own, held as the last of
  // `left`. `records` is the folder of the job's records.
  void run_a_program_that_names_a_decoy(fs::path& records) {
    if (GetParam())
      extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
    // Open for both ends, so that neither the program's open nor the test's waits for the other:
    // the program reads its line once the record names the decoy.
    const fs::path go = box.root() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    unique_fd::UniqueFd told(::open(go.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(told);
    const fs::path late = box.root() / "late.pid";
    ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes(
        {}, "read _ < " + go.string() + "; /bin/sleep " + kOutlivesTheTest +
                " >/dev/null 2>&1 </dev/null & echo $! > " + late.string() + "; "));
    ASSERT_TRUE(left_running());
    records = running_child() / started_groups::kDirectory;
    ASSERT_NO_FATAL_FAILURE(name_the_decoy(records));
    ASSERT_EQ(::write(told.get(), "\n", 1), 1);
    pid_t started = -1;
    ASSERT_NO_FATAL_FAILURE(hold_written_id(late, "the program started no child", started));
  }
  // Makes the decoy beside the job's cgroup (with the mark only, where the job's would have been)
  // and puts it in the record of `records` in place of the job's.
  void name_the_decoy(const fs::path& records) {
    const auto record = file_access::private_records::read_record<job_cgroup::CgroupRecord>(
        records, job_cgroup::kRecordFile);
    ASSERT_EQ(record.has_value(), !GetParam());
    if (record)
      own = fs::path(record->path);
    const fs::path beside =
        record ? fs::path(record->path).parent_path() : *job_cgroup::find_base();
    decoy.cgroup.emplace(beside, std::string(job_cgroup::kNamePrefix) + "decoy-");
    ASSERT_TRUE(decoy.cgroup->made()) << beside;
    const fs::path& path = decoy.cgroup->path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    process::LaunchOptions options;
    options.executable = fs::path("/bin/sleep");
    options.argv = {"sleep", kOutlivesTheTest};
    options.cgroup.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(options.cgroup);
    decoy.process.emplace(process::Child::spawn(std::move(options)).value());
    fs::remove(records / job_cgroup::kRecordFile);
    ASSERT_TRUE(file_access::private_records::write_record_new(
        records, job_cgroup::kRecordFile,
        job_cgroup::CgroupRecord{path.string(), st.st_ino, boot_identity::read().value()}));
  }
  bool decoy_runs() { return decoy.process && still_runs(*decoy.process); }

  Decoy decoy;
  // The job's own cgroup, where it has one.
  std::optional<fs::path> own;
};

// Its guard child is killed: the app ends the job through what the guard child told it before the
// program started. The named cgroup's process runs on, the program's processes are gone, and the
// run's end is confirmed.
TEST_P(ProcessRunRecordNamingAnotherCgroup, AKilledGuardChildsJobEndsOnlyItsOwn) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_with_a_cgroup(inside));
  if (!inside)
    return;
  fs::path records;
  ASSERT_NO_FATAL_FAILURE(run_a_program_that_names_a_decoy(records));

  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child());
  ASSERT_NO_FATAL_FAILURE(await_the_runs_end());
  EXPECT_EQ(last_event(),
            (json{{"kind", "fault"}, {"code", "unavailable"}, {"shutdownConfirmed", true}}));
  EXPECT_TRUE(left_ended()) << "the killed guard child's command runs on";
  EXPECT_TRUE(decoy_runs()) << "the named cgroup's process was signalled";
  ASSERT_NO_FATAL_FAILURE(quit_cleanly());
}

// Its guard child is killed and then the app, held first so that it cannot end the job: the job
// is a later run's to end, from the folder alone. The restart's quit, which settles what earlier
// runs left, ends the program's processes and leaves the named cgroup's process alone; while that
// runs, nothing proves the job gone, so the quit gives 1 with the text, settles neither guard and
// keeps the record. Once that process has ended, the next start's quit settles the run.
TEST_P(ProcessRunRecordNamingAnotherCgroup,
       AfterTheGuardChildAndTheAppAreKilledARestartEndsOnlyItsOwn) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_with_a_cgroup(inside));
  if (!inside)
    return;
  auto unrelated = bystander();
  fs::path records;
  ASSERT_NO_FATAL_FAILURE(run_a_program_that_names_a_decoy(records));
  const fs::path stream = running_child();

  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app());
  // The premise: nothing of the job was ended before the restart.
  ASSERT_TRUE(left_running()) << "the job was ended before the restart";

  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("quit after a restart"));
  EXPECT_TRUE(decoy_runs()) << "the named cgroup's process was signalled";
  EXPECT_TRUE(test_support::eventually([&] { return left_ended(); }, std::chrono::seconds(30)))
      << "the program's processes outlived the restart's quit";
  if (own) {
    EXPECT_TRUE(!fs::exists(*own) || cgroup_box::empty(*own)) << "the job's cgroup holds some";
  }
  // The quit took the job up, and could not confirm it.
  EXPECT_TRUE(fs::exists(stream / imports::source_guard::kStoppedChildFile));
  EXPECT_FALSE(settlement_recorded(stream));
  EXPECT_FALSE(settlement_recorded(guard()));
  EXPECT_TRUE(fs::exists(records / job_cgroup::kRecordFile));

  (void)decoy.process->kill();
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly("quit once the named cgroup's process is gone"));
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  if (own) {
    EXPECT_FALSE(fs::exists(*own)) << "the job's empty cgroup was left";
  }
  EXPECT_TRUE(still_runs(unrelated));
}

INSTANTIATE_TEST_SUITE_P(Containment, ProcessRunRecordNamingAnotherCgroup, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "WithTheMarkOnly" : "WithACgroup");
                         });

// A guarded program leaves a process that cleared its environment and left its session, its
// parent gone, so that only the job's cgroup ties it to the job, and rewrites the job's cgroup
// record; then its guard child and the app are killed. The restart's quit has only the records,
// which prove nothing: it ends the job's own cgroup and follows the mark whatever they say, and
// settles the run only once it has found them empty. A record that cannot be read keeps the quit
// unconfirmed, with the record kept, and the job is ended all the same. With the mark only, the
// mark is followed.
class ProcessRunRestartAfterARewrittenRecord
    : public ProcessRunApp,
      public ::testing::WithParamInterface<rewritten_record::Run> {};

TEST_P(ProcessRunRestartAfterARewrittenRecord, EndsTheJobAndSettlesOnlyWhatItFoundEmpty) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_with_a_cgroup(inside));
  if (!inside)
    return;
  const auto [shape, mark_only] = GetParam();
  if (mark_only)
    extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
  const fs::path dropped = box.root() / "dropped.pid";
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes(
      "(setsid env -i /bin/sleep " + kOutlivesTheTest + " >/dev/null 2>&1 </dev/null & echo $! > " +
      dropped.string() + "); "));
  std::vector<unique_fd::UniqueFd> only_in_the_cgroup;
  pid_t dropped_pid = 0;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const std::string text = fs::exists(dropped) ? test_support::read_file(dropped) : "";
        if (!text.ends_with('\n'))
          return false;
        dropped_pid = static_cast<pid_t>(std::stol(text));
        const std::string root = "/proc/" + std::to_string(dropped_pid);
        return test_support::read_process_file(root + "/comm") == "sleep\n" &&
               test_support::read_process_file(root + "/environ").empty();
      },
      std::chrono::seconds(60)));
  auto pidfd = process_table::open_pidfd(dropped_pid);
  ASSERT_TRUE(pidfd);
  only_in_the_cgroup.push_back(std::move(*pidfd));
  const fs::path stream = running_child();
  const fs::path records = stream / started_groups::kDirectory;
  const auto own = file_access::private_records::read_record<job_cgroup::CgroupRecord>(
      records, job_cgroup::kRecordFile);
  ASSERT_EQ(own.has_value(), !mark_only);
  if (own) {
    ASSERT_EQ(cgroup_of(dropped_pid).filename(), fs::path(own->path).filename());
  }
  ASSERT_TRUE(rewritten_record::write(
      records, shape, own ? *own : rewritten_record::stand_in(records, *job_cgroup::find_base()),
      box.root() / "linked.json"));

  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app());
  ASSERT_TRUE(left_running()) << "the job was ended before the restart";
  ASSERT_FALSE(all_ended(only_in_the_cgroup)) << "the job was ended before the restart";

  ASSERT_NO_FATAL_FAILURE(relaunch());
  if (rewritten_record::readable(shape)) {
    ASSERT_NO_FATAL_FAILURE(quit_cleanly("quit after a restart"));
    EXPECT_TRUE(left_ended()) << "settled while the program's processes run";
    EXPECT_TRUE(all_ended(only_in_the_cgroup)) << "settled while the job's cgroup holds a process";
    EXPECT_TRUE(settled(guard()));
    EXPECT_FALSE(fs::exists(records / job_cgroup::kRecordFile));
    return;
  }
  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("quit after a restart"));
  EXPECT_TRUE(test_support::eventually([&] { return left_ended(); }, std::chrono::seconds(30)))
      << "the mark was not followed";
  if (!mark_only) {
    EXPECT_TRUE(test_support::eventually([&] { return all_ended(only_in_the_cgroup); },
                                         std::chrono::seconds(30)))
        << "the job's cgroup was not ended";
  }
  EXPECT_FALSE(settlement_recorded(guard()));
  EXPECT_TRUE(fs::exists(fs::symlink_status(records / job_cgroup::kRecordFile)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ProcessRunRestartAfterARewrittenRecord,
                         ::testing::ValuesIn(rewritten_record::runs()),
                         [](const ::testing::TestParamInfo<rewritten_record::Run>& row) {
                           return rewritten_record::name(row.param);
                         });

// Where jobs go is the run's own decision: a hand-over variable in the app's own environment
// (exported in the user's shell, say) decides nothing. With `mark` there, the command runs in a
// job cgroup of its own below the app's, as without the variable, and the app says once which
// way it contains jobs.
TEST_F(ProcessRunApp, AHandOverInTheAppsOwnEnvironmentIsIgnoredAndTheDecisionLogged) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_with_a_cgroup(inside));
  if (!inside)
    return;
  const auto base = job_cgroup::find_base();
  ASSERT_TRUE(base);
  extra_env = {std::string(job_cgroup::kHandedVariable) + "=mark", "CALDERMOSS_LOG=info"};
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  // Said before the guard child started.
  const std::string said = child->stderr_text();
  const auto recorded = job_cgroup_of(running_child());
  ASSERT_TRUE(recorded) << said;
  EXPECT_EQ(recorded->parent_path(), *base);
  for (const auto& file : {program_file(), fs::path(program_file().string() + ".escaped")})
    EXPECT_EQ(cgroup_of(static_cast<pid_t>(std::stol(test_support::read_file(file)))).filename(),
              recorded->filename())
        << file;
  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child());
  ASSERT_NO_FATAL_FAILURE(await_the_runs_end());
  EXPECT_TRUE(left_ended());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly());
  const std::string decision =
      "each job's processes run in a cgroup of the job's own below " + base->string();
  const auto at = said.find(decision);
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(decision, at + 1), std::string::npos) << said;
  EXPECT_NE(said.find("a place for jobs in this process's own environment is ignored: it is the "
                      "run's to decide"),
            std::string::npos)
      << said;
}

// The app as an ordinary user in a cgroup it may not write, in a session whose service manager
// makes scopes: the app asks for one before it starts the guard child, and the command runs in a
// job cgroup below that scope, which its ending ends.
TEST_F(ProcessRunApp, AsAUserOutsideItsOwnCgroupAGuardedCommandRunsBelowTheScope) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_with_a_cgroup(inside));
  if (!inside)
    return;
  constexpr uid_t kUser = 4242;
  const cgroup_box::Box cgroups(job_cgroup::find_base(), "process-run-scope");
  ASSERT_TRUE(cgroups.made());
  const test_support::TempDir bus_dir = test_support::short_temp_dir();
  fs::permissions(bus_dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  test_support::UserSession session(cgroups.path(), bus_dir.path(), kUser);
  user.emplace(kUser);
  extra_env = {session.bus_variable()};
  launched = [&](pid_t app) { ASSERT_TRUE(session.enter(app)); };
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  const auto asked = session.manager().requests();
  ASSERT_EQ(asked.size(), 1u);
  for (const auto& file : {program_file(), fs::path(program_file().string() + ".escaped")}) {
    const fs::path in = cgroup_of(static_cast<pid_t>(std::stol(test_support::read_file(file))));
    EXPECT_TRUE(in.filename().string().starts_with(job_cgroup::kNamePrefix)) << in;
    EXPECT_EQ(in.parent_path().filename(), asked[0].unit) << in;
    EXPECT_EQ(in.parent_path().parent_path().filename(), "manager") << in;
  }
  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child());
  ASSERT_NO_FATAL_FAILURE(await_the_runs_end());
  EXPECT_TRUE(left_ended());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly());
}

INSTANTIATE_TEST_SUITE_P(Who, ProcessRunAppAsEither,
                         ::testing::Values(RunAs::root, RunAs::user_with_cgroup), run_as_name);

// The app as an ordinary user, as every user runs it, quit while its job holds another user's
// process (started through a set-user-id helper, as `sudo -u` would). With the mark only, no
// signal of the app reaches that process: the guard child ends what it can, the job's own
// processes, within its grace, and reports the rest; the quit keeps its limits and gives 1 with
// the text, the stop is recorded, and once that process is gone a later quit settles the run.
// In a delegated cgroup, the job's cgroup holds it, and ending that ends it too. Processes beside
// the app live on.
TEST_P(ProcessRunAppAsUser, AQuitBesideAnotherUsersProcessEndsTheJobsOwnAndRecordsTheStop) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_as_who(inside));
  if (!inside)
    return;
  ASSERT_NO_FATAL_FAILURE(run_beside_another_users_process());
  const fs::path stream = running_child();
  ASSERT_FALSE(stream.empty());

  if (GetParam() == RunAs::user_with_cgroup) {
    // In the job's cgroup it is the job's, and the kernel ends all that a cgroup holds, whoever
    // owns it: the quit ends it with the rest and is clean. The quit needs some 3 s of CPU under
    // the sanitizers, so on a starved core an import pass can run out of its time: then, and only
    // then, it may stay unconfirmed, and the next start's quit settles the run.
    ASSERT_NO_FATAL_FAILURE(quit_cleanly_unless_a_pass_ran_out());
    EXPECT_TRUE(left_ended()) << "the job's own processes run on";
    EXPECT_FALSE(other_runs()) << "the other user's process in the job's cgroup runs on";
    EXPECT_TRUE(settled(guard()));
    EXPECT_FALSE(fs::exists(guard() / "payload"));
    EXPECT_TRUE(bystanders_run());
    return;
  }
  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed());
  const auto took = std::chrono::steady_clock::now() - quit_at;
  // The exit's own limits: two import passes of 15 s around the agent service's stop, and the
  // revocation's 15 s; the guard child's stop fits in the first.
  EXPECT_LT(took, std::chrono::seconds(60))
      << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_TRUE(left_ended()) << "the job's own processes run on";
  EXPECT_TRUE(other_runs());
  EXPECT_TRUE(fs::exists(stream / imports::source_guard::kStoppedChildFile));
  EXPECT_FALSE(fs::exists(stream / "settlement.json"));
  EXPECT_FALSE(fs::exists(guard() / "settlement.json"));

  ASSERT_TRUE(process_table::send_signal(left_others.back(), SIGKILL));
  ASSERT_TRUE(test_support::eventually([&] { return !other_runs(); }, std::chrono::seconds(30)));
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly());
  EXPECT_TRUE(fs::exists(guard() / "settlement.json"));
  EXPECT_TRUE(fs::exists(guard() / "cleanup-settlement.json"));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  EXPECT_TRUE(bystanders_run());
}

// The same in a delegated cgroup, with that process held in the kernel, where no signal ends it:
// the quit, and the quit after a restart in the same boot, give 1 with the text while it is held
// in the job's cgroup, and neither settles the run. Once it is gone, the next quit settles the run
// and is clean.
TEST_P(ProcessRunAppInADelegatedCgroup,
       AQuitBesideAProcessThatCannotBeEndedStaysUnconfirmedUntilItIsGone) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_as_who(inside));
  if (!inside)
    return;
  ASSERT_NO_FATAL_FAILURE(run_beside_another_users_process());
  StuckInTheKernel held(other_pid);
  if (!held.stuck())
    GTEST_SKIP() << "no v1 freezer to hold a process in the kernel with";
  const fs::path stream = running_child();
  ASSERT_FALSE(stream.empty());

  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed());
  EXPECT_TRUE(left_ended()) << "the job's own processes run on";
  EXPECT_TRUE(other_runs());
  EXPECT_FALSE(fs::exists(guard() / "settlement.json"));
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed());
  EXPECT_TRUE(other_runs());
  EXPECT_FALSE(fs::exists(stream / "settlement.json"));
  EXPECT_FALSE(fs::exists(guard() / "settlement.json"));

  ASSERT_TRUE(held.thaw());
  (void)process_table::send_signal(left_others.back(), SIGKILL);
  ASSERT_TRUE(test_support::eventually([&] { return !other_runs(); }, std::chrono::seconds(30)));
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly());
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  EXPECT_TRUE(bystanders_run());
}

// How the app leaves a job whose program cannot be ended: it quits, or it is killed.
enum class AppEnds { quit, killed };

// One row: how the app leaves that job, and what else the same boot meets beside it.
struct StuckProgram {
  AppEnds ends = AppEnds::quit;
  // A second job of the same import runs beside it, whose command can be ended.
  bool beside_a_second_job = false;
  // The restart before an update is asked for, while the program is held and once it is gone.
  bool restart_for_an_update = false;
};

void PrintTo(const StuckProgram& row, std::ostream* out) {
  *out << (row.ends == AppEnds::quit ? "the app quits" : "the app is killed")
       << (row.beside_a_second_job ? ", beside a second job" : "")
       << (row.restart_for_an_update ? ", with a restart for an update" : "");
}

std::string stuck_program_name(const ::testing::TestParamInfo<StuckProgram>& row) {
  if (row.param.restart_for_an_update)
    return "AndTheRestartBeforeAnUpdate";
  if (row.param.beside_a_second_job)
    return "TheAppQuitsBesideASecondJob";
  return row.param.ends == AppEnds::quit ? "TheAppQuits" : "TheAppIsKilled";
}

// The app with an update offered, and the restart into it asked for as the page asks.
class ProcessRunAppWithAnUpdate : public ProcessRunApp {
 protected:
  // `go_alone`, and inside, the update offered when `offered`; skipped where it cannot be.
  void go_alone_with_an_update(bool& inside, bool offered) {
    ASSERT_NO_FATAL_FAILURE(go_alone(inside));
    if (inside && offered) {
      ASSERT_NO_FATAL_FAILURE(offer_an_update());
    }
  }
  // The app's updates come from `host` into a small installation in the sandbox, and its agent
  // service settles for an update when asked: a restart into the update can be prepared.
  void offer_an_update() {
#if defined(CALDERMOSS_EMBEDDED_BUNDLE)
    host.emplace();
    host->publish(update_fixture::kGeneration);
    const fs::path config = box.root() / "update-config.json";
    update_fixture::write_override(config, host->base(), host->https().ca_file());
    fs::create_directories(box.root() / "install" / "bin");
    test_support::write_file(box.root() / "install" / "bin" / "app", "running");
    extra_env.push_back("CALDERMOSS_TEST_UPDATE_CONFIG=" + config.string());
    extra_env.push_back("CALDERMOSS_TEST_INSTALLATION_ROOT=" + (box.root() / "install").string());
    extra_env.push_back("DEV_SIDECAR_MODE=update-ack");
#else
    GTEST_SKIP() << "no development runtime for an update to carry";
#endif
  }
  // Asks for the restart before the update as the page does, for the package the app has ready
  // (downloaded first when it is only offered), and confirms it once the owners are fenced. The
  // preparation's snapshot once it has settled, one way or the other.
  void restart_for_the_update(json& settled) {
    constexpr std::string_view kUpdate = "app-update:changed";
    constexpr std::string_view kPreparation = "app-update-preparation:changed";
    const auto status = bridge->call("get_app_update_status");
    ASSERT_EQ(status["ok"], true) << status.dump();
    json update = status["result"];
    const auto offered = [](const json& s) {
      return s["phase"] == "available" || s["phase"] == "ready";
    };
    if (!offered(update)) {
      const auto seen = bridge->wait_event(kUpdate, offered);
      ASSERT_TRUE(seen) << child->stderr_text();
      update = *seen;
    }
    if (update["phase"] == "available") {
      const auto started = bridge->call("download_app_update",
                                        {{"input", {{"releaseId", update["release"]["id"]}}}});
      ASSERT_EQ(started["ok"], true) << started.dump();
      const auto ready =
          bridge->wait_event(kUpdate, [](const json& s) { return s["phase"] == "ready"; });
      ASSERT_TRUE(ready) << child->stderr_text();
      update = *ready;
    }
    const auto begun = bridge->call("begin_app_update_preparation",
                                    {{"input", {{"operationId", update["operationId"]}}}});
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    const auto fenced =
        bridge->wait_event(kPreparation, [](const json& s) { return s["status"] != "checking"; });
    ASSERT_TRUE(fenced);
    ASSERT_EQ((*fenced)["status"], "prepared_for_shutdown") << fenced->dump();
    const auto confirmed = bridge->call("confirm_app_update_preparation",
                                        {{"input", {{"token", begun["result"]["token"]}}}});
    ASSERT_EQ(confirmed["ok"], true) << confirmed.dump();
    const auto ended = bridge->wait_event(kPreparation, [](const json& s) {
      return s["status"] == "prepared" || s["status"] == "restart_required";
    });
    ASSERT_TRUE(ended) << child->stderr_text();
    settled = *ended;
  }

  // While what the run left cannot end: after a restart, and after another, every quit gives 1
  // with the text and the restart before the update (when `update`) fails its settlement;
  // neither `stream` nor the run's guard is settled.
  void every_later_quit_is_unconfirmed(const fs::path& stream, bool update) {
    ASSERT_NO_FATAL_FAILURE(relaunch());
    if (update) {
      json prepared;
      ASSERT_NO_FATAL_FAILURE(restart_for_the_update(prepared));
      EXPECT_EQ(prepared["status"], "restart_required") << prepared.dump();
      EXPECT_EQ(prepared["blocker"]["code"], "settlement_failed") << prepared.dump();
    }
    ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("quit after a restart"));
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("second quit after a restart"));
    EXPECT_FALSE(settlement_recorded(stream));
    EXPECT_FALSE(settlement_recorded(guard()));
  }
  // Once it is gone: after a restart the update (when `update`) is prepared, the quit is clean
  // and the run settled.
  void the_next_quit_is_clean(bool update) {
    ASSERT_NO_FATAL_FAILURE(relaunch());
    if (update) {
      json prepared;
      ASSERT_NO_FATAL_FAILURE(restart_for_the_update(prepared));
      EXPECT_EQ(prepared["status"], "prepared") << prepared.dump();
      EXPECT_TRUE(prepared["blocker"].is_null()) << prepared.dump();
    }
    ASSERT_NO_FATAL_FAILURE(quit_cleanly("quit once it is gone"));
    // The run's guard is settled only over settled children, whose guards go with its payload.
    EXPECT_TRUE(settled(guard()));
    EXPECT_FALSE(fs::exists(guard() / "payload"));
  }
#if defined(CALDERMOSS_EMBEDDED_BUNDLE)
  std::optional<UpdateHost> host;
#endif
};

class ProcessRunAppBesideAStuckProgram : public ProcessRunAppWithAnUpdate,
                                         public ::testing::WithParamInterface<StuckProgram> {};

// The command's program held in the kernel, where no signal ends it (a process stuck in a system
// call looks the same): its guard child ends what it can and gives up on the rest once its grace
// is over, and its stop is recorded. Whether the app quits or is killed, every quit in the same
// boot gives 1 with the text while the program is held, each within the exit's limits, and
// settles nothing; one settlement pass keeps its limit; the restart before an update fails its
// settlement. A second job beside it is ended and settled by the first quit. Once the program is
// let go, the restart is prepared, the next quit is clean, the runs settled and the jobs' cgroups
// removed. Processes beside the app live on.
TEST_P(ProcessRunAppBesideAStuckProgram, EveryQuitSaysUnconfirmedUntilTheProgramIsGone) {
  const StuckProgram row = GetParam();
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_with_an_update(inside, row.restart_for_an_update));
  if (!inside || IsSkipped())
    return;
  auto unrelated = bystander();
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  const pid_t program = static_cast<pid_t>(std::stol(test_support::read_file(program_file())));
  StuckInTheKernel held(program);
  if (!held.stuck())
    GTEST_SKIP() << "no v1 freezer to hold a process in the kernel with";
  const fs::path stream = running_child();
  ASSERT_FALSE(stream.empty());
  const auto cgroup = job_cgroup_of(stream);
  ASSERT_TRUE(cgroup) << "the job has no cgroup of its own";
  std::optional<fs::path> second_cgroup;
  if (row.beside_a_second_job) {
    ASSERT_NO_FATAL_FAILURE(start_a_command_that_leaves_processes(second_job(), left_beside));
    second_cgroup = job_cgroup_of(running_child(second_job()));
    ASSERT_TRUE(second_cgroup) << "the second job has no cgroup of its own";
    ASSERT_NE(*second_cgroup, *cgroup);
  }

  if (row.ends == AppEnds::quit) {
    ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("first quit"));
  } else {
    // Its guard child lives on by itself, and ends once its grace is over.
    const auto guard_children = processes_of(child->pid(), app_binary());
    ASSERT_EQ(guard_children.size(), 1u);
    auto guard_child = process_table::open_pidfd(guard_children[0]);
    ASSERT_TRUE(guard_child);
    kill_app();
    ASSERT_TRUE(test_support::eventually(
        [&] {
          pollfd wait{guard_child->get(), POLLIN, 0};
          return ::poll(&wait, 1, 0) == 1;
        },
        std::chrono::seconds(60)))
        << "the guard child did not give up on its program";
  }
  EXPECT_TRUE(fs::exists(stream / imports::source_guard::kStoppedChildFile));
  EXPECT_FALSE(fs::exists(stream / "settlement.json"));
  EXPECT_TRUE(fs::exists(*cgroup));
  if (row.beside_a_second_job) {
    // Only the job that cannot be ended is left unconfirmed.
    EXPECT_TRUE(all_ended(left_beside)) << "the second job's processes outlived the quit";
    EXPECT_TRUE(settled(guard(second_job())));
    EXPECT_FALSE(fs::exists(*second_cgroup));
  }

  // One pass over what earlier runs left keeps its limit, though nothing in it can end.
  const auto pass = std::chrono::seconds(2);
  const auto pass_at = std::chrono::steady_clock::now();
  auto settled_now = imports::process_settlement::settle_stopped(
      processes(), std::string("00000000-0000-4000-8000-000000000000"), pass);
  const auto pass_took = std::chrono::steady_clock::now() - pass_at;
  ASSERT_TRUE(settled_now) << source_fault::json_name(settled_now.error().kind());
  EXPECT_EQ(*settled_now, imports::process_settlement::StoppedRuns::unconfirmed);
  EXPECT_LT(pass_took, pass + std::chrono::seconds(3))
      << std::chrono::duration_cast<std::chrono::milliseconds>(pass_took).count() << " ms";

  ASSERT_NO_FATAL_FAILURE(every_later_quit_is_unconfirmed(stream, row.restart_for_an_update));
  EXPECT_TRUE(fs::exists(*cgroup));

  ASSERT_TRUE(held.thaw());
  ASSERT_TRUE(test_support::eventually([&] { return left_ended(); }, std::chrono::seconds(30)))
      << "the program did not end once let go";
  ASSERT_NO_FATAL_FAILURE(the_next_quit_is_clean(row.restart_for_an_update));
  EXPECT_FALSE(fs::exists(*cgroup)) << "the job's empty cgroup was left";
  if (row.beside_a_second_job) {
    EXPECT_TRUE(settled(guard(second_job())));
    EXPECT_FALSE(fs::exists(*second_cgroup));
  }
  EXPECT_TRUE(still_runs(unrelated));
}

INSTANTIATE_TEST_SUITE_P(Quit, ProcessRunAppBesideAStuckProgram,
                         ::testing::Values(StuckProgram{.ends = AppEnds::quit},
                                           StuckProgram{.ends = AppEnds::killed},
                                           StuckProgram{.beside_a_second_job = true},
                                           StuckProgram{.restart_for_an_update = true}),
                         stuck_program_name);

std::string status_name(const ::testing::TestParamInfo<int>& row) {
  return row.param == 0 ? "WithZero" : "WithOne";
}

class ProcessRunAppWithAGuardChildThatExits : public ProcessRunApp,
                                              public ::testing::WithParamInterface<int> {};

// The guard child of a running command ends by itself, with 0 or with 1 (made to by a tracer),
// leaving the command's processes running: the run's end is reported unconfirmed, and the first
// quit ends what the job left, through its cgroup, before it reports. That run's end was already
// delivered as unconfirmed, so the quit gives 1 with the text; its guards are settled, and the
// next start's quit is clean.
TEST_P(ProcessRunAppWithAGuardChildThatExits, TheFirstQuitEndsWhatItsJobLeft) {
  if (const auto lacking = test_support::lacks_ptrace(); !lacking.empty())
    GTEST_SKIP() << lacking;
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  auto unrelated = bystander();
  fs::path stream;
  std::optional<fs::path> cgroup;
  pid_t guard_child = 0;
  ASSERT_NO_FATAL_FAILURE(run_beside_its_guard_child(stream, cgroup, guard_child));
  ASSERT_TRUE(cgroup) << "the job has no cgroup of its own";
  ASSERT_TRUE(make_it_exit(guard_child, GetParam())) << "the guard child cannot be traced";
  ASSERT_NO_FATAL_FAILURE(await_the_runs_end());
  EXPECT_EQ(
      last_event(),
      (json{{"kind", "fault"}, {"code", "shutdown_unconfirmed"}, {"shutdownConfirmed", false}}));
  // The premise: nothing of the job was ended before the quit.
  EXPECT_TRUE(left_running());

  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("first quit"));
  EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
  // The run's guard is settled only over settled children, whose guards go with its payload.
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(*cgroup));
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly("the next start's quit"));
  EXPECT_TRUE(still_runs(unrelated));
}

INSTANTIATE_TEST_SUITE_P(Status, ProcessRunAppWithAGuardChildThatExits, ::testing::Values(0, 1),
                         status_name);

// The rows of a quit by signal (`quit_by_signal`'s `storm`), by name.
std::string quit_signal_name(const ::testing::TestParamInfo<bool>& row) {
  return row.param ? "UnderASigintStorm" : "AfterOneSigterm";
}

// A quit beside a coding agent's job whose guard child cannot go on (held with SIGSTOP) still ends
// within the shutdown's deadline, with 1 and the text, after one SIGTERM and under a storm of
// SIGINT alike; the process beside the app lives on. The shutdown keeps its real limits here.
class ProcessRunQuitBesideAStoppedGuardChild : public ProcessRunApp,
                                               public ::testing::WithParamInterface<bool> {};

TEST_P(ProcessRunQuitBesideAStoppedGuardChild, EndsWithinTheDeadlineWithTheUnconfirmedText) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  auto beside = bystander();
  ASSERT_NO_FATAL_FAILURE(launch_a_coding_agents_job());
  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child(SIGSTOP));
  const auto quit = quit_by_signal(*child, GetParam(), std::chrono::seconds(125));
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the first signal";
  say_how_long(quit);
  EXPECT_EQ(*quit.status, 1);
  const std::string said = child->stderr_text();
  EXPECT_NE(said.find("Import shutdown remains unconfirmed. Saved import work must be reviewed "
                      "after restart."),
            std::string::npos)
      << said;
  EXPECT_TRUE(still_runs(beside));
  bridge.reset();
  child.reset();
}

// The same with the agent service held as well (SIGSTOP), on a shortened deadline: nothing of
// the shutdown's order can end well, and the quit still ends by the final bound, with 1.
TEST_P(ProcessRunQuitBesideAStoppedGuardChild, AndAStoppedAgentServiceEndsByTheFinalBound) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  constexpr auto kDeadline = std::chrono::seconds(10);
  // The deadline, the confirming import shutdown's and the revocation's limits, the grace.
  constexpr auto kFinalBound = final_bound(kDeadline);
  extra_env = {"CALDERMOSS_TEST_EXIT_DEADLINE_MS=" +
               std::to_string(std::chrono::milliseconds(kDeadline).count())};
  auto beside = bystander();
  ASSERT_NO_FATAL_FAILURE(launch_a_coding_agents_job());
  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child(SIGSTOP));
  const auto services = app_harness::agent_services_of(child->pid());
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services[0], SIGSTOP), 0);
  const auto quit = quit_by_signal(*child, GetParam(), kFinalBound + std::chrono::seconds(20));
  say_how_long(quit);
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the first signal";
  EXPECT_EQ(*quit.status, 1);
  EXPECT_LE(quit.took, kFinalBound + std::chrono::seconds(1));
  EXPECT_TRUE(still_runs(beside));
  // The agent service was the app's child: it goes with the namespace.
  bridge.reset();
  child.reset();
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessRunQuitBesideAStoppedGuardChild, ::testing::Bool(),
                         quit_signal_name);

// How the guard child of a running command cannot go on.
enum class GuardChildHeld { stopped, frozen };

struct StuckGuardChild {
  GuardChildHeld held = GuardChildHeld::stopped;
  // The job has the mark only (no cgroup is offered), rather than a cgroup of its own.
  bool mark_only = false;
  // The restart before an update is asked for while it is held and once it is gone.
  bool restart_for_an_update = false;
  // The app runs as an ordinary user (in a delegated cgroup, or with the mark only), who reads
  // and signals only its own processes, beside one more of its own.
  bool as_user = false;
};

void PrintTo(const StuckGuardChild& row, std::ostream* out) {
  *out << (row.held == GuardChildHeld::stopped ? "stopped" : "frozen")
       << (row.mark_only ? ", the mark only" : "")
       << (row.restart_for_an_update ? ", with a restart for an update" : "")
       << (row.as_user ? ", as an ordinary user" : "");
}

std::string stuck_guard_child_name(const ::testing::TestParamInfo<StuckGuardChild>& row) {
  std::string name = row.param.held == GuardChildHeld::stopped ? "Stopped" : "Frozen";
  if (row.param.mark_only)
    name += "WithTheMarkOnly";
  if (row.param.restart_for_an_update)
    name += "AndTheRestartBeforeAnUpdate";
  if (row.param.as_user)
    name += "AsAUser";
  return name;
}

class ProcessRunAppWithAStuckGuardChild : public ProcessRunAppWithAnUpdate,
                                          public ::testing::WithParamInterface<StuckGuardChild> {};

// The guard child of a command that leaves processes is held, with SIGSTOP or in the kernel by
// the v1 freezer, so it can neither end the command nor report. The first quit ends the job itself
// (its cgroup emptied and removed, or what carries its mark) and kills the guard child, then gives
// 1 with the text. A stopped
// guard child is gone with it, and the next start's quit is clean. A frozen one cannot end until
// it is let go: every later quit, and the restart before an update, report it until then; once it
// is gone the next quit is clean and the run settled. Processes beside the app live on. As an
// ordinary user, the app finds its job's processes only where that user may look, and one more of
// that user's own, which it could signal, lives on too.
TEST_P(ProcessRunAppWithAStuckGuardChild,
       TheFirstQuitEndsItsJobAndEveryQuitReportsItUntilItIsGone) {
  const StuckGuardChild row = GetParam();
  if (row.as_user && !row.mark_only && !job_cgroup::find_base())
    GTEST_SKIP() << "no cgroup v2 to delegate here";
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_with_an_update(inside, row.restart_for_an_update));
  if (!inside || IsSkipped())
    return;
  auto unrelated = bystander();
  std::optional<process::Child> users_own;
  if (row.as_user) {
    constexpr uid_t kUser = 4242;
    user.emplace(kUser, row.mark_only ? std::nullopt : job_cgroup::find_base());
    ASSERT_EQ(user->delegated(), !row.mark_only);
    auto own = users_own_bystander();
    ASSERT_TRUE(own) << own.error().message;
    users_own.emplace(std::move(*own));
  }
  const auto beside_run = [&] {
    return still_runs(unrelated) && (!users_own || still_runs(*users_own));
  };
  if (row.mark_only)
    extra_env = {std::string(job_cgroup::kBaseVariable) + "=none"};
  fs::path stream;
  std::optional<fs::path> cgroup;
  pid_t guard_pid = 0;
  ASSERT_NO_FATAL_FAILURE(run_beside_its_guard_child(stream, cgroup, guard_pid));
  // The premise: the job's processes are found by its cgroup, or by its mark alone.
  ASSERT_EQ(cgroup.has_value(), !row.mark_only) << "the job's containment is not the row's";
  auto guard_child = process_table::open_pidfd(guard_pid);
  ASSERT_TRUE(guard_child);
  std::optional<StuckInTheKernel> held;
  if (row.held == GuardChildHeld::stopped) {
    ASSERT_EQ(::kill(guard_pid, SIGSTOP), 0);
  } else {
    held.emplace(guard_pid);
    if (!held->stuck())
      GTEST_SKIP() << "no v1 freezer to hold a process in the kernel with";
  }
  ASSERT_TRUE(left_running());

  ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("first quit"));
  EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
  if (cgroup) {
    EXPECT_FALSE(fs::exists(*cgroup)) << "the job's cgroup was left";
  }
  if (row.held == GuardChildHeld::stopped) {
    EXPECT_TRUE(process_table::exited(*guard_child)) << "the stopped guard child outlived the quit";
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_cleanly("the next start's quit"));
    EXPECT_TRUE(settled(guard()));
    EXPECT_TRUE(beside_run());
    return;
  }

  // The premise of what follows: the frozen guard child is still there, its kill pending.
  ASSERT_FALSE(process_table::exited(*guard_child));
  ASSERT_NO_FATAL_FAILURE(every_later_quit_is_unconfirmed(stream, row.restart_for_an_update));

  ASSERT_TRUE(held->thaw());
  ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(*guard_child); },
                                       std::chrono::seconds(30)))
      << "the guard child did not end once let go";
  ASSERT_NO_FATAL_FAILURE(the_next_quit_is_clean(row.restart_for_an_update));
  EXPECT_TRUE(beside_run());
}

INSTANTIATE_TEST_SUITE_P(
    Held, ProcessRunAppWithAStuckGuardChild,
    ::testing::Values(
        StuckGuardChild{.held = GuardChildHeld::stopped},
        StuckGuardChild{.held = GuardChildHeld::frozen},
        StuckGuardChild{.held = GuardChildHeld::stopped, .mark_only = true},
        StuckGuardChild{.held = GuardChildHeld::frozen, .mark_only = true},
        StuckGuardChild{.held = GuardChildHeld::frozen, .restart_for_an_update = true},
        StuckGuardChild{.held = GuardChildHeld::stopped, .as_user = true},
        StuckGuardChild{.held = GuardChildHeld::stopped, .mark_only = true, .as_user = true},
        StuckGuardChild{.held = GuardChildHeld::frozen, .mark_only = true, .as_user = true}),
    stuck_guard_child_name);

// The app's standard error a pipe its reader has stopped reading, beside a coding agent's job: the
// shutdown's lines find no room and are given up, so its own steps end it, with 1 (the job's stop
// cannot be confirmed), long before its real deadline and so the final bound, after one SIGTERM
// and under a storm of SIGINT alike. What reaches the pipe after the filler is whole lines only.
class ProcessRunQuitIntoAFullStandardError : public ProcessRunApp,
                                             public ::testing::WithParamInterface<bool> {};

TEST_P(ProcessRunQuitIntoAFullStandardError, EndsByTheFinalBoundWithOne) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  // The real deadline: a shutdown held by a line it cannot write would end only by the bound.
  constexpr auto kDeadline = std::chrono::seconds(120);
  // The deadline, the confirming import shutdown's and the revocation's limits, the grace.
  constexpr auto kFinalBound = final_bound(kDeadline);
  auto beside = bystander();
  ASSERT_NO_FATAL_FAILURE(launch_a_coding_agents_job());
  const auto filler = full_pipe::fill(child->pid(), STDERR_FILENO);
  ASSERT_TRUE(filler);
  const auto quit = quit_by_signal(*child, GetParam(), kFinalBound + std::chrono::seconds(20));
  say_how_long(quit);
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the first signal";
  EXPECT_EQ(*quit.status, 1);
  EXPECT_LT(quit.took, kDeadline) << "the shutdown was held by what it wrote";
  const std::string said = child->stderr_text();
  EXPECT_TRUE(full_pipe::whole_lines_after(*filler, said)) << said.size();
  EXPECT_TRUE(still_runs(beside));
  bridge.reset();
  child.reset();
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessRunQuitIntoAFullStandardError, ::testing::Bool(),
                         quit_signal_name);

// The app's standard output and error one pipe whose reader goes away while a coding agent's job
// runs, as a pager that is quit, or a `tee` ended by the same Ctrl-C, leaves it. One SIGTERM: the
// quit's lines meet no reader and are given up, and the rest of its order runs all the same. The
// job's command and its guard child are ended, the job's stop is reported to the agent service,
// the agent service is stopped (by its line, or, when it does not answer, by the app at the
// deadline) and the status is 1, as the job's stop cannot be confirmed. The process beside the
// app lives on.
class ProcessRunQuitAfterTheReaderWentAway : public ProcessRunApp,
                                             public ::testing::WithParamInterface<bool> {};

std::string agent_answers_name(const ::testing::TestParamInfo<bool>& row) {
  return row.param ? "TheAgentServiceAnswers" : "TheAgentServiceIgnoresTheStopLine";
}

TEST_P(ProcessRunQuitAfterTheReaderWentAway, EndsWithOneAndTheRestOfTheOrder) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  const bool answers = GetParam();
  // A service that does not answer is ended at the deadline: a short one keeps the row short.
  const auto deadline = answers ? std::chrono::seconds(120) : std::chrono::seconds(10);
  extra_env = {"CALDERMOSS_TEST_EXIT_DEADLINE_MS=" +
               std::to_string(std::chrono::milliseconds(deadline).count())};
  if (!answers)
    extra_env.push_back("DEV_SIDECAR_MODE=ignore-shutdown");
  shared_output = true;
  auto beside = bystander();
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
  const fs::path pid_file = box.root() / "command.pid";
  request(grant_for({"-c", "echo $$ > " + pid_file.string() + ".new; mv " + pid_file.string() +
                               ".new " + pid_file.string() + "; exec sleep " + kOutlivesTheTest}));
  std::string text;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        text = fs::exists(pid_file) ? test_support::read_file(pid_file) : std::string();
        return text.ends_with('\n') && !appended().empty();
      },
      std::chrono::seconds(60)))
      << "the job's command did not start";
  auto command = process_table::open_pidfd(static_cast<pid_t>(std::stol(text)));
  ASSERT_TRUE(command);
  left.push_back(std::move(*command));
  const auto guard_children = processes_of(child->pid(), app_binary());
  ASSERT_EQ(guard_children.size(), 1u);
  auto guard_child = process_table::open_pidfd(guard_children[0]);
  ASSERT_TRUE(guard_child);
  left.push_back(std::move(*guard_child));
  const auto services = agent_services_of(child->pid());
  ASSERT_EQ(services.size(), 1u);
  auto service = process_table::open_pidfd(services[0]);
  ASSERT_TRUE(service);
  left.push_back(std::move(*service));
  ASSERT_TRUE(left_running());

  child->close_reader();
  const auto quit = quit_by_signal(*child, false, final_bound(deadline) + std::chrono::seconds(20));
  say_how_long(quit);
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the signal";
  EXPECT_EQ(*quit.status, 1) << "128 + the signal that ended it, or the quit's own";
  EXPECT_LT(quit.took, deadline + std::chrono::seconds(30)) << "the quit was held";
  EXPECT_TRUE(left_ended()) << "the job's command, its guard child or the agent service outlived "
                               "the quit";
  EXPECT_EQ(box.stdin_lines(),
            std::vector<std::string>{R"({"type":"sidecar.shutdown","version":1})"});
  EXPECT_EQ(
      last_event(),
      (json{{"kind", "fault"}, {"code", "shutdown_unconfirmed"}, {"shutdownConfirmed", false}}));
  EXPECT_TRUE(still_runs(beside));
  bridge.reset();
  child.reset();
}

INSTANTIATE_TEST_SUITE_P(AgentService, ProcessRunQuitAfterTheReaderWentAway, ::testing::Bool(),
                         agent_answers_name);

// What a command's guard holds of its guard child once the guard child and the app are killed.
enum class GuardChildShape {
  // The guarded program rewrote the record of its guard child to name, with its id and start:
  named_another_apps_guard_child,
  named_a_process_started_as_a_guard_child,
  named_another_process_of_the_user,
  // Nothing rewritten; the guard child itself is held in the kernel.
  its_own_frozen,
};

struct KilledGuardChild {
  GuardChildShape shape = GuardChildShape::named_a_process_started_as_a_guard_child;
  RunAs as = RunAs::root;
};

void PrintTo(const KilledGuardChild& row, std::ostream* out) {
  *out << (row.shape == GuardChildShape::named_another_apps_guard_child
               ? "the record naming another app's guard child"
           : row.shape == GuardChildShape::named_a_process_started_as_a_guard_child
               ? "the record naming a process started as a guard child"
           : row.shape == GuardChildShape::named_another_process_of_the_user
               ? "the record naming another process of the user"
               : "its own guard child frozen")
       << ", ";
  PrintTo(row.as, out);
}

std::string killed_guard_child_name(const ::testing::TestParamInfo<KilledGuardChild>& row) {
  const std::string shape =
      row.param.shape == GuardChildShape::named_another_apps_guard_child
          ? "NamingAnotherAppsGuardChild"
      : row.param.shape == GuardChildShape::named_a_process_started_as_a_guard_child
          ? "NamingAProcessStartedAsAGuardChild"
      : row.param.shape == GuardChildShape::named_another_process_of_the_user
          ? "NamingAnotherProcessOfTheUser"
          : "ItsOwnFrozen";
  return shape + run_as_name(::testing::TestParamInfo<RunAs>(row.param.as, row.index));
}

// A second app beside the test's, in a sandbox of its own, as the same user, running the same
// command; it goes with the test's process however that ends.
class AnotherApp final : public ProcessRunApp {
 public:
  void TestBody() override {}
  // Starts it, as `as` where given, with the command, and gives its guard child.
  void start(std::optional<uid_t> as, const std::optional<fs::path>& base, pid_t& guard_child) {
    if (as)
      user.emplace(*as, base);
    ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
    const auto guard_children = processes_of(child->pid(), app_binary());
    ASSERT_EQ(guard_children.size(), 1u);
    guard_child = guard_children[0];
  }
  // Whether its job runs on, unended and unreported.
  bool job_runs() const { return left_running() && !exit_appended(); }
  void end() {
    kill_app();
    for (const auto& pidfd : left)
      (void)process_table::send_signal(pidfd, SIGKILL);
  }
};

class ProcessRunAppAfterItsGuardChildIsKilled
    : public ProcessRunApp,
      public ::testing::WithParamInterface<KilledGuardChild> {
 protected:
  // A process of the app's user beside the app: the app in its guard mode, waiting for its first
  // line on a pipe the test holds, or one that sleeps.
  process::Child named_process(GuardChildShape shape) const {
    process::LaunchOptions options;
    if (shape == GuardChildShape::named_a_process_started_as_a_guard_child) {
      options.executable = app_binary();
      options.argv = {"app", std::string(imports::guard_stream_driver::kGuardChildArgument)};
      options.in = process::Stdio::pipe();
    } else {
      options.executable = fs::path("/bin/sleep");
      options.argv = {"sleep", kOutlivesTheTest};
    }
    return (user ? user->spawn(std::move(options)) : process::Child::spawn(std::move(options)))
        .value();
  }
  // The guarded program's rewrite of its guard's record of its guard child, as that program may
  // write it: a new file renamed over the old one, naming `pid` with its start in this boot.
  void rewrite_the_record(const fs::path& stream, pid_t pid) const {
    namespace driver = imports::guard_stream_driver;
    const auto as = acting();
    const auto stat = process_table::read(pid);
    ASSERT_TRUE(stat);
    const driver::GuardChild named{pid, stat->start_time, boot_identity::read().value(), true};
    const fs::path copy = stream / "copy";
    ASSERT_TRUE(file_access::private_records::write_record_new(stream, "copy", named));
    ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
    ASSERT_EQ(::rename(copy.c_str(), (stream / driver::kGuardChildFile).c_str()), 0);
  }
};

// The command's guard child and then the app are killed (the app held first, so that it ends
// nothing), leaving the job to the next start. What that start's quit signals is only what proves
// to be the guard's own child: a process the rewritten record names (another app's guard child,
// whose job runs on; the app started in its guard mode; any other process of the user) is not
// signalled and does not hold the quit, which ends the job and is clean. A guard child held in the
// kernel does prove itself: it is signalled, and every quit says the shutdown is unconfirmed until
// it is let go and gone; then the next quit is clean. Processes beside the app live on.
TEST_P(ProcessRunAppAfterItsGuardChildIsKilled, TheNextStartSignalsOnlyWhatProvesToBeItsOwn) {
  const KilledGuardChild row = GetParam();
  if (row.as == RunAs::user_with_cgroup && !job_cgroup::find_base())
    GTEST_SKIP() << "no cgroup v2 to delegate here";
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  auto unrelated = bystander();
  if (row.as != RunAs::root) {
    constexpr uid_t kUser = 4242;
    user.emplace(kUser, row.as == RunAs::user_with_cgroup ? job_cgroup::find_base() : std::nullopt);
    ASSERT_EQ(user->delegated(), row.as == RunAs::user_with_cgroup);
  }
  fs::path stream;
  std::optional<fs::path> cgroup;
  pid_t guard_pid = 0;
  ASSERT_NO_FATAL_FAILURE(run_beside_its_guard_child(stream, cgroup, guard_pid));
  auto guard_child = process_table::open_pidfd(guard_pid);
  ASSERT_TRUE(guard_child);
  std::optional<process::Child> named;
  std::optional<StuckInTheKernel> held;
  std::optional<AnotherApp> another;
  std::optional<unique_fd::UniqueFd> another_guard_child;
  if (row.shape == GuardChildShape::named_another_apps_guard_child) {
    another.emplace();
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(another->start(
        user ? std::optional<uid_t>(user->id()) : std::nullopt,
        row.as == RunAs::user_with_cgroup ? job_cgroup::find_base() : std::nullopt, pid));
    another_guard_child = process_table::open_pidfd(pid).value();
    ASSERT_NO_FATAL_FAILURE(rewrite_the_record(stream, pid));
    ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app(*guard_child));
  } else if (row.shape == GuardChildShape::its_own_frozen) {
    held.emplace(guard_pid);
    if (!held->stuck())
      GTEST_SKIP() << "no v1 freezer to hold a process in the kernel with";
  } else {
    named.emplace(named_process(row.shape));
    ASSERT_TRUE(test_support::eventually(
        [&] {
          return process_table::argument_is(
                     named->pid(), 1,
                     row.shape == GuardChildShape::named_a_process_started_as_a_guard_child
                         ? imports::guard_stream_driver::kGuardChildArgument
                         : std::string_view(kOutlivesTheTest))
              .value_or(false);
        },
        std::chrono::seconds(30)))
        << "the named process did not start as what it is";
    ASSERT_NO_FATAL_FAILURE(rewrite_the_record(stream, named->pid()));
    ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app(*guard_child));
  }
  if (held) {
    kill_app();
    ASSERT_TRUE(left_running()) << "the job was ended before the restart";
  }

  ASSERT_NO_FATAL_FAILURE(relaunch());
  if (another) {
    ASSERT_NO_FATAL_FAILURE(quit_cleanly("the next start's quit"));
    EXPECT_FALSE(process_table::exited(*another_guard_child))
        << "the other app's guard child the record names was signalled";
    EXPECT_TRUE(another->job_runs()) << "the other app's job was ended";
    EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
    EXPECT_TRUE(settled(guard()));
    another->end();
  } else if (named) {
    ASSERT_NO_FATAL_FAILURE(quit_cleanly("the next start's quit"));
    EXPECT_TRUE(still_runs(*named)) << "the process the record names was signalled";
    EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
    EXPECT_TRUE(settled(guard()));
    EXPECT_FALSE(fs::exists(guard() / "payload"));
    (void)named->kill();
  } else {
    ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("the next start's quit"));
    EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_unconfirmed("the quit after"));
    EXPECT_FALSE(settlement_recorded(guard()));
    ASSERT_TRUE(held->thaw());
    ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(*guard_child); },
                                         std::chrono::seconds(30)))
        << "the frozen guard child was not signalled";
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_cleanly("the quit once it is gone"));
    EXPECT_TRUE(settled(guard()));
  }
  EXPECT_TRUE(still_runs(unrelated));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProcessRunAppAfterItsGuardChildIsKilled,
    ::testing::Values(
        KilledGuardChild{GuardChildShape::named_another_apps_guard_child, RunAs::root},
        KilledGuardChild{GuardChildShape::named_another_apps_guard_child, RunAs::user_with_cgroup},
        KilledGuardChild{GuardChildShape::named_another_apps_guard_child,
                         RunAs::user_with_the_mark_only},
        KilledGuardChild{GuardChildShape::named_a_process_started_as_a_guard_child, RunAs::root},
        KilledGuardChild{GuardChildShape::named_a_process_started_as_a_guard_child,
                         RunAs::user_with_cgroup},
        KilledGuardChild{GuardChildShape::named_a_process_started_as_a_guard_child,
                         RunAs::user_with_the_mark_only},
        KilledGuardChild{GuardChildShape::named_another_process_of_the_user, RunAs::root},
        KilledGuardChild{GuardChildShape::named_another_process_of_the_user,
                         RunAs::user_with_cgroup},
        KilledGuardChild{GuardChildShape::named_another_process_of_the_user,
                         RunAs::user_with_the_mark_only},
        KilledGuardChild{GuardChildShape::its_own_frozen, RunAs::root},
        KilledGuardChild{GuardChildShape::its_own_frozen, RunAs::user_with_the_mark_only}),
    killed_guard_child_name);

// Where the sandbox's data directory is reached through a link, as on a home kept on another
// disk: the app is given HOME through one (and finds its data base, itself a link, below it), or
// XDG_DATA_HOME through one.
enum class LinkedHome { home, data_home };

void PrintTo(LinkedHome place, std::ostream* out) {
  *out << (place == LinkedHome::home ? "HOME through a link" : "XDG_DATA_HOME through a link");
}

std::string linked_home_name(const ::testing::TestParamInfo<LinkedHome>& info) {
  return info.param == LinkedHome::home ? "HomeThroughALink" : "DataHomeThroughALink";
}

class ProcessRunAppThroughALinkedHome : public ProcessRunApp,
                                        public ::testing::WithParamInterface<LinkedHome> {
 protected:
  void SetUp() override {
    ProcessRunApp::SetUp();
    // <root>/via leads back to the sandbox's root, so the data directory the test reads is the
    // one the app keeps.
    const fs::path via = box.root() / "via";
    fs::create_directory_symlink(box.root(), via);
    if (GetParam() == LinkedHome::home) {
      fs::create_directories(box.root() / "home" / ".local");
      fs::create_directory_symlink(box.root() / "data", box.root() / "home" / ".local" / "share");
    }
    edit_env = [via, place = GetParam()](std::vector<std::string>& env) {
      const auto drop = [&](std::string_view name) {
        std::erase_if(env,
                      [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
      };
      drop("XDG_DATA_HOME");
      if (place == LinkedHome::home) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
          drop(name);
        env.push_back("HOME=" + (via / "home").string());
      } else {
        env.push_back("XDG_DATA_HOME=" + (via / "data").string());
      }
    };
  }
};

// From the first start: the project's secret is saved, the guarded coding agent's job is
// claimed, reads it, runs and ends, its guard is settled, and the quit is clean.
TEST_P(ProcessRunAppThroughALinkedHome, AGuardedJobRunsWithItsSecretAndTheQuitIsClean) {
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array({{{"kind", "end"}, {"sequence", 1}}})));
  request(grant_for({"-c", kReadsKey}));
  ASSERT_TRUE(test_support::eventually([&] { return exit_appended(); }, std::chrono::seconds(60)))
      << "the job was never claimed:\n"
      << child->stderr_text();
  std::string out;
  for (const auto& record : appended()) {
    if (record["event"]["kind"] == "stdout")
      out += record["event"]["data"].get<std::string>();
  }
  EXPECT_EQ(out, "{\"t\":\"hi6\"}\n");
  EXPECT_EQ(last_event()["kind"], "exit") << last_event().dump();
  EXPECT_EQ(last_event()["exitCode"], 0);
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left("the quit"));
}

// The job's guard child and then the app are killed, the app held first so that it ends nothing:
// the next start takes the job up from its folder, its quit ends what the job left (one process
// in a session of its own too), settles the job and is clean.
TEST_P(ProcessRunAppThroughALinkedHome, AfterItsAppIsKilledTheNextStartSettlesTheJob) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
  ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app());
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left("the next start's quit"));
  EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
}

// Below the resolved base the private-tree rules still hold: a data directory that is itself a
// link stops the start, and nothing is written where it leads.
TEST_P(ProcessRunAppThroughALinkedHome, ADataDirectoryThatIsItselfALinkStopsTheStart) {
  const fs::path elsewhere = box.root() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(elsewhere, box.data_dir());
  auto env = box.env(true, {});
  edit_env(env);
  Child refused({}, env);
  const auto status = refused.wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the app did not end";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(refused.stderr_text().find("Caldermoss found an unexpected file, link or project "
                                       "location. Cleanup stopped to protect your work.\n"),
            std::string::npos)
      << refused.stderr_text();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

INSTANTIATE_TEST_SUITE_P(Places, ProcessRunAppThroughALinkedHome,
                         ::testing::Values(LinkedHome::home, LinkedHome::data_home),
                         linked_home_name);

// A folder of the job's below the data folder that is not the app's own private folder: a link
// (made to free space), a file, another user's folder. The start says so once, naming the folder
// and what to do, and a job asked for meanwhile is answered with its refusal; nothing is written
// where a link leads. A refused guard folder of an earlier run is said the same way, and does not
// hold up the job.
struct RefusedFolder {
  const char* what;
  const char* folder;  // below the data folder
  enum class Shape { link, file, another_users } shape;
  bool job_refused;
};

void PrintTo(const RefusedFolder& row, std::ostream* out) {
  *out << row.what;
}

std::string refused_folder_name(const ::testing::TestParamInfo<RefusedFolder>& row) {
  return row.param.what;
}

class ProcessRunAppBesideARefusedFolder : public ProcessRunApp,
                                          public ::testing::WithParamInterface<RefusedFolder> {};

TEST_P(ProcessRunAppBesideARefusedFolder, SaysItOnceAtStartAndAnswersTheJobWithTheRefusal) {
  const RefusedFolder row = GetParam();
  const fs::path folder = box.data_dir() / row.folder;
  fs::create_directories(folder.parent_path());
  for (fs::path at = folder.parent_path(); at != box.data_dir().parent_path();
       at = at.parent_path())
    fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path elsewhere = box.root() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  switch (row.shape) {
    case RefusedFolder::Shape::link:
      fs::create_directory_symlink(elsewhere, folder);
      break;
    case RefusedFolder::Shape::file:
      test_support::write_file(folder, "");
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
      break;
    case RefusedFolder::Shape::another_users:
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
      if (::chown(folder.c_str(), 4242, 4242) != 0)
        GTEST_SKIP() << "the premise: a folder given to another user (needs root)";
      break;
  }
  ASSERT_NO_FATAL_FAILURE(launch(json::array()));
  work.emplace(box.data_dir());
  auto g = work->preview_grant("preview_qa", "/bin/sh", {"-c", "exit 0"}, {}, {{"PORT", "4173"}});
  g["nativeGeneration"] = native();
  request(g);
  ASSERT_TRUE(test_support::eventually([&] { return exit_appended(); }, std::chrono::seconds(60)))
      << "the job was never answered";
  if (row.job_refused) {
    EXPECT_EQ(last_event(),
              (json{{"kind", "fault"}, {"code", "unavailable"}, {"shutdownConfirmed", true}}));
  } else {
    EXPECT_EQ(last_event()["kind"], "exit") << last_event().dump();
  }

  const auto quit_at = std::chrono::steady_clock::now();
  child->terminate();
  const auto status = child->wait(std::chrono::seconds(90));
  ASSERT_TRUE(status.has_value()) << "the app did not exit";
  note_quit("quit, status " + std::to_string(*status), quit_at);
  const std::string said = child->stderr_text();
  const std::string line = "Imported commands cannot run: \"" + std::string(row.folder) +
                           "\" in the Caldermoss data folder is a link, another user's or not a "
                           "private folder. Move it out of the data folder, then start "
                           "Caldermoss again.\n";
  const auto first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("Imported commands cannot run:", first + 1), std::string::npos) << said;
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was written where the link leads";
  if (row.shape == RefusedFolder::Shape::file) {
    EXPECT_EQ(test_support::read_file(folder), "");
  }
  if (row.shape == RefusedFolder::Shape::another_users) {
    EXPECT_TRUE(fs::is_empty(folder));
  }
  bridge.reset();
  child.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ProcessRunAppBesideARefusedFolder,
    ::testing::Values(
        RefusedFolder{"TheProcessesFolderALink", "project-imports-native/processes",
                      RefusedFolder::Shape::link, true},
        RefusedFolder{"TheImportsFolderALink", "project-imports-native", RefusedFolder::Shape::link,
                      true},
        RefusedFolder{"TheProcessesFolderAFile", "project-imports-native/processes",
                      RefusedFolder::Shape::file, true},
        RefusedFolder{"TheProcessesFolderAnotherUsers", "project-imports-native/processes",
                      RefusedFolder::Shape::another_users, true},
        RefusedFolder{"TheClaimsFolderALink", "project-imports-native/processes/claims",
                      RefusedFolder::Shape::link, true},
        RefusedFolder{"AGuardFolderALink",
                      "project-imports-native/processes/0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",
                      RefusedFolder::Shape::link, false}),
    refused_folder_name);

bool user_reads_environment_of(const AppUser& user, pid_t pid) {
  return user.succeeds("cat /proc/" + std::to_string(pid) + "/environ >/dev/null");
}

// The app and its guard child keep out of core files and out of reach of the user's other
// processes, and the command they start does not: with core files on, a guard child that aborts
// while its command (which holds the project's secret) runs leaves no core in the folder the app
// was started from, while the command's own program that crashes leaves its core where it ran;
// and a process of the user reads the command's environment, but neither the app's nor the guard
// child's.
class ProcessRunAppWithCoreFiles : public ProcessRunAppAs {};

TEST_P(ProcessRunAppWithCoreFiles, AnAbortedGuardChildLeavesNoCoreWhileTheCommandsProgramsDo) {
  if (const std::string elsewhere = cores_go_elsewhere(); !elsewhere.empty())
    GTEST_SKIP() << elsewhere;
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone_as_who(inside));
  if (!inside)
    return;
  // Inside, a process of its own: the app starts from a folder of the test's, with core files on
  // for it and everything it starts. The sanitizers turn them off in each process they run in,
  // unless told not to (a helper's environment does not tell them): the guard child gets them
  // back from here, and the command turns them on again itself, as far as the user's limit goes.
  test_support::TempDir started_in;
  test_support::TempDir crashed_in;
  ASSERT_TRUE(user->give(started_in.path()));
  ASSERT_TRUE(user->give(crashed_in.path()));
  ASSERT_EQ(::chdir(started_in.path().c_str()), 0);
  ASSERT_TRUE(turn_core_files_on());

  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
  const fs::path pid_file = program_file();
  request(
      grant_for({"-c", "cd \"" + crashed_in.path().string() +
                           "\" && ulimit -c unlimited && /bin/sh -c 'kill -SEGV $$'; echo $$ > \"" +
                           pid_file.string() + "\"; exec /bin/sleep " + kOutlivesTheTest}));
  pid_t command = -1;
  ASSERT_NO_FATAL_FAILURE(hold_written_id(pid_file, "the command wrote no process id", command));
  EXPECT_FALSE(fs::is_empty(crashed_in.path())) << "the command's crashed program left no core";
  const auto guard_children = processes_of(child->pid(), app_binary());
  ASSERT_EQ(guard_children.size(), 1u);

  EXPECT_TRUE(user_reads_environment_of(*user, command));
  EXPECT_FALSE(user_reads_environment_of(*user, child->pid())) << "the app's";
  EXPECT_FALSE(user_reads_environment_of(*user, guard_children[0])) << "the guard child's";

  ASSERT_TRUE(
      user->succeeds("prlimit --core=unlimited --pid " + std::to_string(guard_children[0])));
  ASSERT_EQ(::kill(guard_children[0], SIGABRT), 0);
  ASSERT_NO_FATAL_FAILURE(await_the_runs_end());
  std::vector<std::string> left_there;
  for (const auto& entry : fs::directory_iterator(started_in.path()))
    left_there.push_back(entry.path().filename().string());
  EXPECT_EQ(left_there, std::vector<std::string>{}) << "the aborted guard child left a core";
  EXPECT_TRUE(files_holding(started_in.path(), kSecret).empty());
}

INSTANTIATE_TEST_SUITE_P(Who, ProcessRunAppWithCoreFiles,
                         ::testing::Values(RunAs::user_with_the_mark_only), run_as_name);

// A copy of `app` that an earlier run left (a guard child still writing a record, say) hides its
// open files from the user's other processes, so the next start cannot show the temporary file
// it holds open to be free: its sweep of abandoned temporary files leaves it.
class ProcessRunAppBesideAHiddenWriter : public ProcessRunAppAs {
 protected:
  // With `locked_by_root`, root holds an exclusive lock on the program's folder all along, as any
  // user who may read that folder can: nothing the app asks depends on it.
  void leaves_the_file_it_holds_open(bool locked_by_root) {
    bool inside = false;
    ASSERT_NO_FATAL_FAILURE(go_alone_as_who(inside));
    if (!inside)
      return;
    std::optional<process::Child> locker;
    if (locked_by_root) {
      process::LaunchOptions lock;
      lock.executable = "/usr/bin/flock";
      lock.argv = {"flock", "-x", app_binary().parent_path().string(), "/bin/sleep",
                   kOutlivesTheTest};
      auto spawned = process::Child::spawn(std::move(lock));
      ASSERT_TRUE(spawned);
      locker.emplace(std::move(*spawned));
      ASSERT_TRUE(test_support::eventually([&] {
        return !user->succeeds("flock -n -s '" + app_binary().parent_path().string() + "' true");
      })) << "root's lock on the program's folder did not keep the user out";
    }
    const fs::path claims = processes() / "claims";
    fs::create_directories(claims);
    for (fs::path dir = claims; dir != box.data_dir(); dir = dir.parent_path())
      fs::permissions(dir, fs::perms::owner_all);
    const fs::path held = claims / ".tmpHeld01";
    test_support::write_file(held, "partial");
    fs::permissions(held, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_NO_FATAL_FAILURE(give_sandbox());
    // The writer: a guard child waiting for its first line, with the file as its output.
    process::LaunchOptions options;
    options.executable = app_binary();
    options.argv = {app_binary().string(), "--forvale-project-import-process-guard"};
    options.in = process::Stdio::pipe();
    options.out =
        process::Stdio::file(unique_fd::UniqueFd(::open(held.c_str(), O_WRONLY | O_CLOEXEC)));
    auto writer = user->spawn(std::move(options));
    ASSERT_TRUE(writer);
    const auto writer_input = writer->take_stdin();
    ASSERT_TRUE(test_support::eventually([&] { return runs_hidden(writer->pid(), app_binary()); }))
        << "the writer does not run hidden";

    ASSERT_NO_FATAL_FAILURE(launch(json::array()));
    ASSERT_NO_FATAL_FAILURE(quit_cleanly());
    EXPECT_TRUE(fs::exists(held)) << "the sweep removed a file that a hidden copy holds open";
  }
};

TEST_P(ProcessRunAppBesideAHiddenWriter, TheStartsSweepLeavesTheTemporaryFileItHoldsOpen) {
  leaves_the_file_it_holds_open(false);
}

TEST_P(ProcessRunAppBesideAHiddenWriter, AndSoItDoesWhileAnotherUserHoldsTheProgramsFolder) {
  leaves_the_file_it_holds_open(true);
}

INSTANTIATE_TEST_SUITE_P(Who, ProcessRunAppBesideAHiddenWriter,
                         ::testing::Values(RunAs::user_with_the_mark_only), run_as_name);

INSTANTIATE_TEST_SUITE_P(Who, ProcessRunAppAsUser,
                         ::testing::Values(RunAs::user_with_the_mark_only, RunAs::user_with_cgroup),
                         run_as_name);
INSTANTIATE_TEST_SUITE_P(Who, ProcessRunAppInADelegatedCgroup,
                         ::testing::Values(RunAs::user_with_cgroup), run_as_name);

// The data folder as it comes back after the app ended: copied back in its place (a restore from
// a backup, a move to another disk), copied onto a file system of its own (other device and
// inode numbers), or kept on a disk of its own that is mounted again through another device (the
// same inodes, another device number, as a network home after a reconnect).
enum class CameBack { copied_in_place, on_another_file_system, mounted_again };

const char* came_back_text(CameBack how) {
  switch (how) {
    case CameBack::copied_in_place:
      return "CopiedInPlace";
    case CameBack::on_another_file_system:
      return "OnAnotherFileSystem";
    case CameBack::mounted_again:
      return "MountedAgain";
  }
  return "";
}

void PrintTo(CameBack how, std::ostream* out) {
  *out << came_back_text(how);
}

std::string came_back_name(const ::testing::TestParamInfo<CameBack>& info) {
  return came_back_text(info.param);
}

class ProcessRunAppOnAFolderThatCameBack : public ProcessRunApp,
                                           public ::testing::WithParamInterface<CameBack> {
 protected:
  void TearDown() override {
    if (mounted)
      (void)::umount2(box.data_dir().c_str(), MNT_DETACH);
    ProcessRunApp::TearDown();
  }
  // Runs `argv`: whether it succeeded, with what it said on standard error in `said`.
  static bool ran(std::vector<std::string> argv, std::string& said) {
    process::LaunchOptions options;
    options.executable = fs::path(argv.front());
    options.argv = std::move(argv);
    const auto done = process::run(std::move(options));
    said = done ? done->stderr_text : done.error().message;
    return done && done->status.success();
  }
  // For a folder to be mounted again: the data folder on a disk image of its own from the start,
  // mounted through a loop device in a mount namespace of the test's own.
  void place_the_folder() {
    if (GetParam() != CameBack::mounted_again)
      return;
    const fs::path data = box.data_dir();
    image = box.root() / "home.img";
    std::ofstream(image).close();
    // Sparse, and past what the runtime asks to be free.
    fs::resize_file(image, std::uintmax_t{512} << 20);
    std::string said;
    if (!ran({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()}, said))
      GTEST_SKIP() << "no ext4 file system can be made on a disk image here: " << said;
    const fs::path before = data.string() + ".before";
    const bool existed = fs::exists(data);
    if (existed)
      fs::rename(data, before);
    fs::create_directory(data);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !ran({"/usr/bin/mount", "-o", "loop", image.string(), data.string()}, said))
      GTEST_SKIP() << "no disk image can be mounted through a loop device here: " << said;
    mounted = true;
    fs::remove_all(data / "lost+found");
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    if (existed) {
      ASSERT_TRUE(ran({"/bin/cp", "-a", (before / ".").string(), data.string()}, said)) << said;
    }
  }
  // The disk unmounted and mounted again through another loop device: the one it was on is held
  // open until then, so it cannot be taken again.
  void mount_again() {
    const fs::path data = box.data_dir();
    struct stat was {};
    ASSERT_EQ(::stat((data / "project-imports-native").c_str(), &was), 0);
    const auto device = fs::read_symlink("/sys/dev/block/" + std::to_string(major(was.st_dev)) +
                                         ":" + std::to_string(minor(was.st_dev)));
    const unique_fd::UniqueFd held(
        ::open(("/dev/" + device.filename().string()).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held) << device;
    // What the killed app started beside its job (its agent service) may still be ending, with a
    // file of the disk open: the disk comes back once nothing holds it.
    int unmounted = -1;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          unmounted = ::umount2(data.c_str(), 0);
          return unmounted == 0 || errno != EBUSY;
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(unmounted, 0) << std::strerror(errno);
    // Mount's own loop option would take the device the image is still on; this one is let go
    // once unmounted.
    process::LaunchOptions attach;
    attach.executable = fs::path("/usr/sbin/losetup");
    attach.argv = {"losetup", "--find", "--show", image.string()};
    attach.out = process::Stdio::pipe();
    const auto attached = process::run(std::move(attach));
    ASSERT_TRUE(attached && attached->status.success())
        << (attached ? attached->stderr_text : attached.error().message);
    std::string other = attached->stdout_text;
    while (!other.empty() && other.back() == '\n')
      other.pop_back();
    std::string said;
    const bool remounted = ran({"/usr/bin/mount", other, data.string()}, said);
    std::string detached;
    EXPECT_TRUE(ran({"/usr/sbin/losetup", "--detach", other}, detached)) << detached;
    ASSERT_TRUE(remounted) << said;
    struct stat now {};
    ASSERT_EQ(::stat((data / "project-imports-native").c_str(), &now), 0);
    ASSERT_NE(was.st_dev, now.st_dev);
    ASSERT_EQ(was.st_ino, now.st_ino);
  }
  // Sets the data folder aside and copies it back with `cp -a`, in a mount namespace of the
  // test's own where it goes onto a file system of its own.
  void copy_back() {
    const fs::path data = box.data_dir();
    if (GetParam() == CameBack::mounted_again) {
      ASSERT_NO_FATAL_FAILURE(mount_again());
      return;
    }
    const fs::path original = data.string() + ".original";
    fs::rename(data, original);
    fs::create_directory(data);
    if (GetParam() == CameBack::on_another_file_system) {
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("none", data.c_str(), "tmpfs", 0, "mode=0700") != 0)
        GTEST_SKIP() << "no file system can be mounted here: " << std::strerror(errno);
      mounted = true;
    }
    std::string said;
    ASSERT_TRUE(ran({"/bin/cp", "-a", (original / ".").string(), data.string()}, said)) << said;
    struct stat was {};
    struct stat now {};
    ASSERT_EQ(::stat((original / "project-imports-native").c_str(), &was), 0);
    ASSERT_EQ(::stat((data / "project-imports-native").c_str(), &now), 0);
    ASSERT_NE(was.st_ino, now.st_ino);
    if (GetParam() == CameBack::on_another_file_system) {
      ASSERT_NE(was.st_dev, now.st_dev);
    }
  }
  // In a pid namespace of the test's own: a job that leaves processes, its guard child and the
  // app killed, what it left ended too where `nothing_left`, and the folder copied back. `inside`
  // as for go_alone.
  void crash_and_come_back(bool& inside, bool nothing_left) {
    ASSERT_NO_FATAL_FAILURE(go_alone(inside));
    if (!inside)
      return;
    ASSERT_NO_FATAL_FAILURE(place_the_folder());
    if (IsSkipped())
      return;
    ASSERT_NO_FATAL_FAILURE(run_a_command_that_leaves_processes());
    ASSERT_NO_FATAL_FAILURE(kill_the_guard_child_and_the_app());
    if (nothing_left) {
      for (const auto& pidfd : left)
        ASSERT_TRUE(process_table::send_signal(pidfd, SIGKILL));
      ASSERT_TRUE(test_support::eventually([&] { return left_ended(); }, std::chrono::seconds(30)));
    }
    ASSERT_NO_FATAL_FAILURE(copy_back());
  }
  bool mounted = false;
  fs::path image;
};

// Killed with its guard child while the job runs, the app is started on the copy: the copy's
// start ends the job's processes, which still carry the job's mark, settles the job from the
// copy's records and quits cleanly.
// A disk that the job's processes still use cannot be mounted again: this row copies only.
class ProcessRunAppOnAFolderCopiedAfterACrash : public ProcessRunAppOnAFolderThatCameBack {};

TEST_P(ProcessRunAppOnAFolderCopiedAfterACrash, TheJobsProcessesAreEndedAndTheJobSettled) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(crash_and_come_back(inside, false));
  if (!inside || IsSkipped())
    return;
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left("the copy's quit"));
  EXPECT_TRUE(left_ended()) << "the job's processes outlived the quit";
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
}

// The same with nothing of the job left running by the time the folder comes back: the job is
// confirmed ended, and settled.
TEST_P(ProcessRunAppOnAFolderThatCameBack, AfterACrashWithNothingLeftTheJobIsSettled) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(crash_and_come_back(inside, true));
  if (!inside || IsSkipped())
    return;
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left("the first quit on the copy"));
  EXPECT_TRUE(settled(guard()));
  EXPECT_FALSE(fs::exists(guard() / "payload"));
  ASSERT_NO_FATAL_FAILURE(relaunch());
  ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left("the second quit on the copy"));
}

// A folder copied while no app runs, its job long settled: the copy's starts find every guard
// settled and say nothing of files left to clean.
TEST_P(ProcessRunAppOnAFolderThatCameBack, ACleanCopySaysNothingOfFilesLeftAtItsQuits) {
  bool inside = false;
  ASSERT_NO_FATAL_FAILURE(go_alone(inside));
  if (!inside)
    return;
  ASSERT_NO_FATAL_FAILURE(place_the_folder());
  if (IsSkipped())
    return;
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array({{{"kind", "end"}, {"sequence", 1}}})));
  request(grant_for({"-c", kReadsKey}));
  ASSERT_TRUE(test_support::eventually([&] { return exit_appended(); }, std::chrono::seconds(60)))
      << child->stderr_text();
  ASSERT_TRUE(settled(guard()));
  ASSERT_NO_FATAL_FAILURE(quit_cleanly("the original's quit"));
  ASSERT_NO_FATAL_FAILURE(copy_back());
  if (IsSkipped())
    return;
  for (const char* name : {"the copy's first quit", "the copy's second quit"}) {
    ASSERT_NO_FATAL_FAILURE(relaunch());
    ASSERT_NO_FATAL_FAILURE(quit_cleanly_saying_nothing_left(name));
  }
  EXPECT_TRUE(settled(guard()));
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessRunAppOnAFolderThatCameBack,
                         ::testing::Values(CameBack::copied_in_place,
                                           CameBack::on_another_file_system,
                                           CameBack::mounted_again),
                         came_back_name);
INSTANTIATE_TEST_SUITE_P(Ways, ProcessRunAppOnAFolderCopiedAfterACrash,
                         ::testing::Values(CameBack::copied_in_place,
                                           CameBack::on_another_file_system),
                         came_back_name);

// The two kinds of guarded job, each asked while the app's user is at the process limit.
struct LimitedJob {
  const char* name;
  bool preview;
};

void PrintTo(const LimitedJob& job, std::ostream* out) {
  *out << job.name;
}

class ProcessRunAppAtTheProcessLimit : public ProcessRunApp,
                                       public ::testing::WithParamInterface<LimitedJob> {};

// No guard child can be started for the job: its one event is a fault that names the limit,
// never an exit of a program that did not run, and once there is room the app quits cleanly.
TEST_P(ProcessRunAppAtTheProcessLimit, ItsJobEndsWithAFaultNamingTheLimit) {
  constexpr uid_t kUser = 4242;
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  user.emplace(kUser);
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array({{{"kind", "end"}, {"sequence", 1}}})));
  const std::string ran = (box.root() / "ran").string();
  const std::string before = test_support::soft_process_limit(child->pid());
  ASSERT_FALSE(before.empty());
  // No room whatever else the user runs: the app alone has more threads than this.
  ASSERT_TRUE(set_soft_limit("1"));
  if (GetParam().preview) {
    auto g = work->preview_grant("preview_qa", "/bin/sh", {"-c", "echo > " + ran}, {},
                                 {{"PORT", "4173"}});
    g["nativeGeneration"] = native();
    request(g);
  } else {
    request(grant_for({"-c", "echo > " + ran}));
  }
  ASSERT_TRUE(test_support::eventually([&] { return exit_appended(); }, std::chrono::seconds(60)))
      << child->stderr_text();
  const auto records = appended();
  ASSERT_EQ(records.size(), 1u) << json(records).dump();
  const json& event = records[0]["event"];
  EXPECT_EQ(event.value("kind", ""), "fault") << event.dump();
  EXPECT_EQ(event.value("code", ""), "process_limit_reached") << event.dump();
  EXPECT_FALSE(fs::exists(ran)) << "its program ran";

  ASSERT_TRUE(set_soft_limit(before));
  ASSERT_NO_FATAL_FAILURE(quit_cleanly());
}

INSTANTIATE_TEST_SUITE_P(Kind, ProcessRunAppAtTheProcessLimit,
                         ::testing::Values(LimitedJob{"APreview", true},
                                           LimitedJob{"ACodingAgent", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// How the user's processes come to the limit: the app's own soft limit lowered below them, the
// soft limit set at exactly their count, or another program of the user forking until a fork is
// refused.
enum class Crowding { app_limit_lowered, at_the_count, filled_by_another_program };

struct CrowdedJob {
  const char* name;
  bool preview;
  Crowding crowding;
  // At the count: the room left below the limit, for what the job makes on its way to its start.
  std::uint64_t room = 0;
};

void PrintTo(const CrowdedJob& job, std::ostream* out) {
  *out << job.name;
}

class ProcessRunAppAtTheUsersCount : public ProcessRunApp {
 protected:
  void SetUp() override {
    ProcessRunApp::SetUp();
    // A user of the row's own: the kernel counts every process of a user id on the machine.
    auto taken = test_support::OwnUser::take();
    if (!taken)
      GTEST_SKIP() << taken.error();
    own.emplace(std::move(*taken));
    if (const auto lacking = test_support::lacks_another_user(own->id()); !lacking.empty())
      GTEST_SKIP() << lacking;
    user.emplace(own->id());
  }
  void TearDown() override {
    if (filler)
      filler->end();
    ProcessRunApp::TearDown();
  }
  // Brings the user's processes to the limit as `crowding` says; the app's soft limit before.
  std::string crowd(Crowding crowding, std::uint64_t room = 0) {
    const std::string before = test_support::soft_process_limit(child->pid());
    EXPECT_FALSE(before.empty());
    switch (crowding) {
      case Crowding::app_limit_lowered:
        EXPECT_TRUE(set_soft_limit("1"));
        break;
      case Crowding::at_the_count:
        EXPECT_TRUE(set_soft_limit(std::to_string(test_support::limit_leaving(own->id(), room))));
        break;
      case Crowding::filled_by_another_program: {
        const std::uint64_t limit = test_support::limit_leaving(own->id(), 32);
        EXPECT_TRUE(set_soft_limit(std::to_string(limit)));
        auto started = test_support::ForkUntilRefused::start(own->id(), limit);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started)
          filler = std::move(*started);
        break;
      }
    }
    return before;
  }
  // The grant of a job that runs `script` in /bin/sh: a preview or a coding agent.
  run_fixture::Json grant_running(bool preview, const std::string& script, const Job& job) {
    auto g = preview ? work->preview_grant("preview_qa", "/bin/sh", {"-c", script}, {},
                                           {{"PORT", "4173"}})
                     : grant_for({"-c", script});
    g["jobRef"] = job.ref;
    g["processGrant"]["markerRef"] = job.marker;
    g["nativeGeneration"] = native();
    return g;
  }
  // The events appended for `job`.
  std::vector<json> events_of(const Job& job) const {
    std::vector<json> out;
    for (const auto& record : appended()) {
      if (record["jobRef"] == job.ref)
        out.push_back(record["event"]);
    }
    return out;
  }
  bool ended(const Job& job) const {
    return std::ranges::any_of(events_of(job), [](const json& event) {
      return event["kind"] == "exit" || event["kind"] == "fault";
    });
  }
  // Puts each grant where the agent service hands it out and gives the sandbox to the user once:
  // giving it again while a job runs would touch the runtime files that job's checks pinned.
  void stage(const std::vector<run_fixture::Json>& staged) {
    for (const auto& grant : staged) {
      const std::string job = grant["jobRef"];
      test_support::write_file(grants() / (job + ".json"), grant.dump());
    }
    ASSERT_NO_FATAL_FAILURE(give_sandbox());
  }
  // The agent service asks for a staged job.
  void ask(const Job& job) {
    std::ofstream(events_file(), std::ios::app)
        << R"({"type":"project.import.process_requested","jobRef":")" << job.ref << "\"}\n";
  }
  // A staged job asked now is refused before anything of it runs: its one event says the limit.
  void expect_refused(const Job& job) {
    ask(job);
    ASSERT_TRUE(test_support::eventually([&] { return ended(job); }, std::chrono::seconds(60)))
        << child->stderr_text();
    const auto events = events_of(job);
    ASSERT_EQ(events.size(), 1u) << json(events).dump();
    EXPECT_EQ(events[0].value("kind", ""), "fault") << events[0].dump();
    EXPECT_EQ(events[0].value("code", ""), "process_limit_reached") << events[0].dump();
    EXPECT_EQ(events[0].value("shutdownConfirmed", false), true) << events[0].dump();
    EXPECT_FALSE(fs::exists(ran(job))) << "its program ran";
  }
  // What a job asked at the limit would make, had its program run.
  fs::path ran(const Job& job) const { return box.root() / ("ran-" + job.ref); }
  run_fixture::Json refused_grant(bool preview, const Job& job) {
    return grant_running(preview, "echo > " + ran(job).string(), job);
  }
  // The quit says nothing of import work left to review: none ran.
  void quit_saying_nothing_unconfirmed() {
    stop_cleanly(*child);
    EXPECT_EQ(child->stderr_text().find("Import shutdown remains unconfirmed."), std::string::npos)
        << child->stderr_text();
    bridge.reset();
    child.reset();
  }

  std::optional<test_support::OwnUser> own;
  std::unique_ptr<test_support::ForkUntilRefused> filler;
};

class ProcessRunAppReachingTheLimit : public ProcessRunAppAtTheUsersCount,
                                      public ::testing::WithParamInterface<CrowdedJob> {};

// A job runs when the user's processes reach the limit: it polls on with what it had from its
// start, so it goes on to its own exit, confirmed, while a job asked meanwhile is refused with
// the limit.
TEST_P(ProcessRunAppReachingTheLimit, ItsRunningJobGoesOnToItsOwnExitAndANewOneIsRefused) {
  const auto [name, preview, crowding, room] = GetParam();
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
  // A program that forks nothing: a line, then it waits for the end of its input and exits with
  // a status of its own (a coding agent's clean end is 0).
  const Job running = first_job();
  const int status = preview ? 3 : 0;
  ASSERT_NO_FATAL_FAILURE(stage(
      {grant_running(preview, R"(printf '{"t":"up"}\n'; read line; exit )" + std::to_string(status),
                     running),
       refused_grant(preview, second_job())}));
  ask(running);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return std::ranges::any_of(events_of(running),
                                   [](const json& e) { return e["kind"] == "stdout"; });
      },
      std::chrono::seconds(60)))
      << child->stderr_text();

  const std::string before = crowd(crowding);
  ASSERT_FALSE(HasFailure());
  // It keeps polling at the limit, each poll an exchange of its own.
  const auto polled = requests_to(kPoll).size();
  ASSERT_TRUE(test_support::eventually([&] { return requests_to(kPoll).size() >= polled + 40; },
                                       std::chrono::seconds(60)));
  EXPECT_FALSE(ended(running)) << json(events_of(running)).dump();
  ASSERT_NO_FATAL_FAILURE(expect_refused(second_job()));
  EXPECT_FALSE(ended(running)) << json(events_of(running)).dump();

  // A preview's end reads its workspace with Git, which needs processes of its own; below the
  // count they are there once the job's own have gone, under the app's lowered limit never.
  if (preview && crowding == Crowding::app_limit_lowered) {
    ASSERT_TRUE(set_soft_limit(before));
  }
  // Its input ends through its next poll.
  write_file_atomically(
      box.root() / "routes.json",
      json::array({{{"method", "POST"},
                    {"path", kPoll},
                    {"status", 200},
                    {"times", 1},
                    {"body", ok({{"current", true},
                                 {"inputs", json::array({{{"kind", "end"}, {"sequence", 1}}})}})}},
                   {{"method", "POST"},
                    {"path", kPoll},
                    {"status", 200},
                    {"delayMs", 50},
                    {"body", ok({{"current", true}, {"inputs", json::array()}})}}})
          .dump());
  ASSERT_TRUE(test_support::eventually([&] { return ended(running); }, std::chrono::seconds(60)))
      << child->stderr_text();
  const json last = events_of(running).back();
  EXPECT_EQ(last.value("kind", ""), "exit") << json(events_of(running)).dump();
  EXPECT_EQ(last.value("exitCode", -1), status) << last.dump();
  EXPECT_EQ(last.value("shutdownConfirmed", false), true) << last.dump();
  EXPECT_EQ(last.value("cleanupConfirmed", false), true) << last.dump();

  if (filler)
    filler->end();
  ASSERT_TRUE(set_soft_limit(before));
  ASSERT_NO_FATAL_FAILURE(quit_saying_nothing_unconfirmed());
}

INSTANTIATE_TEST_SUITE_P(
    Kind, ProcessRunAppReachingTheLimit,
    ::testing::Values(
        CrowdedJob{"APreviewUnderTheAppsLoweredLimit", true, Crowding::app_limit_lowered},
        CrowdedJob{"APreviewAtTheCount", true, Crowding::at_the_count},
        CrowdedJob{"APreviewBesideAProgramForkingUntilRefused", true,
                   Crowding::filled_by_another_program},
        CrowdedJob{"ACodingAgentUnderTheAppsLoweredLimit", false, Crowding::app_limit_lowered},
        CrowdedJob{"ACodingAgentAtTheCount", false, Crowding::at_the_count},
        CrowdedJob{"ACodingAgentBesideAProgramForkingUntilRefused", false,
                   Crowding::filled_by_another_program}),
    [](const auto& row) { return std::string(row.param.name); });

class ProcessRunAppAskedAtTheCount : public ProcessRunAppAtTheUsersCount,
                                     public ::testing::WithParamInterface<CrowdedJob> {};

// A job asked with the user's processes at exactly their limit, or filled to it by another
// program, is refused with the limit, confirmed: no exit of a program that never ran, and no
// quit that asks to review import work that never ran.
TEST_P(ProcessRunAppAskedAtTheCount, IsRefusedWithTheLimitAndTheQuitHasNothingToReview) {
  const auto [name, preview, crowding, room] = GetParam();
  ASSERT_NO_FATAL_FAILURE(launch_with_secret(json::array()));
  ASSERT_NO_FATAL_FAILURE(stage({refused_grant(preview, first_job())}));
  const std::string before = crowd(crowding, room);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(expect_refused(first_job()));
  if (filler)
    filler->end();
  ASSERT_TRUE(set_soft_limit(before));
  ASSERT_NO_FATAL_FAILURE(quit_saying_nothing_unconfirmed());
}

INSTANTIATE_TEST_SUITE_P(
    Kind, ProcessRunAppAskedAtTheCount,
    ::testing::Values(CrowdedJob{"APreviewAtTheCount", true, Crowding::at_the_count},
                      CrowdedJob{"APreviewOnePastTheCount", true, Crowding::at_the_count, 1},
                      CrowdedJob{"APreviewTwoPastTheCount", true, Crowding::at_the_count, 2},
                      CrowdedJob{"APreviewFourPastTheCount", true, Crowding::at_the_count, 4},
                      CrowdedJob{"APreviewSixPastTheCount", true, Crowding::at_the_count, 6},
                      CrowdedJob{"APreviewBesideAProgramForkingUntilRefused", true,
                                 Crowding::filled_by_another_program},
                      CrowdedJob{"ACodingAgentAtTheCount", false, Crowding::at_the_count},
                      CrowdedJob{"ACodingAgentOnePastTheCount", false, Crowding::at_the_count, 1},
                      CrowdedJob{"ACodingAgentTwoPastTheCount", false, Crowding::at_the_count, 2},
                      CrowdedJob{"ACodingAgentFourPastTheCount", false, Crowding::at_the_count, 4},
                      CrowdedJob{"ACodingAgentSixPastTheCount", false, Crowding::at_the_count, 6},
                      CrowdedJob{"ACodingAgentBesideAProgramForkingUntilRefused", false,
                                 Crowding::filled_by_another_program}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace caldermoss::app_harness
