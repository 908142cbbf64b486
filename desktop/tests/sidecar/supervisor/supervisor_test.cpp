/*
 * Runs the supervisor end to end against a real development build of the agent service, steering
 * that child through environment variables and reading what it did from its log. The base fixture
 * collects everything a SupervisorConfig needs, so a test fills in timings, hooks and mode first,
 * then calls make() and start(). Events records what the supervisor emits and lets the test wait
 * for it. Tests about time use a manual clock and wait until the supervisor is waiting on it
 * before moving it. Derived fixtures add runtime setup, the housekeeping after a healthy launch,
 * and shutdown for an update.
 */
#include "sidecar/supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "async_runtime/runtime.hpp"
#include "random/random.hpp"
#include "sidecar/supervisor/process.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::sidecar {
namespace {

using async_runtime::Deadline;
using namespace std::chrono_literals;

// Every event the supervisor sends, with a way to wait for one.
class Events {
 public:
  // The returned callback points at this object, so the object has to outlive whoever emits into
  // it. Payloads are copied by writing and parsing them again, which lets tests query them as
  // nlohmann values later.
  EventSink sink() {
    return [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), nlohmann::json::parse(payload.dump()));
      cv_.notify_all();
    };
  }
  // Waits (up to 30 s of real time) for an event matching `pred`; gives its payload.
  std::optional<nlohmann::json> wait_for(std::string_view name,
                                         const std::function<bool(const nlohmann::json&)>& pred) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    // Each wake-up scans the whole record from its beginning, so an event sent before the call
    // counts as well and the same event can satisfy several waits. The predicate runs with the
    // mutex held and must not call back into this object.
    cv_.wait_for(lock, 30s, [&] {
      for (const auto& [n, p] : events_) {
        if (n == name && pred(p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    // A timeout is reported here with everything seen so far, but it does not end the test by
    // itself; callers wrap the result in ASSERT_TRUE where the rest depends on it.
    if (!found) {
      std::string seen;
      for (const auto& [n, p] : events_)
        seen += n + " " + p.dump() + "\n";
      ADD_FAILURE() << "no matching " << name << "; events so far:\n" << seen;
    }
    return found;
  }
  // Both values must match in one event. As old events match too, this tells that the status was
  // reached at some time, not that it still holds.
  std::optional<nlohmann::json> status(std::string_view status, std::uint64_t generation) {
    return wait_for(kSidecarStatusEvent, [&](const nlohmann::json& p) {
      return p["status"] == status && p["generation"] == generation;
    });
  }
  // Counts what has arrived by now without waiting, so a count is meaningful once an awaited event
  // or the end of the run loop shows that nothing more is due.
  std::size_t count(std::string_view name, const std::function<bool(const nlohmann::json&)>& pred) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](auto& e) {
      return e.first == name && pred(e.second);
    }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class SidecarSupervisorTest : public ::testing::Test {
 protected:
  // These variables belong to the test process itself, so a mode or a file set by one test would
  // otherwise still be there for the next one run in the same process.
  void SetUp() override {
    // The agent service inherits these from the application, as it does in `make run`.
    ::setenv("DEV_SIDECAR_LOG", log_path().c_str(), 1);
    ::unsetenv("DEV_SIDECAR_MODE");
    ::unsetenv("DEV_SIDECAR_ROUTES");
    ::unsetenv("DEV_SIDECAR_EVENTS");
  }
  // The run loop is given real time to finish even when the supervisor uses the manual clock, and
  // the runtime is shut down after it, since the loop runs on it.
  void TearDown() override {
    if (supervisor) {
      supervisor->request_shutdown();
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s));
    }
    runtime->shutdown();
  }

  // The child gets the variable when it is launched: a change made while it runs affects the next
  // launch, not the current one.
  void mode(const char* m) { ::setenv("DEV_SIDECAR_MODE", m, 1); }
  std::filesystem::path log_path() const { return dir.path() / "log.jsonl"; }
  std::filesystem::path data_dir() const { return dir.path() / "data" / "dev.caldermoss"; }

  // Copies the fixture's fields as they are now, so timings, hooks and the other settings must be
  // in place before this call. The clock goes in by pointer and has to live as long as the
  // supervisor does.
  std::shared_ptr<SidecarSupervisor> create(Events& sink, const async_runtime::Clock& with_clock) {
    SupervisorConfig config;
    config.runtime = runtime;
    config.app_data_dir = data_dir();
    config.locations.executable_dir = executable_dir;
    config.locations.resource_dir.reset();
    // A directory that no test creates, so the service is not looked up in a source tree but comes
    // from executable_dir.
    config.locations.source_dir = dir.path() / "no-source";
    config.emit = sink.sink();
    config.clock = &with_clock;
    config.timings = timings;
    config.hooks = hooks;
    config.route_event = router;
    config.runtime_setup = runtime_setup;
    config.runtime_housekeeping = runtime_housekeeping;
    config.diagnostics = diagnostics;
    config.process_room = process_room;
    return *SidecarSupervisor::create(std::move(config));
  }
  // Returns the fixture's own pointer, which TearDown uses to stop the supervisor; one made with
  // create() alone has to be ended by the test itself.
  std::shared_ptr<SidecarSupervisor>& make(
      const async_runtime::Clock& with_clock = async_runtime::steady_clock()) {
    supervisor = create(events, with_clock);
    return supervisor;
  }

  // A copy of the agent-service binary at `path`, with one byte changed when `altered`.
  static void copy_binary(const std::filesystem::path& path, bool altered) {
    // The copy refuses to overwrite an existing file, so a second version has to be made under
    // another name and renamed into place.
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(std::filesystem::path(CALDERMOSS_BIN_DIR) / "caldermoss-sidecar",
                               path);
    if (altered) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(4096);
      char c = 0;
      f.read(&c, 1);
      // Flipping the lowest bit changes the byte whatever its value was, and the file keeps its
      // size, so a check of the size alone would not notice.
      c = static_cast<char>(c ^ 0x01);
      f.seekp(4096);
      f.write(&c, 1);
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Checks while counting: each line the service read on its standard input must be the stop line.
  // It therefore does not suit tests that write other lines.
  std::size_t stdin_lines() const {
    std::size_t n = 0;
    for (const auto& e : test_support::read_json_lines(log_path())) {
      if (e.contains("stdin")) {
        EXPECT_EQ(e["stdin"], std::string(kShutdownLine));
        ++n;
      }
    }
    return n;
  }

  // Asks the running child over its own connection which environment it was given, so this shows
  // what arrived and not what was prepared. A connection must exist: call it after a healthy
  // event.
  nlohmann::json dev_environment() {
    auto connection = supervisor->connection_with_generation();
    EXPECT_TRUE(connection) << connection.error();
    auto value = loopback_client::read_json_response(
        *loopback_client::loopback_request(connection->first, loopback_client::Method::get,
                                           "/dev/environment")
             ->send());
    EXPECT_TRUE(value);
    return nlohmann::json::parse(value->dump());
  }

  // The acknowledgements the agent service received so far.
  std::vector<nlohmann::json> acknowledgements() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : test_support::read_json_lines(log_path()))
      if (e.value("path", "") == kUpgradeSnapshotHealthPath)
        out.push_back(e);
    return out;
  }
  pid_t child_pid() { return supervisor->child_pid().value_or(-1); }
  // Never kill(-1, ...): without a child that would signal every process of the user.
  int signal_child(int sig) {
    const pid_t pid = child_pid();
    return pid > 0 ? ::kill(pid, sig) : -1;
  }

  test_support::TempDir dir;
  std::filesystem::path executable_dir = CALDERMOSS_BIN_DIR;
  // Outlives the runtime, whose tasks may still wait on it when a test ends.
  async_runtime::ManualClock clock;
  std::shared_ptr<async_runtime::Runtime> runtime = std::make_shared<async_runtime::Runtime>();
  // From here on the fields are inputs to create(); setting one of them after make() has no effect
  // on the supervisor already made.
  SupervisorTimings timings;
  SupervisorTestHooks hooks;
  EventLineHandler router;
  Events events;
  std::shared_ptr<runtime::manager::RuntimeSetupManager> runtime_setup;
  decltype(SupervisorConfig::runtime_housekeeping) runtime_housekeeping;
  SidecarDiagnosticsHooks diagnostics;
  decltype(SupervisorConfig::process_room) process_room;
  // Declared last and so destroyed first, before the event record, the runtime and the clock that
  // it uses.
  std::shared_ptr<SidecarSupervisor> supervisor;
};

TEST_F(SidecarSupervisorTest, LaunchesTheAgentServiceHealthyWithItsEnvironment) {
  make();
  EXPECT_EQ(supervisor->generation(), 0u);
  // Before the first launch the generation is 0 and asking for a connection is an error with its
  // own text, not an empty connection.
  EXPECT_EQ(supervisor->connection_with_generation().error(), "Sidecar connection is not ready.");
  ASSERT_TRUE(supervisor->start());
  // One run loop at a time: a second start is refused while the first is running.
  EXPECT_FALSE(supervisor->start());
  ASSERT_TRUE(events.status("healthy", 1));

  const auto health = supervisor->get_sidecar_health();
  EXPECT_EQ(health["status"], "healthy");
  EXPECT_EQ(health["generation"], 1u);
  EXPECT_EQ(health["restartCount"], 0u);
  EXPECT_EQ(health["version"], "0.9.0");
  EXPECT_TRUE(health["lastError"].is_null());

  auto connection = supervisor->connection_with_generation();
  ASSERT_TRUE(connection);
  const std::string token(connection->first.token.reveal());
  // The token is 48 characters from the alphanumeric set; the child reports the same length below,
  // and the logged requests must carry this very token.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of(random::kAlphanumeric), std::string::npos);

  const auto env = dev_environment();
  EXPECT_EQ(env["tokenLength"], 48);
  // The nonce belongs to the supervisor and is passed on at launch; the relaunch test shows that
  // it outlives a single child.
  EXPECT_EQ(env["CALDERMOSS_APP_INSTANCE_NONCE"], supervisor->app_instance_nonce());
  EXPECT_EQ(env["CALDERMOSS_SIDECAR_VERSION"], "0.9.0");
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_SETUP_STATE"], "pending");
  EXPECT_EQ(env["CALDERMOSS_APP_DATA_DIR"], data_dir().string());
  EXPECT_EQ(env["CALDERMOSS_SQLITE_PATH"], (data_dir() / "caldermoss.db").string());
  EXPECT_EQ(env["CALDERMOSS_OBJECT_STORE_DIR"], (data_dir() / "objects").string());
  for (const auto& e : test_support::read_json_lines(log_path())) {
    // Not every log entry is a request, so entries without headers are skipped; each one that has
    // them must carry the launch's token.
    if (e.contains("headers")) {
      EXPECT_EQ(e["headers"]["Authorization"], "Bearer " + token);
    }
  }

  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  // The mask keeps the permission bits: 0700 lets only the owner enter the directory, and 0600
  // below lets only the owner read or write the database.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data_dir() / "caldermoss.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "objects" / "projects"));
}

TEST_F(SidecarSupervisorTest, AKilledAgentServiceIsRelaunchedUnderTheNextGeneration) {
  // With no back-off the relaunch follows at once, so the test can run on real time.
  timings.restart_short = 0ms;
  make();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  // Taken before the kill, because the relaunch replaces the connection and its token.
  const std::string first_token(supervisor->connection_with_generation()->first.token.reveal());
  const std::string nonce = supervisor->app_instance_nonce();

  ASSERT_EQ(signal_child(SIGKILL), 0);
  auto activity = events.wait_for(kActivityEvent, [](auto&) { return true; });
  ASSERT_TRUE(activity);
  EXPECT_EQ((*activity)["type"], "runtime.sidecar.restarted");
  EXPECT_EQ((*activity)["severity"], "warning");
  EXPECT_EQ((*activity)["message"], "Sidecar restarted after an unexpected exit.");
  EXPECT_EQ((*activity)["metadata"]["restartCount"], 1);
  // A process ended by a signal has no exit code; the activity says null instead of inventing a
  // number. The test with exit:3 shows the other case.
  EXPECT_TRUE((*activity)["metadata"]["exitCode"].is_null());
  EXPECT_TRUE((*activity)["id"].get<std::string>().starts_with("sidecar-restart-1-"));

  ASSERT_TRUE(events.status("healthy", 2));
  // Work begun against generation 1 can find out in this way that its connection has gone,
  // although a healthy service is there again under number 2.
  EXPECT_FALSE(supervisor->connection_is_current(1));
  EXPECT_TRUE(supervisor->connection_is_current(2));
  EXPECT_EQ(supervisor->snapshot().restart_count, 1u);
  const auto env = dev_environment();
  EXPECT_EQ(env["CALDERMOSS_APP_INSTANCE_NONCE"], nonce);
  // Each launch gets its own token, while the nonce compared above stays the same for both.
  EXPECT_NE(std::string(supervisor->connection_with_generation()->first.token.reveal()),
            first_token);
}

TEST_F(SidecarSupervisorTest, ShutdownWritesTheStopLineOnceAndTheServiceEnds) {
  make();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  // The result distinguishes a child that ended by itself from one that had to be killed. Half a
  // minute is a bound for a slow machine, not a time that is waited out.
  EXPECT_EQ(supervisor->shutdown_with_deadline(Deadline::after(async_runtime::steady_clock(), 30s)),
            ShutdownResult::stopped);
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
  EXPECT_EQ(stdin_lines(), 1u);
  EXPECT_EQ(supervisor->snapshot().status, SidecarStatus::quitting);
  EXPECT_EQ(events.count(kSidecarStatusEvent, [](auto& p) { return p["status"] == "quitting"; }),
            1u);
  // A graceful request ends currency for requests, not for import clean-up.
  EXPECT_FALSE(supervisor->connection_is_current(1));
  // Once shut down, the supervisor refuses to start again, even though the run loop has ended and
  // no child is left.
  EXPECT_FALSE(supervisor->start());
}

TEST_F(SidecarSupervisorTest, AnAgentServiceThatIgnoresTheStopLineIsKilledAtTheDeadline) {
  mode("ignore-shutdown");
  make(clock);
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  std::optional<ShutdownResult> result;
  // The call blocks until the child is gone, so it runs on its own thread while the test moves the
  // clock. The result is read after the join below, which makes the plain optional sufficient.
  std::jthread exit_path(
      [&] { result = supervisor->shutdown_with_deadline(Deadline::after(clock, 120s)); });
  // The deadline is worked out from the clock before the stop line is written, so a logged stop
  // line means that the deadline is fixed. Moving the clock earlier could push the deadline back
  // by the same amount.
  ASSERT_TRUE(test_support::eventually([&] { return stdin_lines() == 1; }));
  clock.advance(119s);
  // 119 of 120 seconds have passed; the 50 ms of real time give a kill that came too soon the
  // chance to show itself.
  EXPECT_FALSE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 50ms)));
  clock.advance(1s);
  exit_path.join();
  EXPECT_EQ(result, ShutdownResult::killed);
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
  EXPECT_EQ(stdin_lines(), 1u);
  // A forced stop ends the connection for import clean-up too, not just for ordinary requests.
  EXPECT_FALSE(supervisor->import_cleanup_connection_is_current(1));
}

// A service that stops reading its standard input holds up only the line written to it: what
// else needs the supervisor answers meanwhile, and the exit stops it by force instead of waiting.
TEST_F(SidecarSupervisorTest, AServiceThatStopsReadingItsInputHoldsUpNothingElse) {
  // The limit has to be longer than the checks below take together: 200 ms to see the line stuck
  // and up to 1 s for the other calls make 1.2 s, so they are made while the write is still held
  // up.
  timings.stdin_write_limit = 2s;
  timings.kill_grace = 200ms;
  make();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  // A stopped process stays alive and keeps its end of the pipe open, so writes neither fail nor
  // drain; they block once the pipe is full.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // More than the pipe holds.
  auto line = std::async(std::launch::async, [&] {
    // 1 << 20 is 1,048,576 bytes, written on another thread because the call is expected to block.
    return supervisor->write_diagnostics_line(std::string(1 << 20, 'x') + "\n");
  });
  ASSERT_EQ(line.wait_for(200ms), std::future_status::timeout) << "the line went through";
  auto others = std::async(std::launch::async, [&] {
    (void)supervisor->snapshot();
    (void)supervisor->connection_with_generation();
    // Three separate readers of the supervisor's state in one task; if the blocked write held a
    // lock that any of them needs, the task would not be done within the second.
    return supervisor->generation();
  });
  const bool answered = others.wait_for(1s) == std::future_status::ready;
  // A writer that never lets go of the supervisor is freed by the end of its reader.
  if (!answered)
    ::kill(pid, SIGKILL);
  ASSERT_TRUE(answered) << "the supervisor was held by the stuck line";
  EXPECT_EQ(others.get(), 1u);
  // The write gives up at its limit and says so, instead of reporting a line as written that was
  // not taken in full.
  EXPECT_FALSE(line.get());

  const auto begun = std::chrono::steady_clock::now();
  // A stopped process cannot act on a stop line, so killed is the expected result.
  EXPECT_EQ(supervisor->shutdown_with_deadline(Deadline::after(async_runtime::steady_clock(), 20s)),
            ShutdownResult::killed);
  // Well under the 20 seconds allowed: the stop did not simply wait for its deadline to pass.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
}

TEST_F(SidecarSupervisorTest, AChangedByteInTheExecutableStopsBeforeAnyLaunch) {
  const std::filesystem::path bin = dir.path() / "bin";
  // Of the right name and size and executable, but with one bit different from the binary that the
  // supervisor expects.
  copy_binary(bin / "caldermoss-sidecar", true);
  {
    // Point the supervisor at the altered copy.
    SupervisorConfig config;
    config.runtime = runtime;
    config.app_data_dir = data_dir();
    config.locations.executable_dir = bin;
    config.locations.source_dir = dir.path() / "no-source";
    config.emit = events.sink();
    supervisor = *SidecarSupervisor::create(std::move(config));
  }
  supervisor->start();
  // The generation is still 0 because the check comes before a launch takes its number.
  ASSERT_TRUE(events.status("verification_failed", 0));
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
  const auto health = supervisor->snapshot();
  EXPECT_EQ(health.last_error, "The bundled local-service binary could not be verified.");
  EXPECT_EQ(health.last_error_code, SidecarFailureCode::startup_failed);
  // The child would have created this log, so its absence shows that nothing ran. The missing data
  // directory shows that the check also precedes the preparation of the data.
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

// A check made ahead serves the first launch; a file put in the binary's place afterwards is
// checked again by the next launch, which stops before running it.
TEST_F(SidecarSupervisorTest, ACheckMadeAheadServesTheFirstLaunchAndTheNextLaunchChecksAgain) {
  timings.restart_short = 0ms;
  executable_dir = dir.path() / "bin";
  copy_binary(executable_dir / "caldermoss-sidecar", false);
  make();
  // Made before start(), so the first launch can use this result; the test goes on to show that
  // the result does not cover later launches.
  supervisor->verify_ahead();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));

  copy_binary(executable_dir / "replacement", true);
  // Renaming swaps the name to the new file in one step, while the running child keeps the old
  // file. Copying over the binary in place would interfere with the program being run.
  std::filesystem::rename(executable_dir / "replacement", executable_dir / "caldermoss-sidecar");
  ASSERT_EQ(signal_child(SIGKILL), 0);
  // Generation 2 because the end of the killed child already moved the number on; the failed check
  // adds no launch of its own.
  ASSERT_TRUE(events.status("verification_failed", 2));
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
  EXPECT_FALSE(supervisor->child_pid());
}

TEST_F(SidecarSupervisorTest, TheStartupWindowRunsOutOnTheInjectedClock) {
  mode("no-ready");
  make(clock);
  supervisor->start();
  ASSERT_TRUE(events.status("starting", 1));
  // The window is a wait on the manual clock. Time moved before that wait is registered would not
  // count towards it, so the test first makes sure that the wait exists.
  clock.wait_for_waiters(1);
  clock.advance(59s);
  // 59 and 1 make the 60 seconds after which the window ends; the child is still running and may
  // yet report.
  clock.advance(1s);
  ASSERT_TRUE(events.status("unavailable", 1));
  const auto health = supervisor->snapshot();
  EXPECT_TRUE(health.startup_delayed);
  EXPECT_EQ(health.last_error,
            "Local services have not finished starting. Caldermoss will reconnect automatically "
            "when they respond. If this continues, quit and reopen Caldermoss.");
}

TEST_F(SidecarSupervisorTest, RestartsBackOffThenPauseAfterTheNinthFailure) {
  mode("exit:3");
  // The back-offs below add up to 61.5 seconds, more than the one-minute window of the test
  // before. Widening it keeps start-up windows from running out in between and changing the
  // status.
  timings.startup_window = std::chrono::hours(1000);
  make(clock);
  supervisor->start();
  // Eight waits lie between nine launches: half a second, one second, then ten seconds each time.
  // There is no ninth wait, as the ninth failure ends the attempts.
  const std::vector<std::chrono::milliseconds> waits = {500ms, 1s, 10s, 10s, 10s, 10s, 10s, 10s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // A restart is counted when a child ends, so the first pass of the loop looks for 1.
    const auto restarts = i + 1;
    ASSERT_TRUE(events.wait_for(kActivityEvent, [&](const nlohmann::json& p) {
      return p["metadata"]["restartCount"] == restarts && p["metadata"]["exitCode"] == 3;
    })) << restarts;
    // The ended child's generation is retired: events carry the next one.
    ASSERT_TRUE(events.status(restarts <= 2 ? "restarting" : "recovering", restarts + 1));
    // One start-up window per launch, plus the back-off.
    clock.wait_for_waiters(restarts + 1);
    clock.advance(waits[i]);
  }
  // Nine children have ended and each moved the number on once, so the final event carries 10
  // although no tenth launch was made.
  ASSERT_TRUE(events.status("unavailable", 10));
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
  const auto health = supervisor->snapshot();
  // The ninth failure is counted as well, even though it was not followed by a restart.
  EXPECT_EQ(health.restart_count, 9u);
  EXPECT_EQ(health.last_error,
            "Local services exited before startup completed. Automatic recovery paused after 9 "
            "attempts.");
  EXPECT_EQ(health.last_error_code, SidecarFailureCode::unexpected_exit);
}

// An agent service that ends before it is ready while its user has little room left under the
// process limit ended for the limit: that is what health says, no attempt of the budget is spent
// however long the limit lasts, and it is launched again once there is room, where an end is an
// ordinary failure again.
TEST_F(SidecarSupervisorTest, AnEarlyEndAtTheProcessLimitWaitsForRoomThenLaunchesAgain) {
  mode("exit:3");
  timings.startup_window = std::chrono::hours(1000);
  // Atomic because the supervisor asks for the room from its own thread while the test changes it
  // below.
  std::atomic<std::uint64_t> room{4};
  std::atomic<bool> crash_reported{false};
  diagnostics.unexpected_exit = [&] { crash_reported = true; };
  process_room = [&]() -> std::optional<std::uint64_t> { return room.load(); };
  make(clock);
  supervisor->start();
  // The first failure gives recovering here, where an ordinary first failure gives restarting; the
  // limit is treated as a state to wait out.
  ASSERT_TRUE(events.status("recovering", 2));
  auto health = supervisor->snapshot();
  EXPECT_EQ(health.last_error,
            "Caldermoss could not launch local services: the user's process limit was reached. "
            "Close some programs; they start again once there is room.");
  EXPECT_EQ(health.last_error_code, SidecarFailureCode::process_limit);
  // The same exit code 3 counts as a crash in the end, but not while the process limit explains
  // it.
  EXPECT_FALSE(crash_reported);

  // Far past the nine attempts of the budget: each back-off ends with no room, so no launch.
  for (const auto wait : {500ms, 1000ms, 10000ms, 10000ms, 10000ms, 10000ms, 10000ms, 10000ms,
                          10000ms, 10000ms, 10000ms}) {
    // Two waits again and again: the start-up window of the one launch, and the current back-off.
    // If launches were being made, their windows would add to the number.
    clock.wait_for_waiters(2);
    clock.advance(wait);
  }
  clock.wait_for_waiters(2);
  health = supervisor->snapshot();
  EXPECT_EQ(health.status, SidecarStatus::recovering);
  // Still 1 after 91.5 seconds and eleven back-offs: the single launch has been counted once and
  // the waits for room have not been counted at all.
  EXPECT_EQ(health.restart_count, 1u);
  EXPECT_EQ(health.last_error_code, SidecarFailureCode::process_limit);

  room = 100;
  clock.advance(10s);
  // With room again, the child launched as generation 2 runs and exits, which moves the number to
  // 3. The status is restarting now, as for any failure of its kind.
  ASSERT_TRUE(events.status("restarting", 3));
  health = supervisor->snapshot();
  EXPECT_EQ(health.restart_count, 2u);
  EXPECT_EQ(health.last_error, "Local services exited before startup completed.");
  EXPECT_EQ(health.last_error_code, SidecarFailureCode::unexpected_exit);
  EXPECT_TRUE(crash_reported);
}

TEST_F(SidecarSupervisorTest, AFailureMarkedNotRetryableStopsAtOnceWithItsOwnMessage) {
  mode("startup-failed-fatal");
  make();
  supervisor->start();
  // Unavailable right after the first end: the child's report was marked as final, so there is no
  // back-off. The 2 comes from the number moving on at that end, not from a second launch.
  ASSERT_TRUE(events.status("unavailable", 2));
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
  const auto health = supervisor->snapshot();
  EXPECT_EQ(health.last_error, "The development agent service failed to start.");
  EXPECT_EQ(health.restart_count, 1u);
  // Automatic recovery has stopped, but a request by the user is still accepted and answers with
  // the new state at once.
  auto retry = supervisor->retry_sidecar_startup();
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["status"], "starting");
}

// At the user's process limit the run loop gets no thread: the start is said as a launch that
// failed, and ends, so a later start or retry can run it once threads are free.
TEST_F(SidecarSupervisorTest, ARunLoopNoThreadCanBeMadeForFailsItsLaunchAndLeavesRoomForARetry) {
  make();
  // The body reports through a returned text: an empty one means success, any other names the step
  // that went wrong. It calls limit() itself once everything that may need a thread beforehand is
  // done.
  const auto report =
      test_support::as_a_user_at_its_process_limit([&](const std::function<void()>& limit) {
        // An idle worker could take the run loop without a new thread, and the case under test
        // would not arise.
        if (runtime->workers() != 0)
          return std::string("the premise: no worker yet");
        limit();
        // The start itself is accepted; that no thread could be made shows up in the health, not
        // in the return value.
        if (!supervisor->start())
          return std::string("the first start refused");
        const auto health = supervisor->snapshot();
        if (health.status != SidecarStatus::unavailable ||
            health.last_error != "Caldermoss could not launch local services." ||
            health.last_error_code != SidecarFailureCode::launch_failed)
          return "after the start: " + supervisor->get_sidecar_health().dump();
        // A deadline of zero seconds: the loop must already count as ended, without any waiting.
        if (!supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 0s)))
          return std::string("a run loop that never ran is still seen as running");
        if (!supervisor->start())
          return std::string("a later start was refused as if a loop ran");
        return std::string();
      });
  // Where the limit cannot be set up, the test is skipped with the reason and not counted as
  // passed.
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failed, "");
}

// A disqualified service is stopped by the supervisor itself: that is no unexpected exit and no
// restart, and the same file would only be disqualified again, so it is launched once and the
// probe's text stays.
TEST_F(SidecarSupervisorTest, ADisqualifiedServiceStaysUnavailableWithTheProbesText) {
  const std::filesystem::path routes = dir.path() / "routes.json";
  // Healthy and of this version, but on a runtime it was not launched on.
  test_support::write_file(routes, R"([{"method":"GET","path":"/health","status":200,"body":{
      "status":"healthy","runtimeSetupMode":"ready","version":"0.9.0","buildId":"dev",
      "protocolVersion":"1","uptimeMs":1,"startedAt":"1.000Z"}}])");
  struct Case {
    const char* mode;
    const char* routes;
    std::string_view text;
  } cases[] = {
      {"wrong-version", nullptr,
       "Local services do not match this app version. Quit and reopen Caldermoss."},
      {"", routes.c_str(), "Local services reported an unexpected setup state."},
  };
  // Relaunches, if any came, would follow at once.
  timings.restart_short = timings.restart_medium = timings.restart_long = 0ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The log is shared by both cases, so it is removed to let the count of probes below start
    // from nothing.
    std::filesystem::remove(log_path());
    mode(c.mode);
    if (c.routes)
      ::setenv("DEV_SIDECAR_ROUTES", c.routes, 1);
    // Each case has its own record and its own supervisor, so the events of the first cannot
    // satisfy the checks of the second.
    Events seen;
    auto s = create(seen, async_runtime::steady_clock());
    ASSERT_TRUE(s->start());
    // Waiting for the end of the loop comes before all the counts; they say that something did not
    // happen, which can be judged once nothing more can follow.
    ASSERT_TRUE(s->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));

    const auto health = s->snapshot();
    EXPECT_EQ(health.status, SidecarStatus::unavailable);
    EXPECT_EQ(health.last_error, c.text);
    EXPECT_EQ(health.last_error_code, SidecarFailureCode::startup_failed);
    // Nothing restarted, so nothing is reported as a restart.
    EXPECT_EQ(health.restart_count, 0u);
    EXPECT_EQ(seen.count(kActivityEvent, [](auto&) { return true; }), 0u);
    std::size_t probes = 0;
    for (const auto& e : test_support::read_json_lines(log_path()))
      probes += e.value("path", "") == "/health";
    // One logged probe means one launch that was looked at once; a relaunch would have been probed
    // as well.
    EXPECT_EQ(probes, 1u);
    EXPECT_EQ(seen.count(kSidecarStatusEvent, [](auto& p) { return p["status"] == "healthy"; }),
              0u);
    EXPECT_TRUE(seen.status("unavailable", 2));
    // The number 2 comes from the end of the only child. A second launch that ended would have
    // brought a 3.
    EXPECT_EQ(seen.count(kSidecarStatusEvent, [](auto& p) { return p["generation"] > 2; }), 0u);
    ::unsetenv("DEV_SIDECAR_ROUTES");
  }
}

TEST_F(SidecarSupervisorTest, EventLinesReachTheRouterWithTheirGeneration) {
  const auto events_file = dir.path() / "events.jsonl";
  // Made empty before the start, so that the service finds the file; lines added later reach the
  // supervisor as output of the service.
  test_support::write_file(events_file, "");
  ::setenv("DEV_SIDECAR_EVENTS", events_file.c_str(), 1);
  std::mutex m;
  std::vector<std::pair<std::string, std::uint64_t>> routed;
  // Called from the supervisor's side and not by the test, hence the lock here and around each
  // look at the list.
  router = [&](std::string_view line, std::uint64_t generation) {
    std::lock_guard lock(m);
    routed.emplace_back(std::string(line), generation);
    // One line is answered as rejected on purpose, to see below how the supervisor turns that
    // outcome into an error text.
    return line.find("undeliverable") != std::string_view::npos
               ? live_event_delivery::StdoutEventOutcome::workspace_change_rejected
               : live_event_delivery::StdoutEventOutcome::ignored;
  };
  make();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  {
    std::ofstream out(events_file, std::ios::app);
    out << R"({"type":"pm.chat.event","content":{}})"
        << "\n"
        << R"({"type":"sidecar.ready","host":"localhost","port":1})"
        << "\n"
        << R"({"type":"undeliverable","content":{}})"
        << "\n";
  }
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(m);
    return routed.size() == 3;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(routed[0], std::make_pair(std::string(R"({"type":"pm.chat.event","content":{}})"),
                                      std::uint64_t{1}));
  // Not a valid start-up line (host is not 127.0.0.1): an ordinary event line.
  EXPECT_EQ(routed[1].first, R"({"type":"sidecar.ready","host":"localhost","port":1})");
  // The rejected line leaves its trace in the health, and the text names no detail of the line
  // itself.
  EXPECT_EQ(supervisor->snapshot().last_error, "A live Caldermoss update could not be delivered.");
}

// What crash reporting saw of the agent service: its lines with their receipts, its exits, its
// healthy probes. Its hooks keep it alive: a probe still finishing once the row's body has ended
// reports to it.
struct DiagnosticsSeen : std::enable_shared_from_this<DiagnosticsSeen> {
  std::mutex m;
  std::vector<std::pair<std::string, std::optional<DiagnosticSourceReceipt>>> lines;
  std::size_t exits = 0;
  std::size_t healthy = 0;

  // Each callback that stores something holds a shared pointer to this object, so the object must
  // itself be owned by one: make it with std::make_shared, or shared_from_this() throws.
  SidecarDiagnosticsHooks hooks(std::optional<std::string> context) {
    SidecarDiagnosticsHooks h;
    // An empty context is a failure to provide one, which makes the launch fail; the test that
    // passes std::nullopt relies on this.
    h.launch_context = [context] { return context; };
    h.accept_line = [self = shared_from_this()](std::string_view line,
                                                std::optional<DiagnosticSourceReceipt> r) {
      std::lock_guard lock(self->m);
      self->lines.emplace_back(std::string(line), std::move(r));
      // True claims the line for crash reporting and keeps it from the router; false lets it go
      // on.
      return line.find("product_diagnostics.") != std::string_view::npos;
    };
    h.unexpected_exit = [self = shared_from_this()] {
      std::lock_guard lock(self->m);
      ++self->exits;
    };
    h.healthy = [self = shared_from_this()] {
      std::lock_guard lock(self->m);
      ++self->healthy;
    };
    return h;
  }
  // Gives the receipt of the first line that contains the text. An empty result can also mean that
  // the line was found but came without a receipt, in which case no failure is added.
  std::optional<DiagnosticSourceReceipt> receipt_of(std::string_view needle) {
    std::lock_guard lock(m);
    for (const auto& [line, receipt] : lines) {
      if (line.find(needle) != std::string::npos)
        return receipt;
    }
    ADD_FAILURE() << "no line with " << needle;
    return std::nullopt;
  }
};

TEST_F(SidecarSupervisorTest, CrashReportingSeesEveryLineFirstAndItsReceiptEndsWithTheLaunch) {
  const auto events_file = dir.path() / "events.jsonl";
  test_support::write_file(events_file, "");
  ::setenv("DEV_SIDECAR_EVENTS", events_file.c_str(), 1);
  std::mutex m;
  std::vector<std::string> routed;
  router = [&](std::string_view line, std::uint64_t) {
    std::lock_guard lock(m);
    routed.emplace_back(line);
    return live_event_delivery::StdoutEventOutcome::delivered;
  };
  const auto seen_alive = std::make_shared<DiagnosticsSeen>();
  DiagnosticsSeen& seen = *seen_alive;
  const std::string context = R"({"grant":null,"sdkDsn":null,"assets":["index.cjs"]})";
  diagnostics = seen.hooks(context);
  timings.restart_short = 0ms;
  make();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  EXPECT_EQ(dev_environment()["CALDERMOSS_DIAGNOSTICS_CONTEXT"], context);
  // The healthy hook can run a little after the status event, so its count is waited for and not
  // read once.
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(seen.m);
    return seen.healthy >= 1;
  }));
  {
    std::ofstream out(events_file, std::ios::app);
    // The diagnostics line is written first. Once the chat line behind it has reached the router,
    // the diagnostics line has been dealt with too, so its absence from the router's list is
    // conclusive.
    out << R"({"type":"product_diagnostics.report","schemaVersion":1})"
        << "\n"
        << R"({"type":"pm.chat.event","content":{}})"
        << "\n";
  }
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(m);
    return !routed.empty();
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(routed, std::vector<std::string>{R"({"type":"pm.chat.event","content":{}})"});
  }
  auto receipt = seen.receipt_of("product_diagnostics.report");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->generation(), 1u);
  // While its launch is running, the receipt allows completion; it is kept here and asked again
  // after the crash.
  EXPECT_TRUE(receipt->allows_completion());

  // The context line reaches the running agent service's stdin.
  const std::string line =
      R"({"context":{},"schemaVersion":1,"type":"product_diagnostics.context"})";
  // True says that the line was written, not that it was read; the log shows the reading, which is
  // why the test goes on to wait for it.
  EXPECT_TRUE(supervisor->write_diagnostics_line(line + "\n"));
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& e : test_support::read_json_lines(log_path()))
      if (e.value("stdin", "") == line)
        return true;
    return false;
  }));

  // A crash: reported once, and the old launch's receipt no longer completes.
  ASSERT_EQ(signal_child(SIGKILL), 0);
  ASSERT_TRUE(events.status("healthy", 2));
  // The test holds its own copy of the receipt, and its answer has changed with the end of the
  // launch, so work delayed past a crash can be recognized as outdated.
  EXPECT_FALSE(receipt->allows_completion());
  {
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.exits, 1u);
  }
  // Stopping is no crash, and nothing is written to an agent service being stopped.
  EXPECT_EQ(supervisor->shutdown_with_deadline(Deadline::after(async_runtime::steady_clock(), 30s)),
            ShutdownResult::stopped);
  // The refusal is immediate: with the service gone there is nothing to write to, and the call
  // does not start one.
  EXPECT_FALSE(supervisor->write_diagnostics_line(line + "\n"));
  std::lock_guard lock(seen.m);
  EXPECT_EQ(seen.exits, 1u);
}

TEST_F(SidecarSupervisorTest, TheDiagnosticsContextAtLaunchIsEmptyWithoutCrashReporting) {
  make();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  // The variable is set even so, with null and empty members, so the service finds the same shape
  // as with a real context.
  EXPECT_EQ(dev_environment()["CALDERMOSS_DIAGNOSTICS_CONTEXT"],
            R"({"grant":null,"sdkDsn":null,"assets":[]})");
}

TEST_F(SidecarSupervisorTest, AContextThatCannotBeWrittenFailsTheLaunchWithItsText) {
  const auto seen_alive = std::make_shared<DiagnosticsSeen>();
  DiagnosticsSeen& seen = *seen_alive;
  diagnostics = seen.hooks(std::nullopt);
  // On the manual clock the back-off does not pass by itself, so the state stays at the first
  // failed launch while it is examined.
  make(clock);
  supervisor->start();
  ASSERT_TRUE(events.wait_for(kSidecarStatusEvent,
                              [](const nlohmann::json& p) { return p["status"] == "restarting"; }));
  EXPECT_EQ(supervisor->snapshot().last_error, "Diagnostic context is unavailable.");
  // The cause is a launch that failed, which is kept apart from an unexpected exit; accordingly
  // the exit hook is not called.
  EXPECT_EQ(supervisor->snapshot().last_error_code, SidecarFailureCode::launch_failed);
  // Nothing ran, so nothing exited.
  std::lock_guard lock(seen.m);
  EXPECT_EQ(seen.exits, 0u);
}

TEST_F(SidecarSupervisorTest, StatusEventsAreSentOncePerChange) {
  make();
  supervisor->set_status(SidecarStatus::recovering);
  supervisor->set_status(SidecarStatus::recovering);
  // The failure comes with the status, and the following call without one clears the text again.
  supervisor->set_status(SidecarStatus::unavailable, SidecarFailure{"x", true, {}});
  EXPECT_EQ(supervisor->snapshot().last_error, "x");
  supervisor->set_status(SidecarStatus::unavailable);
  EXPECT_FALSE(supervisor->snapshot().last_error);
  // Four calls gave two events: the repeated recovering is no change, and neither is losing the
  // error text under the same status and generation.
  EXPECT_EQ(events.count(kSidecarStatusEvent, [](auto&) { return true; }), 2u);
  supervisor->begin_app_quit();
  supervisor->begin_app_quit();
  // Quitting twice is reported once, so a caller need not find out whether another path has
  // already begun it.
  EXPECT_EQ(events.count(kSidecarStatusEvent, [](auto& p) { return p["status"] == "quitting"; }),
            1u);
  const auto quitting = supervisor->get_sidecar_health();
  EXPECT_EQ(quitting["status"], "quitting");
  EXPECT_TRUE(quitting["lastError"].is_null());
}

// Runtime setup whose installer the test lets finish, with what it hands out.
class RuntimeSetupGate {
 public:
  // A run still waiting when the test ends wakes after the gate is gone: it keeps the state, and
  // the gate opens as it goes so that no run waits out its bound.
  ~RuntimeSetupGate() { open(); }

  runtime::manager::Installer installer(runtime::manager::InstalledRuntime installed) {
    // The callback takes the shared state and not the gate, along with its own copy of the runtime
    // to hand out. It ignores the mode and the stop request, so open() or the time limit is what
    // ends a run.
    return [state = state_, installed](runtime::manager::RuntimeSetupManager&,
                                       runtime::manager::SetupMode,
                                       std::stop_token) -> runtime::manager::SetupOutcome {
      std::unique_lock lock(state->mutex);
      // Bounded, so a test that forgets to open it fails instead of hanging.
      state->cv.wait_for(lock, 30s, [&] { return state->open; });
      return installed;
    };
  }
  void open() {
    {
      std::lock_guard lock(state_->mutex);
      // Set under the lock, so that a run about to wait cannot miss it. The flag stays set: a run
      // that begins later passes straight through.
      state_->open = true;
    }
    state_->cv.notify_all();
  }
  // For tests in which setup is not to be waited for: each run succeeds at once, with no gate
  // involved.
  static runtime::manager::Installer open_installer(runtime::manager::InstalledRuntime installed) {
    return [installed](runtime::manager::RuntimeSetupManager&, runtime::manager::SetupMode,
                       std::stop_token) -> runtime::manager::SetupOutcome { return installed; };
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

runtime::manager::InstalledRuntime installed_runtime() {
  runtime::manager::InstalledRuntime installed;
  installed.bundle_version = "1.0.0";
  // These paths exist on no disk; they serve as values to be found again in the child's
  // environment. No directory identity is set, and the tests that expect the service to be moved
  // onto the runtime add one.
  auto& m = installed.launch;
  m.root = "/rt/versions/1.0.0";
  m.bundle_version = "1.0.0";
  m.build_id = "development-source";
  m.git = "/rt/versions/1.0.0/git/bin/git";
  m.gh = "/rt/versions/1.0.0/gh/bin/gh";
  m.path_entries = {"/rt/versions/1.0.0/node/bin"};
  return installed;
}

class SidecarRuntimeSetupTest : public SidecarSupervisorTest {
 protected:
  // Has to come before make(), which copies the manager into the configuration. The manager's
  // events go into the same record as the supervisor's, so tests can wait for either kind.
  void use_runtime_setup(runtime::manager::Installer install) {
    runtime::manager::ManagerConfig config;
    config.runtime = runtime;
    config.install = std::move(install);
    config.emit = [this](std::string_view name, const json::Value& payload) {
      events.sink()(name, payload);
    };
    // The runtime directories are made up: no use of them is recorded.
    config.begin_use = [](const runtime::manager::InstalledRuntime&, std::stop_token,
                          async_runtime::TimePoint)
        -> std::expected<std::optional<runtime::manager::RuntimeUseLease>,
                         runtime::error::RuntimeSetupError> { return std::nullopt; };
    runtime_setup = runtime::manager::RuntimeSetupManager::create(std::move(config));
  }

  // The setup modes of the runs the installer was called for, once there are `count` (at most
  // 30 s of real time).
  std::vector<runtime::manager::SetupMode> modes(std::size_t count) {
    std::unique_lock lock(modes_mutex_);
    // On a timeout the shorter list is returned, so callers check the size or compare the whole
    // list. More than `count` runs may be in it.
    modes_changed_.wait_for(lock, 30s, [&] { return modes_.size() >= count; });
    return modes_;
  }
  // When each of those runs began.
  std::vector<std::chrono::steady_clock::time_point> run_times() {
    std::lock_guard lock(modes_mutex_);
    return run_times_;
  }
  // An installer that records its mode and then behaves like `install`.
  runtime::manager::Installer recording(runtime::manager::Installer install) {
    return [this, install](runtime::manager::RuntimeSetupManager& m,
                           runtime::manager::SetupMode mode, std::stop_token cancel) {
      {
        std::lock_guard lock(modes_mutex_);
        // Recorded before the installer runs, so a run that is held at a gate is already counted.
        // Mode and time are added under one lock and keep matching positions.
        modes_.push_back(mode);
        run_times_.push_back(std::chrono::steady_clock::now());
      }
      modes_changed_.notify_all();
      return install(m, mode, cancel);
    };
  }

  // Counts all activities whatever their type, so zero means that nothing at all was reported as a
  // restart.
  std::size_t restart_reports() {
    return events.count(kActivityEvent, [](const nlohmann::json&) { return true; });
  }

  // Start-up runs finish at once; repair runs wait for `repair_gate`.
  void use_repairable_setup(RuntimeSetupGate& repair_gate) {
    use_runtime_setup(
        recording([&repair_gate, startup = RuntimeSetupGate::open_installer(installed_runtime()),
                   repair = repair_gate.installer(installed_runtime())](
                      runtime::manager::RuntimeSetupManager& m, runtime::manager::SetupMode mode,
                      std::stop_token cancel) {
          // The two kinds of run get different installers, so a launch on a ready runtime can be
          // followed by a repair that the test holds open.
          return mode == runtime::manager::SetupMode::repair ? repair(m, mode, cancel)
                                                             : startup(m, mode, cancel);
        }));
    ASSERT_TRUE(runtime_setup->begin(runtime::manager::SetupMode::startup));
    // With the start-up run finished here, the supervisor's first launch finds the runtime ready
    // and has no setup to wait for.
    ASSERT_TRUE(
        runtime_setup->wait_for_initial_setup(Deadline::after(async_runtime::steady_clock(), 30s)));
  }

  // Waits until the run loop has ended after the launch before `generation` ended (an ended
  // launch moves the number on).
  void wait_for_loop_end_of(std::uint64_t generation) {
    // The event has to come first: the loop ends after the number has moved on, so a wait for the
    // loop alone could not tell which launch it ended with.
    ASSERT_TRUE(events.wait_for(kSidecarStatusEvent, [&](const nlohmann::json& p) {
      return p["generation"] == generation;
    }));
    ASSERT_TRUE(
        supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
  }

 private:
  std::mutex modes_mutex_;
  std::condition_variable modes_changed_;
  std::vector<runtime::manager::SetupMode> modes_;
  std::vector<std::chrono::steady_clock::time_point> run_times_;
};

TEST_F(SidecarRuntimeSetupTest, AQuickSetupLaunchesOnTheRuntimeWhichTheHealthyServiceMakesReady) {
  RuntimeSetupGate gate;
  use_runtime_setup(gate.installer(installed_runtime()));
  // Quick against the wait, however busy the machine: the half second of the product is the
  // next test's subject.
  timings.initial_setup_wait = 30s;
  make();
  ASSERT_TRUE(runtime_setup->begin(runtime::manager::SetupMode::startup));
  ASSERT_TRUE(supervisor->start());
  // Opened after the start, so the supervisor meets a setup that is still running and takes its
  // result within the wait.
  gate.open();
  ASSERT_TRUE(events.status("healthy", 1));

  const auto env = dev_environment();
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_SETUP_STATE"], "ready");
  // Compares name by name with what the contract gives for this runtime, so an entry added there
  // is checked here without a change to the test.
  for (const auto& [name, value] :
       runtime::contracts::launch_environment(installed_runtime().launch))
    EXPECT_EQ(env[name], value) << name;
  const std::string preview = env["CALDERMOSS_PREVIEW_PATH"];
  // What follows is inherited from the machine running the test, so only the beginning can be
  // compared: git, gh, then the runtime's own entries.
  EXPECT_TRUE(
      preview.starts_with("/rt/versions/1.0.0/git/bin:/rt/versions/1.0.0/gh/bin:"
                          "/rt/versions/1.0.0/node/bin:"))
      << preview;

  EXPECT_EQ(supervisor->runtime_label(), "1.0.0-development-source");

  // Proved by its first healthy reply, which also said it runs on a ready runtime.
  ASSERT_TRUE(events.wait_for(runtime::manager::kStatusEvent,
                              [](const nlohmann::json& p) { return p["status"] == "ready"; }));
  EXPECT_EQ(runtime_setup->snapshot().progress, 1.0);
  EXPECT_EQ(supervisor->snapshot().status, SidecarStatus::healthy);
}

TEST_F(SidecarRuntimeSetupTest, ASlowSetupIsWaitedForHalfASecondThenTheServiceStartsPending) {
  RuntimeSetupGate gate;
  use_runtime_setup(gate.installer(installed_runtime()));
  make(clock);
  ASSERT_TRUE(runtime_setup->begin(runtime::manager::SetupMode::startup));
  ASSERT_TRUE(supervisor->start());
  // The single wait is the one for the setup. It must be registered before the clock moves, or the
  // half second would not count towards it.
  clock.wait_for_waiters(1);
  EXPECT_EQ(supervisor->generation(), 0u) << "nothing launched while it waits";
  clock.advance(500ms);
  ASSERT_TRUE(events.status("healthy", 1));
  const auto env = dev_environment();
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_SETUP_STATE"], "pending");
  // Pending passes on neither a root nor a preview path; the names are missing altogether and not
  // merely empty.
  EXPECT_FALSE(env.contains("CALDERMOSS_RUNTIME_ROOT"));
  EXPECT_FALSE(env.contains("CALDERMOSS_PREVIEW_PATH"));
  EXPECT_FALSE(supervisor->runtime_label());

  // A service on a pending runtime proves nothing about the runtime that arrives later.
  gate.open();
  ASSERT_TRUE(
      runtime_setup->wait_for_initial_setup(Deadline::after(async_runtime::steady_clock(), 30s)));
  EXPECT_EQ(supervisor->get_health().status, SidecarStatus::healthy);
  // Still finalizing: the installed runtime is waiting for proof from a service started on it, and
  // this service was not.
  EXPECT_EQ(runtime_setup->snapshot().status, runtime::manager::RuntimeSetupStatusKind::finalizing);
}

TEST_F(SidecarRuntimeSetupTest, AnAgentServiceExitingWith86StartsOneRepairAndNoRestart) {
  RuntimeSetupGate repair_gate;
  ASSERT_NO_FATAL_FAILURE(use_repairable_setup(repair_gate));
  // This exit code is the service's request for a repair of its runtime; other codes, such as the
  // 3 used elsewhere, count as ordinary failures.
  mode("exit:86");
  make();
  ASSERT_TRUE(supervisor->start());
  // The repair launches the next generation at once; it asks again while the repair still runs,
  // which starts nothing more.
  ASSERT_NO_FATAL_FAILURE(wait_for_loop_end_of(3));
  // One start-up run and one repair: the second exit found a repair running and did not queue
  // another.
  EXPECT_EQ(modes(2),
            (std::vector<runtime::manager::SetupMode>{runtime::manager::SetupMode::startup,
                                                      runtime::manager::SetupMode::repair}));
  EXPECT_EQ(restart_reports(), 0u);
  EXPECT_EQ(supervisor->generation(), 3u) << "two launches";
  EXPECT_FALSE(runtime_setup->repair_deferred().load());
  EXPECT_FALSE(runtime_setup->sidecar_launch().ready) << "the old runtime is not handed out";
  // Lets the waiting repair finish now, so that the teardown does not have to wait for it.
  repair_gate.open();
}

// When each launch was made: crash reporting is asked for the context of every launch.
class LaunchTimes {
 public:
  SidecarDiagnosticsHooks hooks() {
    SidecarDiagnosticsHooks h;
    // A usable context is returned, so asking for it records the time without changing the launch.
    // The lock is needed because the supervisor calls from its own thread.
    h.launch_context = [this]() -> std::optional<std::string> {
      std::lock_guard lock(m_);
      at_.push_back(std::chrono::steady_clock::now());
      return std::string(kEmptyDiagnosticsContext);
    };
    return h;
  }
  std::vector<std::chrono::steady_clock::time_point> at() {
    std::lock_guard lock(m_);
    return at_;
  }

 private:
  std::mutex m_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

TEST_F(SidecarRuntimeSetupTest, AServiceThatAsksForARepairAfterEveryRepairBacksOffThenPauses) {
  // Repair runs end at once. The runtime names no directory, so no launch is replaced for it.
  use_runtime_setup(recording(RuntimeSetupGate::open_installer(installed_runtime())));
  ASSERT_TRUE(runtime_setup->begin(runtime::manager::SetupMode::startup));
  ASSERT_TRUE(
      runtime_setup->wait_for_initial_setup(Deadline::after(async_runtime::steady_clock(), 30s)));
  LaunchTimes launches;
  diagnostics = launches.hooks();
  // Short enough for real time, but three different values, so the lower bounds below can tell
  // which delay was used.
  timings.restart_short = 200ms;
  timings.restart_medium = 250ms;
  timings.restart_long = 300ms;
  mode("exit:86");
  make();
  ASSERT_TRUE(supervisor->start());
  ASSERT_TRUE(events.wait_for(
      kSidecarStatusEvent, [](const nlohmann::json& p) { return p["status"] == "unavailable"; }));
  ASSERT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));

  const auto health = supervisor->snapshot();
  EXPECT_EQ(health.status, SidecarStatus::unavailable);
  EXPECT_EQ(health.last_error,
            "Local services exited before startup completed. Automatic recovery paused after 9 "
            "attempts.");
  // Repairs have their own count: nine of them used up the budget without a single restart being
  // counted.
  EXPECT_EQ(health.restart_count, 0u);
  EXPECT_EQ(restart_reports(), 0u);
  // The attempts are the repairs asked for, not the launches: on a busy machine a launch made
  // while a repair still runs may end without a repair request of its own, and counts for
  // nothing. The first repair follows at once; each one after it waits out the back-off first.
  const auto runs = modes(10);
  ASSERT_EQ(runs.size(), 10u);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), runtime::manager::SetupMode::repair), 9);
  EXPECT_GE(launches.at().size(), 10u);
  const auto at = run_times();
  const std::vector<std::chrono::milliseconds> waits = {200ms, 250ms, 300ms, 300ms,
                                                        300ms, 300ms, 300ms, 300ms};
  // Index 0 is the start-up run and index 1 the first repair, so the first pass compares runs 2
  // and 1 and expects at least 200 ms between them; the last compares 9 and 8. Lower bounds alone
  // are checked, since a busy machine can add any amount.
  for (std::size_t i = 0; i < waits.size(); ++i)
    EXPECT_GE(at[i + 2] - at[i + 1], waits[i]) << "before repair " << i + 2;

  // Asked for by the user, recovery starts afresh: the next request is repaired again.
  const std::size_t launched = launches.at().size();
  auto retry = supervisor->retry_sidecar_startup();
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["status"], "starting");
  // An eleventh run can only come from the new recovery, as the loop before it had ended.
  EXPECT_GE(modes(11).size(), 11u);
  EXPECT_GT(launches.at().size(), launched);
}

TEST_F(SidecarRuntimeSetupTest, ARepairWhileTheRepairGateIsClosedIsDeferred) {
  RuntimeSetupGate repair_gate;
  ASSERT_NO_FATAL_FAILURE(use_repairable_setup(repair_gate));
  // Closed before the launch, so the service's request meets a gate that lets no repair begin.
  ASSERT_TRUE(runtime_setup->repair_gate()->close());
  mode("exit:86");
  make();
  ASSERT_TRUE(supervisor->start());
  ASSERT_NO_FATAL_FAILURE(wait_for_loop_end_of(2));
  EXPECT_EQ(modes(1),
            (std::vector<runtime::manager::SetupMode>{runtime::manager::SetupMode::startup}));
  // The request is remembered instead of being lost, while the installed runtime stays as it was
  // and is still handed out to launches.
  EXPECT_TRUE(runtime_setup->repair_deferred().load());
  EXPECT_EQ(restart_reports(), 0u);
  // The number reached 2 when the only child ended; a relaunch that ended as well would have made
  // it 3.
  EXPECT_EQ(supervisor->generation(), 2u) << "one launch";
  EXPECT_EQ(runtime_setup->snapshot().status, runtime::manager::RuntimeSetupStatusKind::finalizing);
  EXPECT_TRUE(runtime_setup->sidecar_launch().ready);
  repair_gate.open();
}

TEST_F(SidecarRuntimeSetupTest, ASetupThatEndsAfterTheFirstLaunchMovesTheServiceOntoTheRuntime) {
  RuntimeSetupGate gate;
  auto runtime_on_disk = installed_runtime();
  // The identity marks the runtime as a real directory that a running child can be compared with.
  // Without it, as in the test of the slow setup, a late result leaves the pending service alone.
  runtime_on_disk.identity = runtime::manager::DirectoryIdentity{3, 77, std::nullopt};
  use_runtime_setup(gate.installer(runtime_on_disk));
  make(clock);
  ASSERT_TRUE(runtime_setup->begin(runtime::manager::SetupMode::startup));
  ASSERT_TRUE(supervisor->start());
  clock.wait_for_waiters(1);
  // The setup is still held by the gate, so the wait runs out and the first launch is made without
  // the runtime.
  clock.advance(500ms);
  ASSERT_TRUE(events.status("healthy", 1));
  EXPECT_EQ(dev_environment()["CALDERMOSS_RUNTIME_SETUP_STATE"], "pending");

  gate.open();
  // The finished setup replaces a healthy child: its end moves the number to 2, and the next
  // launch runs on the ready runtime.
  ASSERT_TRUE(events.status("healthy", 2));
  EXPECT_EQ(dev_environment()["CALDERMOSS_RUNTIME_SETUP_STATE"], "ready");
  ASSERT_TRUE(events.wait_for(runtime::manager::kStatusEvent,
                              [](const nlohmann::json& p) { return p["status"] == "ready"; }));
  EXPECT_EQ(restart_reports(), 0u) << "a promotion is not a crash";
  // The child now running matches the installed runtime, so there is no ground for yet another
  // replacement.
  EXPECT_FALSE(runtime_setup->launched_runtime_outdated(2));
  EXPECT_EQ(supervisor->generation(), 2u);
}

// A promotion that looks the moment the child launched on the ready runtime can first be seen
// finds it on that runtime and leaves it running.
TEST_F(SidecarRuntimeSetupTest, AChildLaunchedOnTheReadyRuntimeIsNotReplacedByAPromotion) {
  auto runtime_on_disk = installed_runtime();
  runtime_on_disk.identity = runtime::manager::DirectoryIdentity{3, 77, std::nullopt};
  use_runtime_setup(RuntimeSetupGate::open_installer(runtime_on_disk));
  ASSERT_TRUE(runtime_setup->begin(runtime::manager::SetupMode::startup));
  ASSERT_TRUE(
      runtime_setup->wait_for_initial_setup(Deadline::after(async_runtime::steady_clock(), 30s)));
  std::atomic<int> promotions{0};
  // The hook runs as soon as the child has been stored, the earliest moment at which a promotion
  // can find it, and asks for one right there.
  hooks.child_stored = [this, &promotions](std::uint64_t) {
    ++promotions;
    supervisor->promote_runtime();
  };
  make();
  // The setup run may hand its result to the new supervisor's promoter still, which then starts
  // the one run loop itself.
  (void)supervisor->start();
  ASSERT_TRUE(events.wait_for(kSidecarStatusEvent,
                              [](const nlohmann::json& p) { return p["status"] == "healthy"; }));
  // One stored child means one launch, and so one promotion attempted on it.
  EXPECT_EQ(promotions.load(), 1);
  EXPECT_EQ(supervisor->generation(), 1u) << "the child was replaced";
  EXPECT_EQ(dev_environment()["CALDERMOSS_RUNTIME_SETUP_STATE"], "ready");
  EXPECT_FALSE(runtime_setup->launched_runtime_outdated(1));
  EXPECT_EQ(events.count(kSidecarStatusEvent,
                         [](const nlohmann::json& p) { return p["status"] == "restarting"; }),
            0u);
}

TEST_F(SidecarSupervisorTest, TheFirstHealthyProbeAcknowledgesTheUpgradeSnapshotOnce) {
  make();
  ASSERT_TRUE(supervisor->start());
  ASSERT_TRUE(events.status("healthy", 1));
  ASSERT_TRUE(test_support::eventually([&] { return !acknowledgements().empty(); }));
  // Later probes find the proof claimed.
  (void)supervisor->get_health();
  (void)supervisor->get_health();
  const auto sent = acknowledgements();
  // The test waited for the first acknowledgement above, so a count of one after two more probes
  // shows that they added none.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["body"], R"({"appVersion":"0.9.0","buildId":"development-source"})");
}

TEST(UpgradeSnapshotReply, OnlyExactlyAcknowledgedTrueCounts) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"acknowledged":true})", true},
      {R"({"acknowledged":false})", false},
      {R"({"acknowledged":true,"extra":1})", false},
      {R"({"acknowledged":"true"})", false},
      {R"({})", false},
      {R"([true])", false},
      {"not json", false},
  };
  // A reply with an extra member fails just like one with the wrong type, so success cannot be
  // read out of a similar answer to some other request.
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(acknowledged(body), expected) << body;
  // Accepted are the development name and 64 lower-case hexadecimal characters; the same length in
  // capitals and one character fewer are both refused.
  EXPECT_TRUE(valid_build_id("development-source"));
  EXPECT_TRUE(valid_build_id(std::string(64, 'a')));
  EXPECT_FALSE(valid_build_id(std::string(64, 'A')));
  EXPECT_FALSE(valid_build_id(std::string(63, 'a')));
}

class SidecarRuntimeHealthTest : public SidecarRuntimeSetupTest {
 protected:
  // A start-up run that activated a new runtime replacing an older one, with the agent service
  // then started on it and the housekeeping after its proof answering `result`.
  void prove(std::expected<void, runtime::error::RuntimeSetupError> result) {
    auto activated = installed_runtime();
    activated.identity = runtime::manager::DirectoryIdentity{3, 77, std::nullopt};
    // With an activation in place, the first healthy launch has something to prove; its active key
    // is what the housekeeping callback receives in the claim and is checked at the end.
    activated.activation.emplace();
    activated.activation->active_key = "1.0.0-development-source";
    activated.activation->previous_key = "0.9.0-development-source";
    use_runtime_setup(RuntimeSetupGate::open_installer(activated));
    ASSERT_TRUE(runtime_setup->begin(runtime::manager::SetupMode::startup));
    ASSERT_TRUE(
        runtime_setup->wait_for_initial_setup(Deadline::after(async_runtime::steady_clock(), 30s)));
    runtime_housekeeping = [this, result](std::uint64_t generation, std::uint64_t,
                                          const std::string&,
                                          const runtime::manager::RuntimeHealthClaim& claim) {
      std::lock_guard lock(mutex_);
      // Noted together with the generation, so the list shows both which launch did the proving
      // and how often the callback ran.
      housekept_.push_back(std::to_string(generation) + " " + claim.activation.active_key);
      return result;
    };
    make();
    ASSERT_TRUE(supervisor->start());
    ASSERT_TRUE(events.wait_for(runtime::manager::kStatusEvent,
                                [](const nlohmann::json& p) { return p["status"] == "ready"; }));
    EXPECT_EQ(runtime_setup->snapshot().progress, 1.0);
    ASSERT_TRUE(test_support::eventually([&] { return !housekept().empty(); }));
    EXPECT_EQ(acknowledgements().size(), 1u);
    // One entry for generation 1: the claim was handed out a single time.
    EXPECT_EQ(housekept(), std::vector<std::string>{"1 1.0.0-development-source"});
  }

  std::vector<std::string> housekept() {
    std::lock_guard lock(mutex_);
    return housekept_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> housekept_;
};

TEST_F(SidecarRuntimeHealthTest, TheProofOfANewActivationMakesTheRuntimeReadyThenHousekeeps) {
  ASSERT_NO_FATAL_FAILURE(prove({}));
  EXPECT_FALSE(runtime_setup->has_deferred_housekeeping());
}

TEST_F(SidecarRuntimeHealthTest, FailedHousekeepingIsRememberedAsDeferred) {
  ASSERT_NO_FATAL_FAILURE(prove(std::unexpected(runtime::error::codes::update_store_busy)));
  // The outcome is stored after the callback has returned, and prove() waits for the callback
  // alone, so this has to be waited for.
  EXPECT_TRUE(test_support::eventually([&] { return runtime_setup->has_deferred_housekeeping(); }));
  EXPECT_EQ(runtime_setup->snapshot().status, runtime::manager::RuntimeSetupStatusKind::ready);
}

// ---- Update shutdown ----

class UpdateShutdownTest : public SidecarSupervisorTest {
 protected:
  // Builds a ticket that can be acted upon: fenced, with a nonce of 64 characters and attempt 3. A
  // test then changes one field to get a ticket that must be refused.
  RestartTicket ticket(std::uint64_t generation, async_runtime::TimePoint deadline) const {
    RestartTicket t;
    t.nonce = std::string(64, 'c');
    t.generation = generation;
    t.attempt = 3;
    t.deadline = deadline;
    t.native_fenced = true;
    return t;
  }
  // The update-shutdown frames the agent service read.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& e : test_support::read_json_lines(log_path()))
      if (e.contains("stdin") && e["stdin"].get<std::string>() != kShutdownLine)
        out.push_back(e["stdin"].get<std::string>());
    return out;
  }
  // The exact text, including the order of the members, for a ticket of generation 1. Nonce and
  // attempt repeat the values used in ticket(), so a change there has to be made here too.
  const std::string kFrame = "{\"type\":\"app.update.shutdown\",\"schemaVersion\":1,\"nonce\":\"" +
                             std::string(64, 'c') + "\",\"generation\":1,\"attempt\":3}";
};

TEST_F(UpdateShutdownTest, AnAcknowledgedShutdownIsConfirmedAndNothingRelaunches) {
  mode("update-ack");
  timings.restart_short = 0ms;
  make();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  EXPECT_TRUE(supervisor->can_probe_exit_settlement(1));
  const auto t = ticket(1, async_runtime::steady_clock().now() + 30s);
  // Before the shutdown the ticket is not confirmed and the generation beside it is 0, not the
  // number of the running service.
  EXPECT_EQ(supervisor->update_shutdown_generation(t), std::make_pair(false, std::uint64_t{0}));

  ASSERT_TRUE(supervisor->shutdown_for_update(t));
  // Confirmed with the generation that was shut down, 1, although the supervisor's own number
  // moves on to 2 when the child ends.
  EXPECT_EQ(supervisor->update_shutdown_generation(t), std::make_pair(true, std::uint64_t{1}));
  EXPECT_EQ(frames(), std::vector<std::string>{kFrame});
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));
  // With no back-off a relaunch would have come at once; the number stands at 2 from the child's
  // end, and there is no child under it.
  EXPECT_EQ(supervisor->generation(), 2u);
  EXPECT_EQ(child_pid(), -1);
  EXPECT_FALSE(supervisor->can_probe_exit_settlement(2));
  // Another ticket learns nothing from this shutdown.
  auto other = t;
  // Nonce, generation and deadline are the same; the different attempt is enough to keep the
  // confirmation from it.
  other.attempt = 4;
  EXPECT_FALSE(supervisor->update_shutdown_generation(other).first);
}

TEST_F(UpdateShutdownTest, TicketsThatCannotShutDownThisAgentServiceWriteNothing) {
  make();
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  const auto later = async_runtime::steady_clock().now() + 30s;
  struct Case {
    const char* what;
    RestartTicket ticket;
  };
  auto unfenced = ticket(1, later);
  unfenced.native_fenced = false;
  const Case cases[] = {
      {"not fenced", unfenced},
      {"issued for an older generation", ticket(0, later)},
      {"past its deadline", ticket(1, async_runtime::steady_clock().now())},
  };
  for (const auto& c : cases) {
    auto result = supervisor->shutdown_for_update(c.ticket);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), "Local-service shutdown could not be confirmed.") << c.what;
  }
  // The refusal comes before anything is written, and the service goes on serving requests as if
  // no ticket had been shown.
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(supervisor->connection_is_current(1));
}

TEST_F(UpdateShutdownTest, ASilentAgentServiceFailsAtTheDeadlineAndThenServesAgain) {
  // The test moves the clock by 180 seconds, which would otherwise run past the one-minute
  // start-up window.
  timings.startup_window = std::chrono::hours(1000);
  make(clock);
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  // The deadline is fixed here as a point in time, before the other thread begins, so it does not
  // depend on when that thread gets to run.
  const auto t = ticket(1, clock.now() + 180s);
  std::optional<std::expected<void, std::string>> result;
  std::atomic<bool> finished{false};
  std::jthread handshake([&] {
    result = supervisor->shutdown_for_update(t);
    finished = true;
  });
  ASSERT_TRUE(test_support::eventually([&] { return frames().size() == 1; }));
  // Requests are turned away from the moment the shutdown has been asked for, long before its
  // outcome is known.
  EXPECT_FALSE(supervisor->connection_is_current(1));
  clock.advance(179s);
  // One second is missing from the 180, so the handshake must still be waiting; the 50 ms of real
  // time would reveal an early return.
  EXPECT_FALSE(test_support::eventually([&] { return finished.load(); }, 50ms));
  clock.advance(1s);
  handshake.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "Local-service shutdown could not be confirmed.");

  // The preparation did not lead to an install: the agent service is the application's again.
  ASSERT_TRUE(supervisor->resume_after_update_shutdown(t));
  // A ticket resumes once; the second call finds no shutdown of its own to take back.
  EXPECT_FALSE(supervisor->resume_after_update_shutdown(t));
  EXPECT_TRUE(supervisor->connection_is_current(1));
  EXPECT_EQ(supervisor->get_health().status, SidecarStatus::healthy);
}

TEST_F(UpdateShutdownTest, AnAgentServiceThatEndsWithoutAcknowledgingFailsAtOnce) {
  mode("update-refuse");
  timings.startup_window = std::chrono::hours(1000);
  make(clock);
  supervisor->start();
  ASSERT_TRUE(events.status("healthy", 1));
  const auto t = ticket(1, clock.now() + 180s);
  std::optional<std::expected<void, std::string>> result;
  std::jthread handshake([&] { result = supervisor->shutdown_for_update(t); });
  ASSERT_TRUE(test_support::eventually([&] { return frames().size() == 1; }));
  // It refused; its end by a signal then ends the wait without the clock moving.
  ASSERT_EQ(signal_child(SIGTERM), 0);
  // The clock has not been moved since the ticket was made, so the join returning at all shows
  // that the end of the child was noticed, and not the deadline.
  handshake.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_FALSE(supervisor->update_shutdown_generation(t).first);
  EXPECT_TRUE(
      supervisor->wait_for_run_loop_end(Deadline::after(async_runtime::steady_clock(), 30s)));

  // A failed preparation lets the supervisor start again.
  ::unsetenv("DEV_SIDECAR_MODE");
  // The failed shutdown still blocks a start, even with the child gone and the run loop ended; the
  // resume with the same ticket is what lifts it.
  EXPECT_FALSE(supervisor->start());
  ASSERT_TRUE(supervisor->resume_after_update_shutdown(t));
  ASSERT_TRUE(supervisor->retry_sidecar_startup());
  // Generation 2, the number left by the child that was ended, now taken by a service that runs
  // without the refusing mode.
  ASSERT_TRUE(events.status("healthy", 2));
}

TEST_F(UpdateShutdownTest, AHandoffWithNothingLaunchedStopsTheSupervisorAtOnce) {
  make();
  auto t = ticket(0, async_runtime::steady_clock().now() + 30s);
  // Marks the ticket as a hand-off, the one kind that the end of this test shows being confirmed
  // without a child having been stopped.
  t.maintenance = true;
  ASSERT_TRUE(supervisor->shutdown_for_update(t));
  // Confirmed with generation 0, as nothing had been launched; the first value of the pair, not
  // the number, says whether the shutdown holds.
  EXPECT_EQ(supervisor->update_shutdown_generation(t), std::make_pair(true, std::uint64_t{0}));
  EXPECT_FALSE(supervisor->start());
  // A ticket of the same shape that is not a hand-off is not confirmed by the childless stop.
  auto plain = t;
  plain.maintenance = false;
  EXPECT_FALSE(supervisor->update_shutdown_generation(plain).first);
}

}  // namespace
}  // namespace caldermoss::sidecar
