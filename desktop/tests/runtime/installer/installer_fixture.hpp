/*
 * Each run goes through SetupRun::run, which clears the events and sleeps of the run before and
 * calls install_or_reuse with the fixture's journal, transaction, clock and free-space function.
 * Tests steer a run by replacing the public callbacks beforehand, and read the outcome from the
 * events, the recorded activations and the store's directories. The data directory, manager and
 * transaction last as long as the SetupRun, so a second run meets what the first one left.
 */
#pragma once

// A setup run against temporary data and resource directories: the resources hold a copy of the
// embedded development bundle, the update transaction is scripted, time is a clock that moves
// when the installer pauses, and every status event is kept.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activation_fixture.hpp"
#include "async_runtime/clock.hpp"
#include "runtime/installer/installer.hpp"
#include "runtime/manager/manager.hpp"
#include "stepping_clock/stepping_clock.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::installer::testing {

namespace fs = std::filesystem;
using activation::testing::kEmbeddedBundle;
using activation::testing::RecordingJournal;
using update_transaction::RetainedArtifacts;
using update_transaction::StartupCandidate;
using update_transaction::UpdateError;

// Unless a test replaces the callbacks, there is no update candidate, no retained files, and
// recording succeeds.
class ScriptedTransaction : public update_transaction::UpdateTransaction {
 public:
  std::function<std::expected<std::optional<StartupCandidate>, UpdateError>()> candidate = [] {
    return std::optional<StartupCandidate>{};
  };
  std::function<std::expected<std::optional<RetainedArtifacts>, UpdateError>()> retained = [] {
    return std::optional<RetainedArtifacts>{};
  };
  std::function<std::expected<void, UpdateError>()> record = [] {
    return std::expected<void, UpdateError>{};
  };
  std::vector<update_runtime::RuntimeActivation> recorded;
  // Counts failed answers too, which lets a test work out how often the installer retried.
  int candidate_calls = 0;

  std::expected<std::optional<StartupCandidate>, UpdateError> startup_runtime_candidate(
      const fs::path&, const AppRuntimeRequirement&, manager::SetupMode) override {
    ++candidate_calls;
    return candidate();
  }
  std::expected<std::optional<RetainedArtifacts>, UpdateError> retained_runtime_artifacts(
      const fs::path&, const AppRuntimeRequirement&, std::stop_token) override {
    return retained();
  }
  std::expected<void, UpdateError> record_runtime_activation(
      const fs::path&, const update_runtime::RuntimeActivation& activation) override {
    // Only accepted activations are kept: two refusals followed by a success leave one entry.
    auto result = record();
    if (result)
      recorded.push_back(activation);
    return result;
  }
  std::expected<update_transaction::RuntimeRetirement, UpdateError> runtime_retirement(
      const fs::path&, const update_runtime::RuntimeActivation&) override {
    return update_transaction::RuntimeRetirement::free();
  }
  std::expected<void, UpdateError> record_runtime_healthy(const fs::path&,
                                                          const update_runtime::RuntimeActivation&,
                                                          bool) override {
    return {};
  }
};

// Members are initialised in declaration order, and several depend on earlier ones: bundle on
// resources, key on requirement, journal on slots, store on data. The manager's emit callback
// holds this, so the object has to stay where it was built.
struct SetupRun {
  test_support::TempDir data;
  test_support::TempDir resources;
  test_support::TempDir slots;
  fs::path bundle = resources.path() / "runtime-bundles" / "embedded";
  AppRuntimeRequirement requirement = activation::testing::packaged();
  std::string key = requirement.version_key();
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>(slots.path());
  std::shared_ptr<ScriptedTransaction> transaction = std::make_shared<ScriptedTransaction>();
  test_support::SteppingClock clock;
  candidates::FreeSpace free_space = activation::testing::plenty;
  std::vector<nlohmann::json> events;
  std::function<void(const nlohmann::json&)> on_status;
  std::stop_source cancelled;
  std::shared_ptr<manager::RuntimeSetupManager> manager;
  store::RuntimeStore store{fs::canonical(data.path())};

  SetupRun() {
    fs::create_directories(bundle.parent_path());
    // A copy lets tests edit or delete the bundle without touching the shared one.
    fs::copy(kEmbeddedBundle, bundle, fs::copy_options::recursive);
    manager::ManagerConfig config;
    config.app_data_dir = data.path();
    config.emit = [this](std::string_view, const json::Value& payload) {
      const auto status = nlohmann::json::parse(payload.dump());
      // Called before the event is stored, so inside the callback events still ends with the
      // previous one.
      if (on_status)
        on_status(status);
      events.push_back(status);
    };
    manager = manager::RuntimeSetupManager::create(std::move(config));
  }

  InstallerPaths paths() const { return {data.path(), resources.path()}; }
  // Built anew for each call, so a replaced free_space or a reset journal takes effect with the
  // next run.
  InstallerServices services() { return {journal, transaction, &clock, free_space}; }
  Result<manager::InstalledRuntime> run(manager::SetupMode mode = manager::SetupMode::startup) {
    // The figures then describe the latest run alone. The stop source and the transaction's
    // records are not reset.
    events.clear();
    clock.clear_sleeps();
    return install_or_reuse(*manager, mode, cancelled.get_token(), paths(), services());
  }

  // "status@progress" of every event, in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(
          fmt::format("{}@{}", e["status"].get<std::string>(), e["progress"].get<double>()));
    return out;
  }
  // Judged by the events of the latest run, not by what is on disk.
  bool extracted() const {
    for (const auto& e : events)
      if (e["status"] == "extracting")
        return true;
    return false;
  }
  fs::path version_dir() const { return store.versions_root() / key; }
  // fs::is_empty throws when the directory does not exist, so call this only once the staging root
  // has been created.
  bool staging_empty() const { return fs::is_empty(store.staging_root()); }
};

}  // namespace caldermoss::runtime::installer::testing
