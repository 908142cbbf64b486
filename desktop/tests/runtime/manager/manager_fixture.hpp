#pragma once

// A manager on a real async runtime and a temporary data directory, with an installer the test
// scripts and a recorder of the events it sends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/manager/manager.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::manager::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;

class EventRecorder {
 public:
  void record(std::string_view event, const json::Value& payload) {
    {
      std::lock_guard lock(mutex_);
      names_.emplace_back(event);
      payloads_.push_back(payload);
    }
    changed_.notify_all();
  }

  // Waits until at least `count` events arrived; false at the deadline.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return payloads_.size() >= count; });
  }

  std::vector<json::Value> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<json::Value> payloads_;
};

// Holds an installer in the middle of its run until the test lets it go. Copies share one state,
// so an installer still returning from its wait never outlives what it waits on.
class Hold {
 public:
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }
  // Called by the installer: marks it as waiting, then waits for release().
  bool wait() {
    std::unique_lock lock(state_->mutex);
    state_->reached = true;
    state_->changed.notify_all();
    return state_->changed.wait_for(lock, kWait, [&] { return state_->released; });
  }
  // Called by the test: waits until the installer is parked.
  bool reached() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kWait, [&] { return state_->reached; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Script = std::function<SetupOutcome(RuntimeSetupManager&, SetupMode, std::stop_token)>;

inline InstalledRuntime installed(std::string version) {
  InstalledRuntime runtime;
  runtime.bundle_version = version;
  runtime.launch.root = "/runtime/versions/" + version;
  runtime.launch.bundle_version = std::move(version);
  return runtime;
}

class ManagerFixture : public ::testing::Test {
 protected:
  // Runs still in flight use the fixture's script: end them before the members go.
  void TearDown() override { runtime->shutdown(); }

  // The script of the next run; each run takes the script set when it starts.
  void script(Script next) {
    std::lock_guard lock(script_mutex_);
    script_ = std::move(next);
  }

  // Runs that stop at `hold` and then install `version`.
  void script_held(Hold hold, std::string version = "1.0.0") {
    script(
        [hold, version](RuntimeSetupManager&, SetupMode, std::stop_token) mutable -> SetupOutcome {
          hold.wait();
          return installed(version);
        });
  }

  std::shared_ptr<RuntimeSetupManager> make(std::optional<std::filesystem::path> data_dir) {
    ManagerConfig config;
    config.runtime = runtime;
    config.app_data_dir = std::move(data_dir);
    config.emit = [this](std::string_view event, const json::Value& payload) {
      events.record(event, payload);
    };
    config.install = [this](RuntimeSetupManager& m, SetupMode mode,
                            std::stop_token cancel) -> SetupOutcome {
      Script run;
      {
        std::lock_guard lock(script_mutex_);
        run = script_;
        modes_.push_back(mode);
      }
      return run(m, mode, cancel);
    };
    if (configure)
      configure(config);
    return RuntimeSetupManager::create(std::move(config));
  }

  RuntimeSetupManager& manager() {
    if (!manager_)
      manager_ = make(dir.path());
    return *manager_;
  }

  std::filesystem::path state_file() const {
    return dir.path() / "managed-runtime" / "setup-state.json";
  }

  std::vector<SetupMode> modes() {
    std::lock_guard lock(script_mutex_);
    return modes_;
  }

  // The status the last event carried.
  json::Value last_event() const { return events.payloads().back(); }

  test_support::TempDir dir;
  EventRecorder events;
  // Adjusts every manager the fixture makes, before it is created.
  std::function<void(ManagerConfig&)> configure;
  std::shared_ptr<async_runtime::Runtime> runtime = std::make_shared<async_runtime::Runtime>();

 private:
  std::mutex script_mutex_;
  Script script_ = [](RuntimeSetupManager&, SetupMode, std::stop_token) -> SetupOutcome {
    return installed("1.0.0");
  };
  std::vector<SetupMode> modes_;
  std::shared_ptr<RuntimeSetupManager> manager_;
};

}  // namespace caldermoss::runtime::manager::testing
