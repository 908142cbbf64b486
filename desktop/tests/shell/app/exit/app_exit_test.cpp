/*
 * Exercises how the application quits, from the pure status computation through the event loop to
 * the watch that ends a process whose wind-down hangs. Most loop tests build a real platform app,
 * pass its events to handle_run_event and look at the loop's return value; the exit request that
 * starts the shutdown is refused, and a final one carrying the shutdown's own status ends the
 * loop. The coordinator is the state shared between those events, so it is managed by the builder
 * before the app is built. Time limits are mostly tested on a ManualClock: wait until the code
 * under test is waiting, advance to one second short, check that nothing happened, then advance
 * the last second. HeldWorker and the AgentServiceShutdown fixture supply the slow or stubborn
 * parts that a quit has to wait for.
 */
#include "shell/app/exit/app_exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "file_access/directory.hpp"
#include "generated_context/context.hpp"
#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "media/playback/grants/grants.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "sidecar/supervisor/process.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"
#include "updates/manager/update_manager.hpp"
#include "vault/handle/handle.hpp"
// Environment imports.
#include "imports/environment/native/environment_native.hpp"

namespace caldermoss::app_exit {
namespace {

// A clean shutdown reports the requested status, or 0 when none was given. An unclean one keeps a
// nonzero request but turns none or 0 into 1, so 7 stays 7 while 0 becomes 1.
TEST(ExitStatus, CleanReportsTheRequestUncleanNeverZero) {
  struct Case {
    std::optional<int> requested;
    bool clean;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, true, 0},  {0, true, 0},  {1, true, 1},  {7, true, 7},
      {std::nullopt, false, 1}, {0, false, 1}, {1, false, 1}, {7, false, 7},
  };
  for (const auto& c : cases) {
    ShutdownOutcome outcome;
    outcome.docker_jobs_clean = c.clean;
    EXPECT_EQ(exit_status(c.requested, outcome), c.status)
        << c.requested.value_or(-1) << " clean=" << c.clean;
  }
  // One failed part is enough: docker_jobs_clean keeps its default here, and the import
  // environments alone turn the status into 1.
  ShutdownOutcome unrevoked;
  unrevoked.import_environments_revoked = false;
  EXPECT_EQ(exit_status(std::nullopt, unrevoked), 1);
}

// The status is what the loop returned. The two counters split the exit_requested events by
// whether handle_run_event prevented them, so together they count every such event the loop
// delivered.
struct Running {
  int status;
  int refused;
  int let_through;
};

// Runs a real loop whose first task makes the given exit requests back to back.
Running run_with_requests(std::vector<std::optional<int>> requests,
                          std::shared_ptr<media_playback::PlaybackGrants> grants = nullptr,
                          const std::function<void(platform::Builder&)>& manage = {}) {
  // Callers add further managed state through grants or the manage hook, both applied before
  // build(), so the shutdown finds it in the app. The coordinator and runtime are managed in each
  // run.
  auto context = generated_context::create_context();
  EXPECT_TRUE(context.has_value());
  platform::Builder builder;
  auto coordinator = std::make_shared<ApplicationExitCoordinator>();
  builder.manage(coordinator);
  auto runtime = std::make_shared<async_runtime::Runtime>();
  builder.manage(runtime);
  if (grants)
    builder.manage(grants);
  if (manage)
    manage(builder);
  auto app = builder.build(std::move(*context));
  EXPECT_TRUE(app.has_value());
  // Queued before the loop starts and run as one task, so all the requests are made before the
  // loop can go on to the next task.
  app->run_on_main_thread([app = *app, requests] {
    for (auto r : requests)
      app.request_exit(r);
  });
  Running out{0, 0, 0};
  out.status = platform::run(*app, [&](platform::App& a, platform::RunEvent& event) {
    // The handler has to run before the count, because its decision is what event.prevented()
    // reports.
    handle_run_event(a, event);
    if (event.kind() != platform::RunEvent::Kind::exit_requested)
      return;
    (event.prevented() ? out.refused : out.let_through)++;
  });
  // The loop must not return on an exit that bypassed the shutdown, so both marks are expected
  // once run() is back.
  EXPECT_TRUE(coordinator->started());
  EXPECT_TRUE(coordinator->finished());
  runtime->shutdown();
  return out;
}

TEST(HandleRunEvent, TheFirstRequestStartsOneShutdownThatExitsWithItsStatus) {
  // One request yields two events: the request itself, refused while the shutdown it starts is
  // running, and the shutdown's own final request, which is let through.
  auto plain = run_with_requests({std::nullopt});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.refused, 1);
  EXPECT_EQ(plain.let_through, 1);

  // The requested 3 survives the refusal of its event: the shutdown carries it along and uses it
  // for the final request.
  auto asked = run_with_requests({3});
  EXPECT_EQ(asked.status, 3);
}

TEST(HandleRunEvent, AnExitWhileAnUpdateInstallsIsRefusedAndStartsNothing) {
  platform::Builder builder;
  auto coordinator = std::make_shared<ApplicationExitCoordinator>();
  builder.manage(coordinator);
  auto runtime = std::make_shared<async_runtime::Runtime>();
  builder.manage(runtime);
  auto updates = updates::update_manager::AppUpdateManager::create({"1.0.0"});
  {
    // The update manager counts as busy installing through this work record alone; no update is
    // really downloaded or applied. The inner scope keeps the setup value local.
    updates::update_manager::Work installing;
    installing.operation_id = std::string(64, 'f');
    installing.installing = true;
    (*updates->lock())->work = installing;
  }
  builder.manage(updates);
  auto app = builder.build(*generated_context::create_context());
  ASSERT_TRUE(app);
  // Starts as true so that the test fails if the inner task never runs and never stores the
  // coordinator's real state.
  bool started_while_installing = true;
  app->run_on_main_thread([app = *app, updates, coordinator, &started_while_installing] {
    app.request_exit(std::nullopt);
    // Runs after that request was handled.
    app.run_on_main_thread([app, updates, coordinator, &started_while_installing] {
      // Read before the work record is cleared and before the second request, since that request
      // does start the shutdown. After this point the value would no longer show what the first
      // request did.
      started_while_installing = coordinator->started();
      (*updates->lock())->work.reset();
      // With no work record left this is an ordinary exit, and it is also what lets the loop end,
      // as the first request was dropped rather than postponed.
      app.request_exit(std::nullopt);
    });
  });
  int refused = 0;
  const int status = platform::run(*app, [&](platform::App& a, platform::RunEvent& event) {
    handle_run_event(a, event);
    if (event.kind() == platform::RunEvent::Kind::exit_requested && event.prevented())
      ++refused;
  });
  EXPECT_FALSE(started_while_installing);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(refused, 2) << "the installing one, then the first of the ordinary exit";
  // Stopped only after the loop has returned, since the shutdown started by the second request may
  // use the runtime until then.
  runtime->shutdown();
}

TEST(HandleRunEvent, TheQuitRevokesEveryPlaybackGrant) {
  auto grants = std::make_shared<media_playback::PlaybackGrants>();
  auto handle = grants->issue(media_playback::AuthorizedFile{});
  ASSERT_TRUE(handle.has_value());
  // Shows that the grant works before the quit, so the failed lookup at the end can only come from
  // the quit having revoked it.
  ASSERT_TRUE(grants->use_grant(*handle).has_value());
  run_with_requests({std::nullopt}, grants);
  EXPECT_FALSE(grants->use_grant(*handle).has_value());
}

// The later requests may reach the loop before or after the shutdown has finished: refused
// either way, since their statuses are not the shutdown's.
TEST(HandleRunEvent, LaterRequestsWhileItRunsAreRefusedAndChangeNothing) {
  // Four events in all: the requests for no status, 5 and 7 are refused, and the shutdown's final
  // request with 0 is let through. Neither 5 nor 7 replaces the first request's status.
  auto twice = run_with_requests({std::nullopt, 5, 7});
  EXPECT_EQ(twice.status, 0) << "the first request's status wins";
  EXPECT_EQ(twice.refused, 3);
  EXPECT_EQ(twice.let_through, 1);
}

// A request made while the shutdown ran can still be queued when the shutdown has finished and
// made its own final request: it does not end the process with its own status.
TEST(HandleRunEvent, OnceTheShutdownHasFinishedOnlyItsOwnStatusEndsTheProcess) {
  platform::Builder builder;
  auto coordinator = std::make_shared<ApplicationExitCoordinator>();
  builder.manage(coordinator);
  auto app = builder.build(*generated_context::create_context());
  ASSERT_TRUE(app);
  // Set before the loop runs: a check failing inside it would leave the loop with nothing to
  // end it.
  ASSERT_TRUE(coordinator->try_start());
  coordinator->mark_finished(3);  // as an unclean shutdown ends
  // The first two requests stand for the leftovers in the queue. Only app.exit(3) matches the
  // status given to mark_finished, so it is the single event let through, although it comes last.
  app->run_on_main_thread([app = *app] {
    app.request_exit(std::nullopt);
    app.request_exit(5);
    app.exit(3);
  });
  int let_through = 0;
  const int status = platform::run(*app, [&](platform::App& a, platform::RunEvent& event) {
    handle_run_event(a, event);
    if (event.kind() == platform::RunEvent::Kind::exit_requested && !event.prevented())
      ++let_through;
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(let_through, 1);
}

TEST(ImportShutdown, RunsBeforeAndAfterTheAgentServiceAndOnlyTheSecondRunCounts) {
  // The second row has a failed first run made good by the second, and still counts as clean. The
  // third has the reverse, and is unclean although the first run succeeded.
  const struct {
    bool first, second, clean;
  } cases[] = {{true, true, true}, {false, true, true}, {true, false, false}};
  async_runtime::Runtime runtime;
  for (const auto& c : cases) {
    std::mutex mutex;
    std::vector<std::string> steps;
    // Locked because the steps need not come from one thread: the import run is handed to the
    // runtime, while the agent service is stopped by the caller's function.
    const auto step = [&](std::string what) {
      std::lock_guard lock(mutex);
      steps.push_back(std::move(what));
    };
    int runs = 0;
    const ImportShutdown imports = [&] {
      step("imports");
      // The first call returns the row's first result and the next call its second, which is how
      // one callback plays both runs.
      return ++runs == 1 ? c.first : c.second;
    };
    // Capturing starts right before the call and ends right after it, so the comparison covers
    // only what the shutdown itself writes: nothing when clean, one line when the second run
    // failed.
    testing::internal::CaptureStderr();
    const bool clean = shutdown_imports_around(imports, &runtime, async_runtime::steady_clock(),
                                               [&] { step("agent service"); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clean, c.clean);
    EXPECT_EQ(steps, (std::vector<std::string>{"imports", "agent service", "imports"}));
    EXPECT_EQ(err, c.clean ? "" : std::string(kImportShutdownUnconfirmed) + "\n");
  }
  // Without import owners only the agent service is stopped.
  int stops = 0;
  // An empty ImportShutdown skips both runs and still reports clean, as there is nothing that
  // could have failed.
  EXPECT_TRUE(
      shutdown_imports_around({}, &runtime, async_runtime::steady_clock(), [&] { ++stops; }));
  EXPECT_EQ(stops, 1);
}

TEST(ImportShutdown, AFirstRunPastItsLimitGoesOnAndTheSecondWaitsForIt) {
  async_runtime::ManualClock clock;
  async_runtime::Runtime runtime;
  // The test holds the promise and the first run waits on the shared future, so the test decides
  // when that run ends, independently of the clock.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<bool> first_ended{false};
  std::atomic<bool> second_saw_first_ended{false};
  const ImportShutdown imports = [&] {
    // fetch_add returns the value before the increment, so only the first call sees 0 and blocks.
    // Later calls fall through and record whether the first had ended by then.
    if (started.fetch_add(1) == 0) {
      released.wait();
      first_ended = true;
      return true;
    }
    second_saw_first_ended = first_ended.load();
    return true;
  };
  std::atomic<bool> agent_stopped{false};
  std::atomic<bool> clean{false};
  // The call blocks until both import runs are done, so it needs a thread of its own while the
  // test moves the clock.
  std::jthread exit([&] {
    clean = shutdown_imports_around(imports, &runtime, clock, [&] { agent_stopped = true; });
  });
  // The first run is under way and the exit waits on its limit.
  ASSERT_TRUE(test_support::eventually([&] { return started.load() == 1; }));
  // The waiter has to be registered before the clock moves. Otherwise the time could pass before
  // the limit is being waited for, and the advances below would not line up with it.
  clock.wait_for_waiters(1);
  clock.advance(kImportShutdownLimit - std::chrono::seconds(1));
  EXPECT_FALSE(agent_stopped.load()) << "a second before the limit";
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test_support::eventually([&] { return agent_stopped.load(); }));
  // The agent service is already stopped, yet the count is still 1: the limit ends the wait for
  // the first run, not the run itself, and the second may not overlap it.
  EXPECT_EQ(started.load(), 1) << "the second run waits for the first";
  release.set_value();
  exit.join();
  // Clean despite the overrun, because the result is that of the second run, which returned true.
  EXPECT_TRUE(clean.load());
  EXPECT_TRUE(second_saw_first_ended.load());
}

// The journal of a source check that was running when the user quit: the quit records that its
// work was stopped, so the next start can settle it as stopped.
TEST(HandleRunEvent, TheQuitRecordsAnInterruptedSourceCheckAsStopped) {
  namespace manager = imports::source_copy_manager;
  namespace journal = imports::source_check_journal;
  const std::string import_ref = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
  const std::string operation = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
  const std::string generation = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
  auto boot = boot_identity::read();
  ASSERT_TRUE(boot);
  test_support::TempDir dir;
  // The callback names the current generation. The journal's owner below uses the same one
  // together with this boot's identity, so the journal belongs to this very process run.
  auto selections = std::make_shared<imports::source_registry::SourceSelections>(
      [&] { return std::optional<std::string>(generation); });
  auto copies = std::make_shared<manager::NativeCopyImports>(selections, dir.path() / "copy");
  auto root = copies->private_root();
  ASSERT_TRUE(root);
  // The journal has to lie in the private root that the copy imports use themselves, since that is
  // where the quit will look for it.
  auto opened = file_access::SourceDirectory::open_matching(*root, file_access::identities_equal);
  ASSERT_TRUE(opened);
  auto check = journal::CheckJournal::create(std::move(*opened), import_ref, operation,
                                             journal::SourceOwner{generation, *boot});
  ASSERT_TRUE(check);
  // Marks the check as started and leaves it there, which is the state of a check cut short in the
  // middle of its work.
  ASSERT_TRUE(check->mark(journal::kStarted, journal::kStarted));
  auto entry = *copies->entry(import_ref);
  // These two fields tie the in-memory entry to the journal on disk: the flag says there is
  // something to settle, and the operation id says which journal it is.
  entry->reconciliation_needed = true;
  entry->source_operation.value = operation;

  const auto ran = run_with_requests({std::nullopt}, nullptr,
                                     [&](platform::Builder& builder) { builder.manage(copies); });
  EXPECT_EQ(ran.status, 0);
  // The quit both signals running work to stop, seen on the entry's stop flag, and writes the
  // settled stage for the same operation to disk.
  EXPECT_TRUE(entry->stop.stop_requested());
  EXPECT_EQ(test_support::read_file(*root / journal::stage_file_name(operation, journal::kSettled)),
            "settled");
  // Closed for good: nothing new starts after the quit.
  EXPECT_FALSE(copies->entry(import_ref));
}

// Only a plain positive number below the default takes effect. A zero, a sign, a unit such as in
// "15s" or a leading blank makes the whole value count as unset, rather than being parsed in part.
TEST(ShutdownTimings, OnlyAShorterDeadlineIsTakenFromTheTestSetting) {
  struct Case {
    const char* value;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {"1500", std::chrono::milliseconds(1500)},
      {"120000", kShutdownDeadline},
      {"120001", kShutdownDeadline},
      {"0", kShutdownDeadline},
      {"-5", kShutdownDeadline},
      {"15s", kShutdownDeadline},
      {"", kShutdownDeadline},
      {" 10", kShutdownDeadline},
  };
  for (const auto& c : cases) {
    ::setenv("CALDERMOSS_TEST_EXIT_DEADLINE_MS", c.value, 1);
    EXPECT_EQ(shutdown_timings_from_environment().deadline, c.deadline) << '"' << c.value << '"';
  }
  ::unsetenv("CALDERMOSS_TEST_EXIT_DEADLINE_MS");
  // Checked once more with the variable removed, which must give the same default as a rejected
  // value.
  EXPECT_EQ(shutdown_timings_from_environment().deadline, kShutdownDeadline);
}

using secret_vault_handle::SecretVault;

// Holds the vault's one worker with a job of its own until released, so that whatever is queued
// after it waits.
class HeldWorker {
 public:
  // Returns once the worker is inside the held job, so every later job queues behind it.
  explicit HeldWorker(const SecretVault& vault) {
    auto gate = release_.get_future().share();
    // A promise cannot be copied, so it sits behind a shared pointer that both lambdas can capture
    // by value.
    auto entered = std::make_shared<std::promise<void>>();
    auto inside = entered->get_future();
    // execute() returns only with the job's result, so it runs on another thread; called directly,
    // it would block the constructor until a release that could not come.
    held_ = std::async(std::launch::async, [vault, gate, entered] {
      return vault
          .execute([gate, entered](
                       secret_vault::Vault&) -> std::expected<bool, secret_vault::VaultError> {
            entered->set_value();
            gate.wait();
            return true;
          })
          .has_value();
    });
    // Waiting for the job to be entered, not merely queued, gives the guarantee stated above. The
    // 30 seconds only bound a failing run.
    EXPECT_EQ(inside.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the worker never took the held job";
  }
  // Must release before the members go: a future from std::async waits for its task when
  // destroyed, and that task waits on the gate.
  ~HeldWorker() { release(); }
  void release() {
    // May be called by the test and again by the destructor. Setting a promise twice or calling
    // get() twice on the future is an error, so the second call does nothing.
    if (!released_) {
      released_ = true;
      release_.set_value();
      EXPECT_TRUE(held_.get());
    }
  }

 private:
  std::promise<void> release_;
  std::future<bool> held_;
  bool released_ = false;
};

TEST(ImportEnvironmentRevocation, CountsOnlyASuccessInTimeAndAVaultThatNeverOpened) {
  test_support::TempDir dir;
  auto vault = SecretVault::open(dir.path());
  ASSERT_TRUE(vault.available());
  const auto& clock = async_runtime::steady_clock();
  EXPECT_TRUE(revoke_import_environments(vault, clock, std::chrono::seconds(15)));
  // A vault that could not be opened has handed out nothing in this process, so its revocation
  // counts as done rather than failed.
  EXPECT_TRUE(revoke_import_environments(SecretVault::unavailable(secret_vault::VaultError::in_use),
                                         clock, std::chrono::seconds(15)));
  {
    // The scope ends the hold. With the worker blocked and a limit of zero the call has to give up
    // at once, and leaving the block then lets the queued revocation run.
    HeldWorker held(vault);
    EXPECT_FALSE(revoke_import_environments(vault, clock, std::chrono::seconds(0)));
  }
  // The revocation queued behind the held job still runs, and then nothing is left in flight.
  EXPECT_TRUE(test_support::eventually([&] { return vault.active_jobs() == 0; }))
      << "the late revocation never finished";
}

TEST(ImportEnvironmentRevocation, ARevocationPastItsLimitMakesTheExitUnclean) {
  test_support::TempDir dir;
  async_runtime::ManualClock clock;
  auto vault = std::make_shared<SecretVault>(SecretVault::open(dir.path()));
  ASSERT_TRUE(vault->available());
  auto context = generated_context::create_context();
  ASSERT_TRUE(context.has_value());
  platform::Builder builder;
  // The coordinator gets the manual clock, so the revocation limit runs out only when the test
  // advances it, however slow the machine is.
  builder.manage(std::make_shared<ApplicationExitCoordinator>(
      ShutdownTimings{&clock, kShutdownDeadline, kImportEnvironmentRevocationLimit}));
  auto runtime = std::make_shared<async_runtime::Runtime>();
  builder.manage(runtime);
  builder.manage(vault);
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app.has_value());

  // Taken before the exit is requested, so the shutdown's revocation is certain to queue behind
  // the held job.
  HeldWorker held(*vault);
  int status = -1;
  std::jthread loop([&] { status = platform::run(*app, &handle_run_event); });
  app->request_exit(std::nullopt);
  clock.wait_for_waiters(1);
  clock.advance(kImportEnvironmentRevocationLimit - std::chrono::seconds(1));
  // The wait is still registered, so the shutdown has neither given up early nor received an
  // answer.
  EXPECT_EQ(clock.waiters(), 1u) << "still waiting a second before the limit";
  clock.advance(std::chrono::seconds(1));
  loop.join();
  // The request named no status, so 1 shows that the revocation was reported as unconfirmed. The
  // plain int may be read here because join() has ended the thread that wrote it.
  EXPECT_EQ(status, 1);
  // The worker is freed before the runtime is shut down, so the late revocation is not left
  // waiting behind the held job.
  held.release();
  runtime->shutdown();
}

// Environment imports.
TEST(ImportEnvironmentRevocation, ExitClosesTheEnvironmentServiceAndWaitsForItOnlyUntilTheLimit) {
  test_support::TempDir dir;
  async_runtime::ManualClock clock;
  auto vault = std::make_shared<SecretVault>(SecretVault::open(dir.path()));
  ASSERT_TRUE(vault->available());
  auto environment = imports::environment_native::NativeImportEnvironment::create(*vault);
  ASSERT_TRUE(environment->recover_staged());
  imports::environment_private::EnvironmentAuthority authority;
  authority.import_ref = "00000001-0000-4000-8000-000000000001";
  // Taken while the service is still open. It is the handle that running environment work would
  // watch, so it shows whether closing reaches work already under way.
  auto flag = environment->token(authority);
  ASSERT_TRUE(flag);
  auto context = generated_context::create_context();
  ASSERT_TRUE(context.has_value());
  platform::Builder builder;
  builder.manage(std::make_shared<ApplicationExitCoordinator>(
      ShutdownTimings{&clock, kShutdownDeadline, kImportEnvironmentRevocationLimit}));
  auto runtime = std::make_shared<async_runtime::Runtime>();
  builder.manage(runtime);
  builder.manage(vault);
  builder.manage(environment);
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app.has_value());

  HeldWorker held(*vault);
  int status = -1;
  std::jthread loop([&] { status = platform::run(*app, &handle_run_event); });
  app->request_exit(std::nullopt);
  clock.wait_for_waiters(1);
  // Closed before the vault was even asked: nothing new can start.
  EXPECT_TRUE((*flag)->stop_requested());
  // The same authority got a token before the quit and is refused now, while the vault's worker is
  // still held, so the refusal does not depend on the vault answering.
  EXPECT_FALSE(environment->token(authority));
  clock.advance(kImportEnvironmentRevocationLimit);
  loop.join();
  EXPECT_EQ(status, 1);
  held.release();
  runtime->shutdown();
}

// A real application with a real development agent service, its exit deadline on a clock the
// test moves.
class AgentServiceShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DEV_SIDECAR_LOG", (dir_.path() / "agent.log").c_str(), 1);
    ::unsetenv("DEV_SIDECAR_MODE");
  }
  void TearDown() override {
    // The supervisor is null when start() failed early. Its run loop is waited for before the
    // runtime it uses is shut down, and on the real clock, since nobody moves the manual one any
    // more.
    if (supervisor_) {
      supervisor_->request_shutdown();
      supervisor_->wait_for_run_loop_end(
          async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(30)));
    }
    runtime_->shutdown();
    ::unsetenv("DEV_SIDECAR_LOG");
    ::unsetenv("DEV_SIDECAR_MODE");
  }

  // Builds the application and waits until its agent service is healthy.
  void start() {
    sidecar::SupervisorConfig config;
    config.runtime = runtime_;
    config.app_data_dir = dir_.path() / "data";
    // Of the three locations only this one can supply the service: the resource directory is unset
    // and the source directory is one the fixture does not create.
    config.locations.executable_dir = std::filesystem::path(CALDERMOSS_BIN_DIR);
    config.locations.resource_dir.reset();
    config.locations.source_dir = dir_.path() / "no-source";
    config.emit = [this](std::string_view event, const json::Value& payload) {
      // Events may be emitted from the supervisor's own threads, so the list is guarded by the
      // same mutex that quitting_events() takes.
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), nlohmann::json(payload));
    };
    supervisor_ = *sidecar::SidecarSupervisor::create(std::move(config));
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    builder.manage(
        std::make_shared<ApplicationExitCoordinator>(ShutdownTimings{&clock_, kShutdownDeadline}));
    builder.manage(runtime_);
    builder.manage(supervisor_);
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
    ASSERT_TRUE(supervisor_->start());
    ASSERT_TRUE(test_support::eventually(
        [&] { return supervisor_->get_sidecar_health()["status"] == "healthy"; }));
    const auto pid = supervisor_->child_pid();
    ASSERT_TRUE(pid);
    // Kept by the fixture so that process_gone() can probe the process after the supervisor has
    // let go of it.
    pid_ = *pid;
  }

  // Runs the loop on a thread of its own and asks it to exit once.
  void run_and_request_exit() {
    // The loop gets its own thread because run() blocks until the exit, while the test still has
    // to move the clock and look at the process.
    loop_ = std::jthread([this] { status_ = platform::run(*app_, &handle_run_event); });
    app_->request_exit(std::nullopt);
  }

  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : test_support::read_json_lines(dir_.path() / "agent.log")) {
      if (entry.contains("stdin"))
        lines.push_back(entry["stdin"]);
    }
    return lines;
  }
  std::size_t quitting_events() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](auto& e) {
      return e.first == sidecar::kSidecarStatusEvent && e.second["status"] == "quitting";
    }));
  }
  // Signal 0 delivers nothing and only checks that the process exists. A child that has ended but
  // is not yet reaped still exists, so ESRCH means ended and reaped.
  bool process_gone() const { return ::kill(pid_, 0) == -1 && errno == ESRCH; }

  test_support::TempDir dir_;
  async_runtime::ManualClock clock_;
  std::shared_ptr<async_runtime::Runtime> runtime_ = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor_;
  std::optional<platform::App> app_;
  pid_t pid_ = -1;
  std::atomic<int> status_{-1};
  std::jthread loop_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(AgentServiceShutdown, TheStopLineGoesOnceAndTheServiceEndsBeforeTheExit) {
  start();
  run_and_request_exit();
  // The manual clock is never advanced in this test, so the join returns only if the service ended
  // by itself on the stop line.
  loop_.join();
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(stdin_lines(), std::vector<std::string>{std::string(sidecar::kShutdownLine)});
  EXPECT_TRUE(process_gone()) << "reaped before the final exit, without the deadline";
  EXPECT_EQ(quitting_events(), 1u);
}

TEST_F(AgentServiceShutdown, AServiceThatIgnoresTheLineIsKilledWhenTheDeadlineRunsOut) {
  ::setenv("DEV_SIDECAR_MODE", "ignore-shutdown", 1);
  // The mode is set after SetUp cleared it and before the service is launched, because the service
  // has to know it from its start.
  start();
  run_and_request_exit();
  clock_.wait_for_waiters(1);  // the shutdown waits on its deadline
  // Seeing the line in the service's log proves that it was received and ignored; otherwise the
  // kill could hit a service that had not read it yet.
  ASSERT_TRUE(test_support::eventually([&] { return stdin_lines().size() == 1; }));

  clock_.advance(kShutdownDeadline - std::chrono::seconds(1));
  EXPECT_EQ(clock_.waiters(), 1u) << "still waiting a second before the deadline";
  EXPECT_FALSE(process_gone());

  clock_.advance(std::chrono::seconds(1));
  loop_.join();
  EXPECT_EQ(status_, 0) << "a killed agent service does not make the shutdown unclean";
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(); }));
  EXPECT_EQ(stdin_lines().size(), 1u);
}

}  // namespace
}  // namespace caldermoss::app_exit

namespace caldermoss::app_exit {
namespace {

// What the process does past its deadline, recorded in place of its end.
struct Ending {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  // Returns a copy made under the lock, so a test can compare it while the watch's thread may
  // still be adding steps.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// The watch ends the process once the deadline passes and not before, the last steps first; a
// wind-down that ended in time disarms it for good; a runtime that could not stop ends the
// process at once.
TEST(FinalExit, EndsTheProcessWithItsStatusOnlyPastTheDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool disarm_first;
    bool now;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"past the deadline", false, false, {"last", "end 1"}},
      {"disarmed in time", true, false, {}},
      {"ended at once", false, true, {"last", "end 1"}},
  };
  for (const auto& c : cases) {
    async_runtime::ManualClock clock;
    Ending ending;
    {
      // This constructor arms the watch at once with its deadline and status. The callbacks
      // replace the real end of the process, and they refer to ending, which is declared first and
      // so outlives the watch.
      FinalExit watch(
          async_runtime::Deadline::after(clock, 120s), 1, [&] { ending.add("last"); },
          [&](int status) { ending.add("end " + std::to_string(status)); });
      clock.wait_for_waiters(1);
      clock.advance(119s);
      EXPECT_TRUE(ending.seen().empty()) << c.name;
      if (c.disarm_first) {
        EXPECT_TRUE(watch.disarm()) << c.name;
      }
      if (c.now) {
        // Ends without waiting for the clock, which stands at 119 of 120 seconds. The disarm after
        // it returns false because the end has already been carried out.
        watch.now();
        EXPECT_FALSE(watch.disarm()) << c.name;
      } else {
        // Reaches the full 120 seconds. A disarmed watch gets the same advance, so its empty list
        // shows that the deadline passed without effect.
        clock.advance(1s);
        if (!c.disarm_first) {
          ASSERT_TRUE(test_support::eventually([&] { return ending.seen().size() == 2; }))
              << c.name;
        }
      }
    }
    // Compared after the watch is destroyed, which also catches a step added late, such as a
    // second end.
    EXPECT_EQ(ending.seen(), c.steps) << c.name;
  }
}

// The watch's thread is made with it, so a quit at the user's process limit still ends by its
// bound; made at the limit, the watch says so, and the start ends on that.
TEST(FinalExit, ItsThreadExistsBeforeItIsArmed) {
  using namespace std::chrono_literals;
  const auto report = test_support::as_a_user_at_its_process_limit(
      [](const std::function<void()>& reach_the_limit) -> std::string {
        std::atomic<int> ended{-1};
        // Without a deadline the watch is made unarmed, but its thread is started already;
        // no_thread() holds the error if that failed.
        FinalExit watch([] {}, [&](int status) { ended = status; });
        if (watch.no_thread())
          return "no thread before the limit: " + watch.no_thread().message();
        reach_the_limit();
        // Settled before arming, so that the end cannot come with another status; 3 also differs
        // from the initial -1 that means not ended.
        watch.settle(3);
        watch.arm(async_runtime::Deadline::after(async_runtime::steady_clock(), 10ms));
        if (!test_support::eventually([&] { return ended == 3; }, 30s))
          return "the armed watch never ended the process";
        // Thread creation at the process limit fails with EAGAIN, which is this error condition.
        // The constructor reports it through no_thread() instead of throwing.
        const FinalExit late([] {}, [](int) {});
        if (late.no_thread() != std::errc::resource_unavailable_try_again)
          return "a watch made at the limit says: " + late.no_thread().message();
        return "";
      });
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failed, "");
}

// What is left after the run loop has the shutdown's own deadline, but never less than a short
// grace; an exit that never went through the shutdown gets the full deadline.
TEST(FinalExit, TheDeadlineIsTheShutdownsOwnWithAFloor) {
  using namespace std::chrono_literals;
  async_runtime::ManualClock clock;
  auto context = generated_context::create_context();
  ASSERT_TRUE(context.has_value());
  platform::Builder builder;
  auto coordinator = std::make_shared<ApplicationExitCoordinator>(
      ShutdownTimings{.clock = &clock, .deadline = 120s});
  builder.manage(coordinator);
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app.has_value());
  const auto now = clock.now();
  // The clock stands still, so the results can be compared exactly. With no noted deadline it is
  // 120 s from now, a noted one at 100 s is taken as it is, and one 5 s in the past is raised to
  // the grace.
  EXPECT_EQ(final_deadline(*app).when(), now + 120s);
  coordinator->note_deadline(now + 100s);
  EXPECT_EQ(final_deadline(*app).when(), now + 100s);
  coordinator->note_deadline(now - 5s);
  EXPECT_EQ(final_deadline(*app).when(), now + kFinalGrace);
}

// An armed watch only ever moves earlier, and ends as it was last settled.
TEST(FinalExit, AReArmedWatchKeepsTheEarlierDeadlineAndTheLastSettlement) {
  using namespace std::chrono_literals;
  async_runtime::ManualClock clock;
  Ending ending;
  const auto start = clock.now();
  FinalExit watch([&] { ending.add("last"); },
                  [&](int status) { ending.add("end " + std::to_string(status)); });
  EXPECT_FALSE(watch.deadline());
  watch.arm(async_runtime::Deadline::after(clock, 150s));
  // Arming for 200 s leaves the 150 s in force, while the later call for 30 s replaces it. The
  // status 4 settled in between is kept by that last call.
  watch.arm(async_runtime::Deadline::after(clock, 200s));
  EXPECT_EQ(watch.deadline()->when(), start + 150s);
  watch.settle(4);
  watch.arm(async_runtime::Deadline::after(clock, 30s));
  EXPECT_EQ(watch.deadline()->when(), start + 30s);
  clock.wait_for_waiters(1);
  clock.advance(29s);
  EXPECT_TRUE(ending.seen().empty());
  clock.advance(1s);
  ASSERT_TRUE(test_support::eventually([&] { return ending.seen().size() == 2; }));
  EXPECT_EQ(ending.seen(), (std::vector<std::string>{"last", "end 4"}));
}

// The first request arms the bound: the deadline, then the limits of the steps run after it, then
// the grace. Until the shutdown knows better it ends as one whose steps did not all end well; the
// update exit ends with 0 and its line, and a finished shutdown with the status it chose.
TEST(FinalExit, TheFinalBoundEndsAsTheShutdownWouldHaveWithoutItsLastSteps) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<int> requested;
    // What the shutdown does after the bound is armed; empty when it gets no further, which leaves
    // the status derived from the request.
    std::function<void(ApplicationExitCoordinator&)> then;
    std::string status;
    std::string line;
  };
  const std::string unfinished(kRuntimeCleanupUnfinishedText);
  const Case cases[] = {
      {"no status", std::nullopt, {}, "end 1", ""},
      {"status 0", 0, {}, "end 1", ""},
      {"status 3", 3, {}, "end 3", ""},
      {"update exit", std::nullopt,
       [&](ApplicationExitCoordinator& c) { c.settle_final(0, unfinished); }, "end 0",
       unfinished + "\n"},
      {"finished", std::nullopt, [](ApplicationExitCoordinator& c) { c.mark_finished(2); }, "end 2",
       ""},
  };
  for (const auto& c : cases) {
    async_runtime::ManualClock clock;
    ApplicationExitCoordinator coordinator(
        ShutdownTimings{.clock = &clock, .deadline = 10s, .revocation_limit = 15s});
    Ending ending;
    std::string line;
    // The last callback runs before the end callback, so the captured text is stored by the time
    // the end is seen. The lock inside Ending then makes it visible to the test's thread.
    coordinator.hand_final_exit(std::make_shared<FinalExit>(
        [&] { line = ::testing::internal::GetCapturedStderr(); },
        [&](int status) { ending.add("end " + std::to_string(status)); }));
    ::testing::internal::CaptureStderr();
    const auto start = clock.now();
    coordinator.arm_final_bound(c.requested);
    // The parts are the 10 s deadline, two step limits of 15 s and a grace of 5 s, 45 s in all,
    // which the advances of 44 s and 1 s below meet exactly.
    EXPECT_EQ(coordinator.final_exit()->deadline()->when(), start + 10s + 15s + 15s + 5s) << c.name;
    if (c.then)
      c.then(coordinator);
    clock.wait_for_waiters(1);
    clock.advance(44s);
    EXPECT_TRUE(ending.seen().empty()) << c.name;
    clock.advance(1s);
    ASSERT_TRUE(test_support::eventually([&] { return ending.seen().size() == 1; })) << c.name;
    EXPECT_EQ(ending.seen().front(), c.status) << c.name;
    EXPECT_EQ(line, c.line) << c.name;
  }
}

// A request the run loop has not read yet (a signal during start-up) arms the bound at once,
// to end with 1; the loop's own reading of it later keeps that earlier bound. A request that
// armed it first keeps its status and its bound.
TEST(FinalExit, ARequestBeforeTheLoopArmsTheBoundThenAndKeepsAnEarlierOne) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool before_the_loop;
    // The outer optional says whether the loop reads a request at all, the inner one whether that
    // request names a status. An empty inner value is therefore still a request.
    std::optional<std::optional<int>> loop_request;  // read by the loop at 20 s, if at all
    std::string status;
    std::chrono::seconds ends_at;
  };
  // The bound takes 45 s from the moment it is first armed. The signal arms it at 0 s, so it ends
  // at 45 s; the loop's request arms it at 20 s, so it ends at 65 s.
  const Case cases[] = {
      {"a signal alone", true, std::nullopt, "end 1", 45s},
      {"a signal, then the loop reads it", true, std::optional<int>{}, "end 1", 45s},
      {"the loop's request with status 3 first", false, std::optional<int>{3}, "end 3", 65s},
  };
  for (const auto& c : cases) {
    async_runtime::ManualClock clock;
    const ShutdownTimings timings{.clock = &clock, .deadline = 10s, .revocation_limit = 15s};
    ApplicationExitCoordinator coordinator(timings);
    Ending ending;
    coordinator.hand_final_exit(std::make_shared<FinalExit>(
        [] {}, [&](int status) { ending.add("end " + std::to_string(status)); }));
    const auto start = clock.now();
    if (c.before_the_loop)
      arm_final_bound_before_the_loop(*coordinator.final_exit(), timings);
    clock.advance(20s);
    if (c.loop_request)
      coordinator.arm_final_bound(*c.loop_request);
    // A signal after the loop's request changes nothing either.
    arm_final_bound_before_the_loop(*coordinator.final_exit(), timings);
    EXPECT_EQ(coordinator.final_exit()->deadline()->when(), start + c.ends_at) << c.name;
    clock.wait_for_waiters(1);
    // 20 s have already passed, so this stops one second short of the end: 24 s more for a bound
    // at 45 s, and 44 s more for one at 65 s.
    clock.advance(c.ends_at - 20s - 1s);
    EXPECT_TRUE(ending.seen().empty()) << c.name;
    clock.advance(1s);
    ASSERT_TRUE(test_support::eventually([&] { return ending.seen().size() == 1; })) << c.name;
    EXPECT_EQ(ending.seen().front(), c.status) << c.name;
  }
}

}  // namespace
}  // namespace caldermoss::app_exit
