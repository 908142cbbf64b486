// Restart preparation as the main window drives it: the commands, the workflow tasks between them,
// the native owners and the agent service's update shutdown, in one application with the
// development agent service and an injected clock.

#include "updates/restart/preparation_workflow/preparation_workflow.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "async_runtime/runtime.hpp"
#include "generated_context/context.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "imports/process/jobs/process_jobs.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "media/analysis/service/service.hpp"
#include "media/generation/coordinator/coordinator.hpp"
#include "media/images/coordinator/coordinator.hpp"
#include "media/playback/grants/grants.hpp"
#include "runtime/manager/manager.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/installation/apply/update_install.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/native_owners/native_owners.hpp"
#include "updates/restart/commands/restart_commands.hpp"
#include "vault/handle/handle.hpp"
// The stored transaction and the staged runtime pair of the hand-off.
#include "owned_files/owned_files.hpp"
#include "release_fixture.hpp"
#include "transaction_fixture.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/transaction/store/transaction_store.hpp"
// Docker preview jobs.
#include "previews/docker/registry/docker_registry.hpp"
#include "previews/docker/worker/docker_worker.hpp"
#include "previews/start_ownership/start_ownership.hpp"

namespace caldermoss::updates::preparation_workflow {
namespace {

using namespace std::chrono_literals;
namespace fixture = update_fixture;
using restart_preparation::PreparationOptions;

// Seconds since the epoch. The staged release is valid from here for 86,400 seconds, and unix_now
// starts 100 seconds into that span.
constexpr std::uint64_t kIssued = 1'750'000'000;
const std::string kOperation(64, 'e');
// The preparation draws this token, so scripted replies of the agent service can name it.
const std::string kToken(64, 'a');
constexpr std::string_view kNotCurrent =
    "Restart preparation is no longer current. Try restarting again.";

// Holds a whole application around a real agent service process. Three times are in play: the
// manual clock drives preparation deadlines and the exit window, unix_now decides whether a
// release is still valid, and the steady clock bounds waits for real processes. Commands go in
// through call and answer at once; the workflow then continues on its own and reports through page
// events, which the fixture collects in statuses and snapshots. The agent service's log shows what
// reached it.
class Preparation : public ::testing::Test {
 protected:
  // Prepares the environment and nothing more. Each test calls start itself, because the agent
  // service's mode and the state of the vault differ between tests. The variables have to be in
  // place before that, since a child process gets its environment when it is launched.
  void SetUp() override {
    ::setenv("DEV_SIDECAR_LOG", (dir.path() / "agent.log").c_str(), 1);
    // Read at launch; a test writes it when it scripts the agent service's answers.
    ::setenv("DEV_SIDECAR_ROUTES", routes_file().c_str(), 1);
    // The application's data directory, and the update hosts the stored transactions name.
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    const auto origins = dir.path() / "update-config.json";
    test_support::write_file(
        origins, nlohmann::json{{"stagingBase", transaction_fixture::kOrigins.staging},
                                {"productionBase", transaction_fixture::kOrigins.production}}
                     .dump());
    ::setenv("CALDERMOSS_TEST_UPDATE_CONFIG", origins.c_str(), 1);
  }
  void TearDown() override {
    // The supervisor is null when a test ended before creating it. The wait uses the steady clock
    // because nobody advances the manual one at this point, so a deadline on it would never
    // arrive.
    if (supervisor) {
      supervisor->request_shutdown();
      supervisor->wait_for_run_loop_end(
          async_runtime::Deadline::after(async_runtime::steady_clock(), 30s));
    }
    // Comes after the supervisor's run loop has ended, as the supervisor was given this runtime to
    // work with.
    runtime->shutdown();
    ::unsetenv("DEV_SIDECAR_MODE");
    ::unsetenv("DEV_SIDECAR_ROUTES");
    ::unsetenv("CALDERMOSS_TEST_UPDATE_CONFIG");
    ::unsetenv("XDG_DATA_HOME");
  }

  // The application with every native owner that exists, idle, and a healthy agent service in
  // `mode`.
  void start(const char* mode, bool vault_opens = true) {
    ::setenv("DEV_SIDECAR_MODE", mode, 1);
    sidecar::SupervisorConfig config;
    config.runtime = runtime;
    config.app_data_dir = dir.path() / "data";
    config.locations.executable_dir = std::filesystem::path(CALDERMOSS_BIN_DIR);
    config.locations.resource_dir.reset();
    config.locations.source_dir = dir.path() / "no-source";
    config.clock = &clock;
    // The supervisor is on the manual clock too. With a window this long, the minutes a test
    // advances to reach a preparation deadline cannot use up the startup time.
    config.timings.startup_window = std::chrono::hours(1000);
    supervisor = *sidecar::SidecarSupervisor::create(std::move(config));

    runtime::manager::ManagerConfig setup_config;
    setup_config.runtime = runtime;
    setup = runtime::manager::RuntimeSetupManager::create(std::move(setup_config));
    // Puts the runtime setup into its ready state by hand, so no setup has to run for the agent
    // service to start.
    setup->transition(runtime::contracts::RuntimeSetupStatusKind::ready, 1.0, "1.0.0",
                      std::nullopt);

    PreparationOptions options;
    options.clock = &clock;
    options.wall_now = [] { return std::chrono::seconds(kIssued); };
    // Each byte 0xaa prints as two letters a, so 32 of them give the 64 characters of kToken.
    // Every token drawn in this fixture is therefore the same, and two attempts in one test cannot
    // be told apart by their tokens.
    options.random = [](std::span<std::byte> out) {
      std::fill(out.begin(), out.end(), std::byte{0xaa});
      return true;
    };
    preparation = std::make_shared<restart_preparation::UpdatePreparation>(options);
    update_manager::ManagerOptions manager_options;
    manager_options.current_version = "1.3.9";
    // Reads unix_now on each call, so a test can move a release past its end while the manager is
    // running. It is atomic because workflow tasks may read it while the test thread writes it.
    manager_options.now = [this]() -> std::expected<std::uint64_t, error::UpdateError> {
      return unix_now.load();
    };
    manager = update_manager::AppUpdateManager::create(std::move(manager_options));
    selections = std::make_shared<imports::source_registry::SourceSelections>();
    // Both variants are managed by the application. With vault_opens false the vault is present
    // but carries a storage error, which is a different case from an owner that was never
    // registered.
    vault = std::make_shared<secret_vault_handle::SecretVault>(
        vault_opens
            ? secret_vault_handle::SecretVault::open(dir.path() / "vault")
            : secret_vault_handle::SecretVault::unavailable(secret_vault::VaultError::storage_io));

    platform::Builder builder;
    builder.manage(runtime);
    builder.manage(supervisor);
    builder.manage(setup);
    builder.manage(preparation);
    builder.manage(std::make_shared<native_owners::StandInGates>());
    builder.manage(manager);
    builder.manage(selections);
    builder.manage(std::make_shared<imports::source_copy_manager::NativeCopyImports>(
        selections, dir.path() / "copies"));
    // Imported-command jobs whose workers never finish: a requested job stays registered.
    {
      imports::process_jobs::JobsOptions jobs_options;
      jobs_options.selections = selections;
      jobs_options.runtime = runtime;
      jobs_options.worker = [](const imports::process_jobs::JobRequest&) {};
      process_jobs =
          imports::process_jobs::NativeImportProcessJobs::create(std::move(jobs_options));
      builder.manage(process_jobs);
    }
    // Docker preview jobs: a worker whose saved jobs are settled once their directory is gone.
    {
      previews::docker_worker::WorkerOptions docker_options;
      docker_options.runtime = runtime;
      docker_options.supervisor = supervisor;
      std::filesystem::create_directories(dir.path() / "docker-data");
      // The test that saves a docker job derives its root from the same canonical path. Without
      // that, a temporary directory reached through a symlink would have two spellings.
      docker_options.app_data = std::filesystem::canonical(dir.path() / "docker-data");
      docker_options.steps.settled = [](const std::filesystem::path&) {
        return std::expected<bool, source_fault::SourceFault>(true);
      };
      docker_jobs = *previews::docker_worker::NativeDockerJobs::create(std::move(docker_options));
      builder.manage(docker_jobs);
    }
    // Preview starts in flight, behind a gate of their own.
    preview_starts = previews::start_ownership::PreviewStartOwnership::create(
        admission::NativeAdmission::create());
    builder.manage(preview_starts);
    builder.manage(artifact_analysis::service::ArtifactAnalysisCoordinator::create_default());
    builder.manage(image_generation::coordinator::ImageGenerationCoordinator::create_default());
    builder.manage(std::make_shared<media_generation::coordinator::MediaGenerationCoordinator>(
        std::make_shared<const media_generation::runner::MediaRunner>(
            media_generation::runner::FlowTable{})));
    builder.manage(grants);
    builder.manage(vault);
    // Environment imports.
    environment = imports::environment_native::NativeImportEnvironment::create(*vault);
    (void)environment->recover_staged();
    builder.manage(environment);
    // Replaces the real restart by a counter, so a test can see that a restart was asked for while
    // its own process goes on.
    auto restart = std::make_shared<update_install::AppRestart>();
    restart->restart = [this](const platform::App&) { ++restarts; };
    builder.manage(restart);
    auto built = builder.build(*generated_context::create_context());
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
    auto main = app->get_webview_window("main");
    ASSERT_TRUE(main);
    // Events may arrive on a thread other than the test's, so both lists are filled under the
    // mutex, and the notification wakes statuses_after. Other page events are dropped, which keeps
    // the list to preparation statuses alone.
    main->add_page_listener([this](std::string_view event, const nlohmann::ordered_json& payload) {
      if (event != kPreparationChangedEvent)
        return;
      std::lock_guard lock(mutex);
      statuses.push_back(payload["status"].get<std::string>());
      snapshots.push_back(payload);
      changed.notify_all();
    });
    // The application keeps its data directory, where the ready update's transaction is read.
    const auto data = app->path().app_data_dir();
    ASSERT_TRUE(data);
    std::filesystem::create_directories(*data);
    // Sets the permissions outright and does not add to them, so access that the umask left to the
    // group or to others is taken away.
    std::filesystem::permissions(*data, std::filesystem::perms::owner_all);
    platform::WindowConfig settings;
    // A second window from which a test can send commands that belong to the main window.
    settings.label = "settings";
    ASSERT_TRUE(app->create_webview_window(settings));
    ASSERT_TRUE(supervisor->start());
    // Tests rely on a healthy first connection after start; the generation 1 they pass and expect
    // is that connection's.
    ASSERT_TRUE(test_support::eventually(
        [&] { return supervisor->get_sidecar_health()["status"] == "healthy"; }));
  }

  // A ready update of kOperation whose release is valid until kIssued + 1 day.
  void stage_ready_update(std::uint64_t reserved_install_bytes = 0) {
    // The catalog file is signed and verified with the fixture's trust configuration, so the
    // release placed in the manager went through the real authenticity check. Nothing is
    // downloaded from the hosts named here.
    catalog_trust::BuiltIn hosts;
    hosts.staging_base = "https://127.0.0.1:9";
    hosts.production_base = "https://127.0.0.1:9";
    auto trust =
        catalog_trust::from_text(fixture::trust_configuration().dump(), hosts, true).value();
    const json::Value record =
        fixture::release_record(hosts.production_base, true, kIssued, kIssued + 86400);
    const std::string file = fixture::catalog_file(record);
    auto release = catalog::verify_catalog_authenticity(
        file, fixture::catalog_reference(hosts.production_base, file), trust,
        catalog::AppTarget::linux_x86_64);
    ASSERT_TRUE(release);
    // Fills in just what the inspection of a ready update needs in these tests. The reserved byte
    // count is what a test raises to make the disk check fail.
    transaction_recovery::ReadyUpdate ready{.record = {},
                                            .summary = {},
                                            .app = nullptr,
                                            .reserved_install_bytes = reserved_install_bytes,
                                            .update = {},
                                            .release = *release};
    ready.record.id = kOperation;
    // The lock is held to the end of the method, so a reader sees the release, the phase and the
    // operation id change together. The failure code is cleared because a test may stage an update
    // again after an earlier one has failed.
    auto state = manager->lock();
    (*state)->ready = std::move(ready);
    (*state)->snapshot.phase = update_state::UpdatePhase::ready;
    (*state)->snapshot.operation_id = kOperation;
    (*state)->snapshot.failure_code.reset();
  }

  // Runs a command binding in the calling thread and returns its reply directly, so the resolver
  // has nothing to do. The window label is part of the message, and the commands decide by it
  // whether to answer.
  command_binding::Reply call(std::string_view command, nlohmann::ordered_json args,
                              const char* window = "main") {
    platform::InvokeMessage message;
    message.window_label = window;
    message.command = std::string(command);
    message.payload = platform::Payload::json(args);
    command_binding::Call invoked(
        *app, platform::Invoke{std::move(message),
                               platform::Resolver(std::string(command), [](bool, const auto&) {}),
                               {}});
    // Looks through the restart commands and the installation commands by name. An unknown name
    // gives its own error text, so a mistyped command cannot pass for a refusal whose exact error
    // is compared.
    for (auto bound : {restart_commands::bindings(), update_install::bindings()})
      for (const auto& binding : bound)
        if (binding.name.value == command)
          return command_binding::run_now(binding, invoked);
    return std::unexpected(json::Value("unbound"));
  }
  command_binding::Reply with_token(std::string_view command, const std::string& token) {
    return call(command, {{"input", {{"token", token}}}});
  }

  // Waits (at most 30 s of real time) for the status events to reach `count`.
  std::vector<std::string> statuses_after(std::size_t count) {
    std::unique_lock lock(mutex);
    // A timeout is not reported: the list is returned as it stands, and the caller finds out by
    // comparing its size or content. It may also be longer than count. With a count of 0 the
    // condition holds at once, which makes the call a plain copy of the list so far.
    changed.wait_for(lock, 30s, [&] { return statuses.size() >= count; });
    return statuses;
  }
  nlohmann::ordered_json last_snapshot() {
    std::lock_guard lock(mutex);
    return snapshots.empty() ? nlohmann::ordered_json() : snapshots.back();
  }
  std::filesystem::path routes_file() const { return dir.path() / "routes.json"; }
  // Replaced at once, so the agent service never reads half of it.
  void script(const nlohmann::json& routes) const {
    const auto staged = dir.path() / "routes.json.new";
    test_support::write_file(staged, routes.dump());
    std::filesystem::rename(staged, routes_file());
  }
  std::vector<std::string> frames() const {
    // Collects what the agent service read on its standard input since it started. An empty result
    // means it has logged no frame.
    std::vector<std::string> out;
    for (const auto& e : test_support::read_json_lines(dir.path() / "agent.log"))
      if (e.contains("stdin"))
        out.push_back(e["stdin"].get<std::string>());
    return out;
  }

  void install_after_expiry();

  // Begins, waits until inspected, confirms: the statuses so far.
  void prepare_and_confirm() {
    // An ASSERT in here leaves this method and not the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. Without that a test would go on with a preparation that was never
    // confirmed.
    stage_ready_update();
    auto begun = call("begin_app_update_preparation", {{"input", {{"operationId", kOperation}}}});
    ASSERT_TRUE(begun) << begun.error().dump();
    ASSERT_EQ(statuses_after(2), (std::vector<std::string>{"checking", "prepared_for_shutdown"}));
    auto confirmed = with_token("confirm_app_update_preparation", kToken);
    ASSERT_TRUE(confirmed) << confirmed.error().dump();
    // The reply already carries the committed state. What follows, prepared or restart_required,
    // depends on the agent service's answer and arrives as an event.
    EXPECT_EQ((*confirmed)["status"], "preparing");
  }

  test_support::TempDir dir;
  // The supervisor and the preparation keep a pointer to this clock, so it is declared above them
  // and destroyed after them. The same holds for dir, where their files live.
  async_runtime::ManualClock clock;
  std::atomic<std::uint64_t> unix_now{kIssued + 100};
  std::atomic<int> restarts{0};
  std::shared_ptr<async_runtime::Runtime> runtime = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;
  std::shared_ptr<runtime::manager::RuntimeSetupManager> setup;
  std::shared_ptr<restart_preparation::UpdatePreparation> preparation;
  std::shared_ptr<update_manager::AppUpdateManager> manager;
  std::shared_ptr<imports::source_registry::SourceSelections> selections;
  std::shared_ptr<imports::process_jobs::NativeImportProcessJobs> process_jobs;
  // Docker preview jobs.
  std::shared_ptr<previews::docker_worker::NativeDockerJobs> docker_jobs;
  std::shared_ptr<previews::start_ownership::PreviewStartOwnership> preview_starts;
  std::shared_ptr<media_playback::PlaybackGrants> grants =
      std::make_shared<media_playback::PlaybackGrants>();
  std::shared_ptr<secret_vault_handle::SecretVault> vault;
  std::shared_ptr<imports::environment_native::NativeImportEnvironment> environment;
  std::optional<platform::App> app;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> statuses;
  std::vector<nlohmann::ordered_json> snapshots;
};

TEST_F(Preparation, AnAcknowledgedPreparationReachesPreparedAndTheAgentServiceGetsTheFrame) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  ASSERT_NO_FATAL_FAILURE(prepare_and_confirm());
  EXPECT_EQ(statuses_after(4), (std::vector<std::string>{"checking", "prepared_for_shutdown",
                                                         "preparing", "prepared"}));
  // The revision grows by one with each status: checking 1, prepared_for_shutdown 2, preparing 3,
  // prepared 4.
  EXPECT_EQ(last_snapshot().dump(), R"({"schemaVersion":1,"stateRevision":4,"status":"prepared",)"
                                    R"("token":")" +
                                        kToken + R"(","blocker":null})");
  // Exactly one frame is expected. It names the token, the connection's generation and the
  // attempt, so an answer can be tied to this preparation.
  EXPECT_EQ(frames(), std::vector<std::string>{R"({"type":"app.update.shutdown","schemaVersion":1,)"
                                               R"("nonce":")" +
                                               kToken + R"(","generation":1,"attempt":1})"});
  // Every native gate is closed while the installation may start.
  auto gates = native_owners::gates(*app, false);
  // Passing false demands that all owners are available, so an owner that is missing gives an
  // error here and not a shorter list.
  ASSERT_TRUE(gates);
  EXPECT_EQ(gates->size(), 15u);
  for (const auto& gate : *gates)
    EXPECT_FALSE(gate->is_open());
  // The authority holds for this operation together with this token, and only once the preparation
  // has reached prepared; the test of a silent agent service shows it refused after the deadline.
  EXPECT_TRUE(update_install::checked_install_authority(*app, kOperation, kToken));
  // Imported-command jobs were shut down with the rest: their table takes no job again.
  EXPECT_EQ(process_jobs->jobs().insert("1d7c5e2a-4b3f-4c1d-9e8f-0a1b2c3d4e5f"), nullptr);
  // Environment imports: no command may begin, and the service is closed for the rest of this
  // process.
  EXPECT_EQ(environment->enter().error(), "Caldermoss is preparing to restart.");
  imports::environment_private::EnvironmentAuthority authority;
  authority.import_ref = "00000001-0000-4000-8000-000000000001";
  EXPECT_FALSE(environment->token(authority));
}

TEST_F(Preparation, AnAgentServiceThatNeverAcknowledgesEndsAtTheDeadlineAndKeepsServing) {
  ASSERT_NO_FATAL_FAILURE(start("update-silent"));
  ASSERT_NO_FATAL_FAILURE(prepare_and_confirm());
  // Time must not move before the frame has arrived, or the deadline could pass while the workflow
  // is still on its way to waiting for the acknowledgement.
  ASSERT_TRUE(test_support::eventually([&] { return frames().size() == 1; }));
  clock.advance(179s);
  EXPECT_EQ(statuses_after(3).size(), 3u);
  // Makes 180 seconds since begin, counting the 179 above. Confirming did not start a new window.
  clock.advance(1s);
  // The preparation was committed by the confirmation, so expiry leads to restart_required. An
  // unconfirmed one ends as blocked, with its gates open.
  ASSERT_EQ(statuses_after(4).back(), "restart_required");
  EXPECT_EQ(last_snapshot()["blocker"].dump(), R"({"code":"preparation_expired"})");
  // The application keeps its agent service.
  EXPECT_TRUE(test_support::eventually([&] { return supervisor->connection_is_current(1); }));
  EXPECT_EQ(supervisor->get_sidecar_health()["status"], "healthy");
  EXPECT_EQ(update_install::checked_install_authority(*app, kOperation, kToken).error(),
            error::UpdateError::preparation_invalid);
}

TEST_F(Preparation, AnUpdateThatIsNotReadyIsReleasedWithItsGatesOpenAgain) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  auto begun = call("begin_app_update_preparation", {{"input", {{"operationId", kOperation}}}});
  // No update was staged, yet the command succeeds: the inspection runs after the reply, and its
  // refusal arrives as the second status.
  ASSERT_TRUE(begun);
  EXPECT_EQ((*begun)["status"], "checking");
  EXPECT_EQ((*begun)["token"], kToken);
  ASSERT_EQ(statuses_after(2), (std::vector<std::string>{"checking", "blocked"}));
  // The token is null because the attempt has been released, which is also why the old token can
  // no longer confirm anything.
  EXPECT_EQ(last_snapshot().dump(),
            R"({"schemaVersion":1,"stateRevision":2,"status":"blocked","token":null,)"
            R"("blocker":{"code":"owner_unavailable"}})");
  auto gates = native_owners::gates(*app, true);
  ASSERT_TRUE(gates);
  for (const auto& gate : *gates)
    EXPECT_TRUE(gate->is_open());
  EXPECT_TRUE(frames().empty());
  // A new preparation may begin; a confirmation of the released one is refused.
  EXPECT_EQ(with_token("confirm_app_update_preparation", kToken).error(), json::Value(kNotCurrent));
}

TEST_F(Preparation, AnUnconfirmedPreparationExpiresAtItsDeadlineAndOpensItsGates) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  stage_ready_update();
  ASSERT_TRUE(call("begin_app_update_preparation", {{"input", {{"operationId", kOperation}}}}));
  ASSERT_EQ(statuses_after(2), (std::vector<std::string>{"checking", "prepared_for_shutdown"}));
  clock.advance(179s);
  // A check that nothing happens, so it spends its full 100 ms of real time. One second is still
  // left on the manual clock at this point.
  EXPECT_FALSE(test_support::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return statuses.size() > 2;
      },
      100ms));
  clock.advance(1s);
  ASSERT_EQ(statuses_after(3).size(), 3u);
  // Blocked and not restart_required, because nothing was committed yet. This is the third status,
  // hence revision 3.
  EXPECT_EQ(last_snapshot().dump(),
            R"({"schemaVersion":1,"stateRevision":3,"status":"blocked","token":null,)"
            R"("blocker":{"code":"preparation_expired"}})");
  auto gates = native_owners::gates(*app, true);
  ASSERT_TRUE(gates);
  for (const auto& gate : *gates)
    EXPECT_TRUE(gate->is_open());
  EXPECT_EQ(with_token("confirm_app_update_preparation", kToken).error(), json::Value(kNotCurrent));
  // The agent service hears of an update only after the confirmation, so an expired wait for the
  // user leaves it undisturbed.
  EXPECT_TRUE(frames().empty());
}

TEST_F(Preparation, AnUpdateThatCanNoLongerInstallIsReleasedWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  struct Case {
    const char* what;
    std::uint64_t reserved;
    std::uint64_t now;
    const char* blocker;
    // An expired release is retired by the fenced inspection; a full disk keeps it ready.
    update_state::UpdatePhase phase;
    std::optional<error::UpdateError> failure;
  };
  // The first time is exactly kIssued plus one day, so the end of a release's validity no longer
  // belongs to it. The second case asks for 2 to the power of 62 bytes, about 4.6 million
  // terabytes, while the release itself is still valid.
  const Case cases[] = {
      {"expired", 0, kIssued + 86400, R"({"code":"update_expired"})",
       update_state::UpdatePhase::failed, error::UpdateError::expired},
      {"more than any disk holds", std::uint64_t{1} << 62, kIssued + 100,
       R"({"code":"update_disk_insufficient"})", update_state::UpdatePhase::ready, std::nullopt},
  };
  for (const auto& c : cases) {
    // Staged anew for each case, because the expired one leaves the manager without a ready
    // update.
    stage_ready_update(c.reserved);
    unix_now = c.now;
    // The list keeps growing over the cases. The first starts at 0 and waits for 2 entries, the
    // second starts at 2 and waits for 4; a fixed count would be met by the entries of the case
    // before.
    const auto seen = statuses_after(0).size();
    ASSERT_TRUE(call("begin_app_update_preparation", {{"input", {{"operationId", kOperation}}}}))
        << c.what;
    ASSERT_EQ(statuses_after(seen + 2).size(), seen + 2) << c.what;
    EXPECT_EQ(statuses_after(seen + 2).back(), "blocked") << c.what;
    EXPECT_EQ(last_snapshot()["blocker"].dump(), c.blocker) << c.what;
    const auto update = manager->snapshot();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->phase, c.phase) << c.what;
    EXPECT_EQ(update->failure_code, c.failure) << c.what;
    // A retired release loses its operation id along with its ready phase, while the update
    // refused for lack of space keeps both and can be tried again.
    EXPECT_EQ(update->operation_id.has_value(), !c.failure) << c.what;
  }
}

TEST_F(Preparation, CommandsAnswerOnlyTheMainWindowAndInstallRefusesAlike) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  stage_ready_update();
  const nlohmann::ordered_json begin = {{"input", {{"operationId", kOperation}}}};
  EXPECT_EQ(call("begin_app_update_preparation", begin, "settings").error(),
            json::Value("Restart preparation is available in the main workspace."));
  EXPECT_EQ(
      call("get_app_update_preparation", nlohmann::ordered_json::object(), "settings").error(),
      json::Value("Restart preparation is available in the main workspace."));
  // Revision 0 shows that the refusal came before the preparation was touched at all.
  EXPECT_EQ(preparation->snapshot()->state_revision, 0u);

  // Every refusal in the table gives this same value, so the caller learns that nothing was
  // started but not which condition failed.
  const auto not_started = json::Value::parse(R"({"install":"not_started"})");
  struct Case {
    const char* what;
    std::string operation;
    std::string token;
    const char* window;
  };
  const Case refused[] = {
      {"63-character token", kOperation, std::string(63, 'a'), "main"},
      {"upper-case operation", std::string(64, 'E'), kToken, "main"},
      {"not prepared", kOperation, kToken, "main"},
      {"another window", kOperation, kToken, "settings"},
  };
  for (const auto& c : refused) {
    auto reply =
        call("install_app_update",
             {{"input", {{"operationId", c.operation}, {"preparationToken", c.token}}}}, c.window);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), not_started) << c.what;
  }
  // The refused installations must leave the ready update as it was.
  EXPECT_EQ(manager->snapshot()->phase, update_state::UpdatePhase::ready);
}

TEST_F(Preparation, TheExitsAgentServiceAnswersCountOnlyWhenTheyAreExact) {
  ASSERT_NO_FATAL_FAILURE(start("update-silent"));
  // The ticket carries kToken, generation 1 and attempt 1, the values the scripted replies below
  // have to repeat to be accepted.
  auto ticket = preparation->reserve_exit_probe(1, 60s, false);
  ASSERT_TRUE(ticket);
  const auto quiescence = [&](nlohmann::json body) {
    nlohmann::json reply = {
        {"schemaVersion", 1}, {"nonce", kToken}, {"generation", 1}, {"attempt", 1}};
    // update replaces members that are already there, so a case can override the attempt with 2
    // while the rest of the reply stays correct.
    reply.update(body);
    return reply;
  };
  struct Case {
    const char* what;
    nlohmann::json pause;
    nlohmann::json check;
    std::optional<std::string> blocker;
  };
  // A reply that breaks the expected form in any of these ways becomes
  // workspace_service_unavailable, so a doubtful answer never counts as quiescent. A blocker's own
  // code is passed on only if the agent service may use it: terminal_running is, while
  // update_changed belongs to the application and makes the reply invalid.
  const Case cases[] = {
      {"quiescent",
       {{"paused", true}},
       quiescence({{"status", "quiescent"}, {"blocker", nullptr}}),
       std::nullopt},
      {"paused as a string",
       {{"paused", "true"}},
       quiescence({{"status", "quiescent"}, {"blocker", nullptr}}),
       "workspace_service_unavailable"},
      {"quiescent with a blocker",
       {{"paused", true}},
       quiescence({{"status", "quiescent"}, {"blocker", {{"code", "task_running"}}}}),
       "workspace_service_unavailable"},
      {"blocked by a terminal",
       {{"paused", true}},
       quiescence({{"status", "blocked"}, {"blocker", {{"code", "terminal_running"}}}}),
       "terminal_running"},
      {"blocked with an application code",
       {{"paused", true}},
       quiescence({{"status", "blocked"}, {"blocker", {{"code", "update_changed"}}}}),
       "workspace_service_unavailable"},
      {"without a blocker member",
       {{"paused", true}},
       quiescence({{"status", "quiescent"}}),
       "workspace_service_unavailable"},
      {"another attempt",
       {{"paused", true}},
       quiescence({{"status", "quiescent"}, {"blocker", nullptr}, {"attempt", 2}}),
       "workspace_service_unavailable"},
  };
  for (const auto& c : cases) {
    // Both routes are scripted anew for each case, so no answer is left over from the one before.
    script(nlohmann::json::array(
        {test_support::scripted_route("POST", std::string(kPauseQueuePath), 200, c.pause),
         test_support::scripted_route("POST", std::string(kQuiescencePath), 200, c.check)}));
    const auto window = async_runtime::Deadline::after(async_runtime::steady_clock(), 10s);
    // The quiescence request is sent only if pausing gave no blocker. For the pause that answers
    // with the string "true", the result therefore comes from the first request alone.
    auto blocker = pause_task_queue(*supervisor, *ticket, window);
    if (!blocker)
      blocker = request_quiescence(*supervisor, *ticket, window);
    EXPECT_EQ(blocker ? std::optional(blocker->code) : std::nullopt, c.blocker) << c.what;
  }
}

TEST_F(Preparation, ABusyVaultOrTerminalBlocksTheExitWithItsCode) {
  ASSERT_NO_FATAL_FAILURE(start("update-silent"));
  EXPECT_EQ(native_owners::exit_blocker(*app), std::nullopt);
  {
    // The operation lives to the end of this block, and the vault counts as busy for just as long.
    // The check after the block shows that nothing stays behind.
    auto operation = vault->begin_native_operation();
    ASSERT_TRUE(operation);
    EXPECT_EQ(native_owners::exit_blocker(*app),
              restart_preparation::blocker("connection_running"));
  }
  EXPECT_EQ(native_owners::exit_blocker(*app), std::nullopt);
  // Environment imports: a command that began.
  {
    // The lease gives access to a counter of running commands. Lowering it by one at the end of
    // the block stands for the end of the command, and the next check expects no blocker again.
    auto lease = environment->enter();
    ASSERT_TRUE(lease);
    EXPECT_EQ(native_owners::exit_blocker(*app), restart_preparation::blocker("import_running"));
    (*lease)->fetch_sub(1);
  }
  EXPECT_EQ(native_owners::exit_blocker(*app), std::nullopt);

  // A terminal session runs in the agent service, which reports it.
  auto connection = supervisor->connection_with_generation();
  ASSERT_TRUE(connection);
  // Opens a real session over the agent service's loopback interface. exit_blocker looks at the
  // native owners, so the session has to be found through request_quiescence instead.
  auto started = sidecar::loopback_client::loopback_request(
      connection->first, sidecar::loopback_client::Method::post, "/terminal/sessions");
  ASSERT_TRUE(started);
  started->json_body(std::string(R"({"cols":80,"rows":24})"));
  auto reply = started->send();
  ASSERT_TRUE(reply && reply->status == 200);
  auto ticket = preparation->reserve_exit_probe(1, 60s, false);
  ASSERT_TRUE(ticket);
  auto blocker = request_quiescence(
      *supervisor, *ticket, async_runtime::Deadline::after(async_runtime::steady_clock(), 10s));
  EXPECT_EQ(blocker, restart_preparation::blocker("terminal_running"));
}

TEST_F(Preparation, AnImportedCommandJobBlocksTheExitUntilItIsReleased) {
  ASSERT_NO_FATAL_FAILURE(start("update-silent"));
  const std::string job = "1d7c5e2a-4b3f-4c1d-9e8f-0a1b2c3d4e5f";
  // The worker does nothing, so the job stays in the table until finish is called below, and the
  // blocker cannot vanish by itself between the two checks.
  process_jobs->requested(*app, job, 1);
  ASSERT_TRUE(process_jobs->jobs().get(job));
  EXPECT_EQ(native_owners::exit_blocker(*app), restart_preparation::blocker("import_running"));
  process_jobs->finish(job, process_jobs->jobs().get(job), true);
  EXPECT_EQ(native_owners::exit_blocker(*app), std::nullopt);
  // The jobs' gate is among the owners' gates: closed, it registers nothing.
  auto gates = native_owners::gates(*app, false);
  ASSERT_TRUE(gates);
  // Compares the handles themselves: the list must hold the very gate that the job table uses, not
  // just one more gate.
  EXPECT_NE(std::find(gates->begin(), gates->end(), process_jobs->jobs().admission()),
            gates->end());
}

// Docker preview jobs.
TEST_F(Preparation, ASavedDockerJobBlocksTheExitUntilItIsSettled) {
  ASSERT_NO_FATAL_FAILURE(start("update-silent"));
  EXPECT_EQ(native_owners::exit_blocker(*app), std::nullopt);
  namespace registry = previews::docker_registry;
  const auto root = registry::root_of(std::filesystem::canonical(dir.path() / "docker-data"));
  // Writes the job straight into the registry on disk, without telling the worker. That it blocks
  // the exit all the same shows that saved jobs count, and not only those the worker started
  // itself.
  auto job = registry::request(
      root, {"2e8d6f3b-5c4a-4d2e-8f9a-1b2c3d4e5f6a", "3f9e7a4c-6d5b-4e3f-9a0b-2c3d4e5f6a7b",
             "4a0f8b5d-7e6c-4f4a-8b1c-3d4e5f6a7b8c"});
  ASSERT_TRUE(job);
  EXPECT_EQ(native_owners::exit_blocker(*app), restart_preparation::blocker("preview_running"));
  // With the directory gone no saved job is left to settle, so the blocker goes away without a
  // call to the worker.
  std::filesystem::remove_all(*job);
  EXPECT_EQ(native_owners::exit_blocker(*app), std::nullopt);
  // The worker's own gate is the one closed before an update.
  auto gates = native_owners::gates(*app, false);
  ASSERT_TRUE(gates);
  EXPECT_NE(std::find(gates->begin(), gates->end(), docker_jobs->admission()), gates->end());
}

TEST_F(Preparation, APreviewStartInFlightBlocksTheExitAndItsGateIsClosed) {
  ASSERT_NO_FATAL_FAILURE(start("update-silent"));
  // Stands for a start that has been admitted and has not finished. The exit stays blocked until
  // release is called on it.
  auto pending = preview_starts->begin("p1", previews::start_ownership::StartScope::preview("web"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(native_owners::exit_blocker(*app), restart_preparation::blocker("preview_running"));
  pending->release();
  EXPECT_EQ(native_owners::exit_blocker(*app), std::nullopt);
  auto gates = native_owners::gates(*app, false);
  ASSERT_TRUE(gates);
  EXPECT_NE(std::find(gates->begin(), gates->end(), preview_starts->admission()), gates->end());
}

TEST_F(Preparation, AVaultThatDidNotOpenIsAnUnavailableOwner) {
  ASSERT_NO_FATAL_FAILURE(start("update-silent", false));
  // The second part names what the missing owner would have been asked about, so an unavailable
  // vault is told apart from one with a running connection, which gives connection_running alone.
  EXPECT_EQ(native_owners::exit_blocker(*app),
            (restart_preparation::Blocker{"owner_unavailable", "connection_running"}));
  // With false a missing owner is an error, so an update does not go ahead with part of its gates
  // closed.
  EXPECT_EQ(native_owners::gates(*app, false).error(), "A restart safety owner is unavailable.");
  // With true the missing owners are passed over, so the remaining gates can still be reached.
  // That makes 13, two fewer than the 15 counted with an open vault.
  EXPECT_EQ(native_owners::gates(*app, true)->size(), 13u);
}

TEST_F(Preparation, AnExitSettlesWithTheAgentServiceOnlyWhenItAcknowledges) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  // The exit's ticket is fenced once its gates are closed, so the agent service is asked.
  EXPECT_TRUE(settle_for_app_exit(*app, async_runtime::Deadline::after(clock, 120s), 1));
  // The same frame a confirmed update sends, here under the ticket that the exit reserved for
  // itself.
  EXPECT_EQ(frames(), std::vector<std::string>{R"({"type":"app.update.shutdown","schemaVersion":1,)"
                                               R"("nonce":")" +
                                               kToken + R"(","generation":1,"attempt":1})"});
  // Taken from the agent service's log, so these are the requests that really arrived. Each of the
  // two is made once and not repeated.
  const auto paths = test_support::application_request_paths(
      test_support::read_json_lines(dir.path() / "agent.log"));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string(kPauseQueuePath)), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string(kQuiescencePath)), 1);
  // No preparation begins once an exit took its ticket.
  EXPECT_EQ(
      call("begin_app_update_preparation", {{"input", {{"operationId", kOperation}}}}).error(),
      json::Value(kNotCurrent));
}

TEST_F(Preparation, AnExitsTwoAgentServiceRequestsShareOneTwoSecondWindow) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  // The pause answers after a while of real time; the quiescence not within the test.
  auto pause =
      test_support::scripted_route("POST", std::string(kPauseQueuePath), 200, {{"paused", true}});
  // Real milliseconds, unlike the window, which runs on the manual clock. Three seconds leave the
  // test time to advance that clock while the pause is still unanswered.
  pause["delayMs"] = 3000;
  auto check = test_support::scripted_route("POST", std::string(kQuiescencePath), 200,
                                            {{"schemaVersion", 1},
                                             {"nonce", kToken},
                                             {"generation", 1},
                                             {"attempt", 1},
                                             {"status", "quiescent"},
                                             {"blocker", nullptr}});
  // A minute of real time, so the answer cannot arrive first and the window has to end the wait.
  check["delayMs"] = 60000;
  script(nlohmann::json::array({pause, check}));
  const auto asked = [&](std::string_view path) {
    const auto paths = test_support::application_request_paths(
        test_support::read_json_lines(dir.path() / "agent.log"));
    return std::count(paths.begin(), paths.end(), std::string(path));
  };
  // Starts as true, so the false expected at the end can only have come from settle_for_app_exit.
  std::atomic<bool> finished{false};
  std::atomic<bool> settled{true};
  // The call blocks until it has settled or run out of time, so it needs a thread of its own while
  // the test moves the clock.
  std::jthread exiting([&] {
    settled = settle_for_app_exit(*app, async_runtime::Deadline::after(clock, 120s), 1);
    finished = true;
  });
  ASSERT_TRUE(test_support::eventually([&] { return asked(kPauseQueuePath) == 1; }));
  // Most of the window goes by while the pause is still on its way.
  clock.advance(1500ms);
  ASSERT_TRUE(test_support::eventually([&] { return asked(kQuiescencePath) == 1; }));
  // Brings the window to 1500 + 499 = 1999 ms, still open. The next millisecond closes it at 2000.
  // Had the second request been given two seconds of its own, it would have lasted until 3500 ms
  // and the exit would not be finished yet.
  clock.advance(499ms);
  EXPECT_FALSE(test_support::eventually([&] { return finished.load(); }, 100ms));
  clock.advance(1ms);
  ASSERT_TRUE(test_support::eventually([&] { return finished.load(); }));
  EXPECT_FALSE(settled.load());
  // Without a quiescent answer no shutdown frame is sent, and the agent service keeps its
  // connection.
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(supervisor->connection_is_current(1));
}

TEST_F(Preparation, AnExitWhoseQueueDidNotPauseSendsNoFrame) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  // Only the pause is scripted. A string in place of the boolean is no valid answer, and the exit
  // gives up on it.
  script(nlohmann::json::array({test_support::scripted_route("POST", std::string(kPauseQueuePath),
                                                             200, {{"paused", "true"}})}));
  EXPECT_FALSE(settle_for_app_exit(*app, async_runtime::Deadline::after(clock, 120s), 1));
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(supervisor->connection_is_current(1));
}

TEST_F(Preparation, TheHandOffRecordsThisProcessAndTheConfirmedGenerationOnce) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  ASSERT_NO_FATAL_FAILURE(prepare_and_confirm());
  ASSERT_EQ(statuses_after(4).back(), "prepared");

  // A ready transaction of kOperation with its runtime pair staged.
  const auto data = app->path().app_data_dir();
  ASSERT_TRUE(data);
  // The hand-off receives this release as an argument, so it does not have to be the one that
  // stage_ready_update placed in the manager. The stored record and the staged files are both made
  // to match it.
  const auto release = release_fixture::release();
  auto record =
      transaction_fixture::record(transaction_state::TransactionStage::ready, release.binding());
  // The preparation was confirmed for kOperation, so the stored transaction has to carry the same
  // id.
  record.id = kOperation;
  // One holder of the store at a time: the test lets it go before the hand-off opens it.
  const auto stored_now = [&] {
    auto store = transaction_store::TransactionStore::open(*data, transaction_fixture::kOrigins);
    EXPECT_TRUE(store);
    return store ? store->read().value_or(std::nullopt) : std::nullopt;
  };
  {
    // Opened in a block of its own, so the store is closed again before the hand-off needs it.
    auto store = transaction_store::TransactionStore::open(*data, transaction_fixture::kOrigins);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write_with_installed_app(
        record, transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
  }
  // The pair is written under the operation's id, through a partial file that is promoted once its
  // bytes are complete.
  auto stage = staging_paths::OwnedStage::directory(*data, kOperation, true);
  ASSERT_TRUE(stage);
  const release_fixture::Files files;
  for (auto [kind, bytes] : {std::pair{catalog::ArtifactKind::runtime_manifest, files.manifest},
                             std::pair{catalog::ArtifactKind::runtime_archive, files.archive}}) {
    auto partial = stage->create_partial(kind);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(owned_files::write_all(partial->get(), bytes));
    ASSERT_TRUE(stage->promote(kind, partial->get()));
  }

  auto written =
      update_install::record_prepared_handoff(*app, kOperation, kToken, release.binding(), release);
  ASSERT_TRUE(written) << error::code(written.error());
  // Read back through a newly opened store, so the checks below see what was saved and not a copy
  // kept in memory.
  const auto stored = *stored_now();
  EXPECT_EQ(stored.stage, transaction_state::TransactionStage::installing);
  // The whole hand-off is one write: the stage and the settlement change together, under a single
  // new revision.
  EXPECT_EQ(stored.revision, record.revision + 1);
  ASSERT_TRUE(stored.settlement);
  // The application runs inside the test's own process, so the recorded process id is the test's.
  EXPECT_EQ(stored.settlement->native_pid, ::getpid());
  EXPECT_EQ(stored.settlement->sidecar_generation, 1u);
  EXPECT_EQ(stored.settlement->attempt, 1u);
  // A second hand-off finds the transaction installing already.
  EXPECT_EQ(
      update_install::record_prepared_handoff(*app, kOperation, kToken, release.binding(), release)
          .error(),
      error::UpdateError::preparation_invalid);
  // Another operation's preparation is not this one.
  EXPECT_EQ(update_install::record_prepared_handoff(*app, std::string(64, 'd'), kToken,
                                                    release.binding(), release)
                .error(),
            error::UpdateError::preparation_invalid);
}

// A confirmed preparation whose release leaves its window before `install_app_update`, until the
// installation has failed.
void Preparation::install_after_expiry() {
  ASSERT_NO_FATAL_FAILURE(prepare_and_confirm());
  ASSERT_EQ(statuses_after(4).back(), "prepared");
  // A prepared status means that the agent service has acknowledged, and its run loop ends after
  // that. Waiting here lets the installation begin with the agent service already gone.
  ASSERT_TRUE(supervisor->wait_for_run_loop_end(
      async_runtime::Deadline::after(async_runtime::steady_clock(), 30s)));
  // Moved only now, because the release had to be valid for the preparation to get this far. The
  // value is the first second outside its validity.
  unix_now = kIssued + 86400;
  auto reply = call("install_app_update",
                    {{"input", {{"operationId", kOperation}, {"preparationToken", kToken}}}});
  ASSERT_TRUE(reply) << reply.error().dump();
  // The command accepts and answers before the release is looked at again, so the expiry does not
  // show in the reply. It appears later as the failed phase.
  EXPECT_EQ((*reply)["phase"], "installing");
  EXPECT_EQ((*reply)["operationId"], kOperation);
  ASSERT_TRUE(test_support::eventually(
      [&] { return manager->snapshot()->phase == update_state::UpdatePhase::failed; }));
  EXPECT_FALSE(manager->installation_in_progress());
}

TEST_F(Preparation, AnInstallationRefusedBeforeAnythingIsReplacedFailsAndGivesTheAgentServiceBack) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  {
    // The block closes the store before the installation opens it to record its failure.
    auto store = transaction_store::TransactionStore::open(*app->path().app_data_dir(),
                                                           transaction_fixture::kOrigins);
    ASSERT_TRUE(store);
    auto record = transaction_fixture::record(transaction_state::TransactionStage::ready,
                                              release_fixture::release().binding());
    record.id = kOperation;
    ASSERT_TRUE(store->write_with_installed_app(
        record, transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
  }
  ASSERT_NO_FATAL_FAILURE(install_after_expiry());
  // With a stored transaction the failure can be written down, and the manager reports the reason
  // for it. Without one, as in the next test, the failure to record is reported in its place.
  EXPECT_EQ(manager->snapshot()->failure_code, error::UpdateError::expired);
  // Nothing was installed: the agent service can be started again.
  EXPECT_TRUE(supervisor->retry_sidecar_startup());
  EXPECT_TRUE(test_support::eventually(
      [&] { return supervisor->get_sidecar_health()["status"] == "healthy"; }));
}

TEST_F(Preparation, AFailedInstallationThatCannotBeRecordedReportsTheRecordsFailure) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  // No transaction is stored, so the failure has nowhere to go.
  ASSERT_NO_FATAL_FAILURE(install_after_expiry());
  EXPECT_EQ(manager->snapshot()->failure_code, error::UpdateError::transaction_invalid);
}

TEST_F(Preparation, APlainRestartNeedsACommittedPreparationAndNoRunningOperation) {
  ASSERT_NO_FATAL_FAILURE(start("update-ack"));
  ASSERT_NO_FATAL_FAILURE(prepare_and_confirm());
  ASSERT_EQ(statuses_after(4).back(), "prepared");
  {
    // Plants a running operation directly in the manager. The token used next is the right one and
    // the preparation is complete, so the refusal can only come from this operation.
    update_manager::Work running;
    running.operation_id = std::string(64, 'c');
    (*manager->lock())->work = running;
  }
  EXPECT_EQ(with_token("restart_current_app_after_update_preparation", kToken).error(),
            json::Value("Wait for the update operation to finish before restarting."));
  (*manager->lock())->work.reset();
  // With the operation gone the token decides, and a wrong one gets the usual refusal.
  EXPECT_EQ(
      with_token("restart_current_app_after_update_preparation", std::string(64, 'b')).error(),
      json::Value(kNotCurrent));
  EXPECT_TRUE(manager->update_idle()) << "a refused restart leaves no operation behind";

  auto restarted = with_token("restart_current_app_after_update_preparation", kToken);
  ASSERT_TRUE(restarted) << restarted.error().dump();
  // The preparation leaves prepared for restart_required, so it can no longer be used for an
  // installation.
  EXPECT_EQ((*restarted)["status"], "restart_required");
  // The restart is carried out after the reply, so the counter has to be waited for.
  EXPECT_TRUE(test_support::eventually([&] { return restarts.load() == 1; }));
  EXPECT_FALSE(manager->update_idle()) << "the restart stays the current operation";
}

}  // namespace
}  // namespace caldermoss::updates::preparation_workflow
