/*
 * Runs configure, the start-up hook, against an app, a development agent service and a data
 * directory under a temporary root, and checks what it returns and leaves behind. Its order
 * matters: an uninstall launch is answered first, the main window state is read before the setup
 * marker is touched, and the update step comes before runtime setup. Errors in these steps end the
 * start, while a locked vault or a failed runtime setup does not. The fixture co-owns the objects
 * the app manages, so tests read results from them and poll for background work.
 */
#include "shell/native_app_setup/native_app_setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "async_runtime/runtime.hpp"
#include "generated_context/context.hpp"
#include "maintenance/texts.hpp"
#include "runtime/manager/manager.hpp"
#include "secret_window/secret_window.hpp"
#include "shell/app/exit/app_exit.hpp"
#include "shell/main_window_startup/main_window_startup.hpp"
#include "sidecar/supervisor/process.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"
#include "updates/transaction/store/transaction_store.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::native_app_setup {
namespace {

class Setup : public ::testing::Test {
 protected:
  // The data location is redirected first, so that the app built below works under the temporary
  // root. data_ is the XDG base joined with the app identifier, and is computed here because the
  // build later moves the context away.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    data_ = root_ / context->config.identifier;
    std::filesystem::create_directories(data_);
    // The development agent service, found next to the test; it keeps its data apart so the
    // data directory shows only what the hook itself does.
    ::setenv("DEV_SIDECAR_LOG", (root_ / "agent.log").c_str(), 1);
    sidecar::SupervisorConfig config;
    config.runtime = runtime_;
    config.app_data_dir = root_ / "agent-data";
    // Of the three locations set here only this one can supply the service: the resource directory
    // is cleared and the source directory is never created.
    config.locations.executable_dir = std::filesystem::path(CALDERMOSS_BIN_DIR);
    config.locations.resource_dir.reset();
    config.locations.source_dir = root_ / "no-source";
    // Runtime setup without a data directory, so it leaves nothing there either.
    runtime::manager::ManagerConfig setup;
    setup.runtime = runtime_;
    setup.install = [this](runtime::manager::RuntimeSetupManager&, runtime::manager::SetupMode mode,
                           std::stop_token) -> runtime::manager::SetupOutcome {
      // Both values are stored before the error is returned, so a test that has seen the status
      // turn to failed can read them without a further wait.
      setup_runs_.fetch_add(1);
      setup_startup_.store(mode == runtime::manager::SetupMode::startup);
      return std::unexpected(runtime::error::codes::required_runtime_unavailable);
    };
    runtime_setup_ = runtime::manager::RuntimeSetupManager::create(std::move(setup));
    config.runtime_setup = runtime_setup_;
    supervisor_ = *sidecar::SidecarSupervisor::create(std::move(config));

    platform::Builder builder;
    // configure receives only the app and the options, so the objects it shares with the fixture
    // have to be managed before the build.
    builder.manage(reveal_);
    builder.manage(runtime_setup_);
    builder.manage(supervisor_);
    builder.manage(std::make_shared<app_exit::ApplicationExitCoordinator>());
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
  }
  void TearDown() override {
    // The order matters: the supervisor works on the runtime, so its run loop must have ended
    // before the runtime is shut down. The same steps serve tests where the service never started
    // or has already stopped.
    supervisor_->request_shutdown();
    EXPECT_TRUE(supervisor_->wait_for_run_loop_end(
        async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(30))));
    runtime_->shutdown();
    ::unsetenv("DEV_SIDECAR_LOG");
  }

  // The exit callback records the status and returns, so the test process lives on and configure
  // still has to give its caller an error.
  Options options(std::vector<std::string> args = {"app"}) {
    return Options{std::move(args), [this](int status) { exits_.push_back(status); }};
  }

  bool healthy() { return supervisor_->get_sidecar_health()["status"] == "healthy"; }
  // The result is -1 when there is no child. Check for that before handing it to kill, where -1
  // addresses every process the caller may signal.
  pid_t agent_service_pid() { return supervisor_->child_pid().value_or(-1); }

  // Declared first so that root_ can bind to its path and the members below can use it, and so
  // that the directory is destroyed after them.
  test_support::TempDir dir_;
  const std::filesystem::path& root_ = dir_.path();
  std::filesystem::path data_;
  std::shared_ptr<async_runtime::Runtime> runtime_ = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<runtime::manager::RuntimeSetupManager> runtime_setup_;
  // Atomic because the install callback may run on a runtime thread while the test thread reads.
  std::atomic<int> setup_runs_{0};
  std::atomic<bool> setup_startup_{false};
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor_;
  std::shared_ptr<main_window_startup::MainWindowReveal> reveal_ =
      std::make_shared<main_window_startup::MainWindowReveal>();
  std::optional<platform::App> app_;
  std::vector<int> exits_;
};

TEST_F(Setup, SaveForUninstallLaunchEndsWithStatusOneBeforeAnything) {
  auto result = configure(*app_, options({"app", "--caldermoss-save-for-uninstall", "ab12"}));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_FALSE(reveal_->revealed) << "nothing of the hook ran";
  EXPECT_EQ(runtime_setup_->snapshot().status,
            runtime::manager::RuntimeSetupStatusKind::not_initialized);

  // As a later argument the flag means nothing to the hook.
  exits_.clear();
  EXPECT_TRUE(configure(*app_, options({"app", "x", "--caldermoss-save-for-uninstall"})));
  EXPECT_TRUE(exits_.empty());
  EXPECT_TRUE(reveal_->revealed);
}

// The entries of a directory, by name.
std::set<std::string> entries(const std::filesystem::path& dir) {
  // A set makes the order of iteration irrelevant and lets a test compare the whole content, so
  // one extra or missing entry fails it.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

TEST_F(Setup, RemovesTheSetupMarkerAndChangesNothingWithoutOne) {
  EXPECT_TRUE(configure(*app_, options()).has_value());
  EXPECT_EQ(entries(data_), (std::set<std::string>{"app-updates", "product-operations",
                                                   "secret-vault", "secret-vault.lock"}))
      << "only the vault's own files, the update preferences and the reporting choices";
  EXPECT_TRUE(test_support::eventually([&] { return healthy(); })) << "the agent service started";

  // The temporary stream is closed at the end of this statement, so the marker is complete before
  // configure runs again.
  std::ofstream(data_ / "setup-after-maintenance") << "1";
  EXPECT_TRUE(configure(*app_, options()).has_value());
  EXPECT_FALSE(std::filesystem::exists(data_ / "setup-after-maintenance"));
}

TEST_F(Setup, BeginsTheStartUpRuntimeSetupAndTheAgentServiceStillComesUp) {
  EXPECT_TRUE(configure(*app_, options()).has_value());
  EXPECT_TRUE(test_support::eventually([&] {
    return runtime_setup_->snapshot().status == runtime::manager::RuntimeSetupStatusKind::failed;
  }));
  EXPECT_EQ(setup_runs_.load(), 1);
  EXPECT_TRUE(setup_startup_.load());
  EXPECT_TRUE(test_support::eventually([&] { return healthy(); }))
      << "a failed setup leaves the agent service pending, not down";
}

TEST_F(Setup, AMarkerThatIsALinkStopsStartUpAndStays) {
  std::ofstream(root_ / "target") << "1";
  std::filesystem::create_symlink(root_ / "target", data_ / "setup-after-maintenance");
  auto result = configure(*app_, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), maintenance::texts::kUnexpectedEntry);
  // is_symlink looks at the link itself, not at what it points to; with the check on the target it
  // shows that neither end was removed.
  EXPECT_TRUE(std::filesystem::is_symlink(data_ / "setup-after-maintenance"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "target"));
}

TEST_F(Setup, AFailureAfterTheAgentServiceStartedStopsItBeforeTheHookReturns) {
  // Running already, so the failure meets a live service rather than one still being launched.
  ASSERT_TRUE(supervisor_->start());
  ASSERT_TRUE(test_support::eventually([&] { return healthy(); }));
  // Taken while the service is alive, since the supervisor may have no child to report after the
  // stop.
  const pid_t pid = agent_service_pid();
  ASSERT_GT(pid, 0);

  // A directory in the marker's place is an unexpected entry just as a link is, which makes
  // configure fail while the service is up.
  std::filesystem::create_directory(data_ / "setup-after-maintenance");
  auto result = configure(*app_, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), maintenance::texts::kUnexpectedEntry);

  // A deadline of zero seconds leaves no time to wait, so this passes only if the run loop had
  // ended by the time configure returned.
  EXPECT_TRUE(supervisor_->wait_for_run_loop_end(
      async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(0))))
      << "nothing of the agent service outlives the failed set-up";
  // Signal 0 delivers nothing and only looks the process up. ESRCH means it is gone and reaped,
  // because a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  std::vector<std::string> lines;
  // Entries with a stdin key hold the lines the service was sent, so the comparison demands
  // exactly one line, the shutdown request.
  for (const auto& entry : test_support::read_json_lines(root_ / "agent.log")) {
    if (entry.contains("stdin"))
      lines.push_back(entry["stdin"]);
  }
  EXPECT_EQ(lines, std::vector<std::string>{std::string(sidecar::kShutdownLine)})
      << "asked to stop, not killed";
}

TEST_F(Setup, RegistersTheSecretServicesAndALockedVaultDoesNotStopStartUp) {
  // Another instance holds the vault.
  const int fd = ::open((data_ / "secret-vault.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(configure(*app_, options()).has_value());
  auto vault = app_->state<secret_vault_handle::SecretVault>();
  ASSERT_TRUE(vault.has_value());
  // The vault is registered even though it cannot be used; the handle carries the reason, and the
  // secret service below returns that same reason as its error text.
  EXPECT_EQ((*vault)->unavailable_kind(), secret_vault::VaultError::in_use);
  auto service = app_->state<project_secrets::service::ProjectSecretService>();
  ASSERT_TRUE(service.has_value());
  auto list = (*service)->list_project_secrets("p1");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), secret_vault::message(secret_vault::VaultError::in_use));
  EXPECT_TRUE(app_->state<platform::SecretWindowPresenter>().has_value());
  EXPECT_TRUE(test_support::eventually([&] { return healthy(); })) << "the agent service started";
  ::close(fd);
}

TEST_F(Setup, AMainWindowFailureStopsStartUpBeforeTheMarkerIsTouched) {
  // A plain marker like this one is removed by a successful run, so finding it afterwards shows
  // that the window step comes first.
  std::ofstream(data_ / "setup-after-maintenance") << "1";
  app_->get_webview_window("main")->fail(platform::WindowOp::is_maximized, "gone");
  auto result = configure(*app_, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Caldermoss could not read the main window state: gone");
  EXPECT_TRUE(std::filesystem::exists(data_ / "setup-after-maintenance"));
}

// Update transaction at start-up.

TEST_F(Setup, AnInstallationThisApplicationDidNotComeOutOfIsMarkedForRecovery) {
  namespace fx = updates::transaction_fixture;
  using updates::transaction_state::TransactionStage;
  using updates::transaction_store::TransactionStore;
  const auto origins = updates::transaction_store::configured_origins();
  const auto installing = fx::record(TransactionStage::installing, fx::binding(), origins);
  {
    // The block ends this store's life before configure opens the same directory.
    auto store = TransactionStore::open(data_, origins);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write_with_installed_app(
        installing, updates::transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
  }
  ASSERT_TRUE(configure(*app_, options()).has_value());
  auto after = TransactionStore::open(data_, origins)->read().value().value();
  EXPECT_EQ(after.revision, 2u);
  // The record is marked through its failure code alone: the stage stays at installing and the
  // transaction is not settled.
  EXPECT_EQ(after.stage, TransactionStage::installing);
  EXPECT_EQ(after.failure_code, "UPDATE_INSTALLER_RECOVERY_REQUIRED");
  EXPECT_FALSE(after.settlement);
}

TEST_F(Setup, AnUpdateStoreHeldElsewhereStopsStartUpAfterTheWait) {
  // Opening the store once creates the app-updates directory and its lock file, which the steps
  // below rely on: they open store.lock without O_CREAT.
  ASSERT_TRUE(updates::transaction_store::TransactionStore::open(data_));
  // Well-formed JSON but not a valid record, so the hook can only report it as invalid once it
  // gets past the lock.
  test_support::write_file(data_ / "app-updates" / "transaction.json", "{}");
  std::filesystem::permissions(
      data_ / "app-updates" / "transaction.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Another process holds the store's lock.
  const pid_t holder = ::fork();
  // The child opens the file itself, so the lock is its own and lasts until it is killed. It
  // leaves through _exit so that it never runs the parent's test cleanup.
  if (holder == 0) {
    const int fd = ::open((data_ / "app-updates" / "store.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
      ::_exit(1);
    for (;;)
      ::pause();
  }
  // Waits until the child really holds the lock, as configure could otherwise get in first. A
  // probe that wins the lock gives it up again by closing the descriptor.
  ASSERT_TRUE(test_support::eventually([&] {
    const int fd = ::open((data_ / "app-updates" / "store.lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  }));

  Options waiting = options();
  waiting.update_store_wait = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  // The holder is killed and reaped before anything is asserted, so a failed check cannot leave it
  // paused forever, and its lock is free for the second run below.
  auto result = configure(*app_, waiting);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "UPDATE_UNAVAILABLE");
  // Only the lower bound is checked: the hook must use up the 300 ms it was given before it
  // reports the store as unavailable.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(runtime_setup_->snapshot().status,
            runtime::manager::RuntimeSetupStatusKind::not_initialized)
      << "nothing after the update step ran";

  // Once the store is free the same (unreadable) record stops the start at once instead.
  result = configure(*app_, waiting);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "UPDATE_TRANSACTION_INVALID");
}

}  // namespace
}  // namespace caldermoss::native_app_setup
