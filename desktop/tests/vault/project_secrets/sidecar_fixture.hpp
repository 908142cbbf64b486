#pragma once

// A real supervisor running the development agent service with scripted routes, a vault in a
// temporary data directory, and a thread that stands in for the main thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "async_runtime/channel.hpp"
#include "async_runtime/runtime.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::testing {

// Runs posted tasks in order on its own thread; tasks still queued when it goes are dropped.
class MainLoop {
 public:
  MainLoop()
      : thread_([this](std::stop_token stop) {
          while (auto task = queue_.receive(stop))
            (*task)();
        }) {}
  ~MainLoop() {
    queue_.close();
    thread_.request_stop();
  }
  void post(std::function<void()> task) { (void)queue_.try_send(std::move(task)); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  async_runtime::Channel<std::function<void()>> queue_{1024};
  std::jthread thread_;
};

class SidecarFixture : public ::testing::Test {
 protected:
  // The environment is set before a derived fixture's members start their threads (a vault opens
  // on a worker of its own, and SQLite reads the environment as it starts): a setenv beside a
  // getenv on another thread may read freed memory.
  SidecarFixture() {
    ::setenv("DEV_SIDECAR_LOG", (dir.path() / "log.jsonl").c_str(), 1);
    ::setenv("DEV_SIDECAR_ROUTES", (dir.path() / "routes.json").c_str(), 1);
    ::unsetenv("DEV_SIDECAR_MODE");
    ::unsetenv("DEV_SIDECAR_EVENTS");
  }
  void SetUp() override { routes(nlohmann::json::array()); }
  void TearDown() override {
    if (supervisor) {
      supervisor->request_shutdown();
      supervisor->wait_for_run_loop_end(
          async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(30)));
    }
    runtime->shutdown();
  }

  std::filesystem::path data_dir() const { return dir.path() / "data" / "dev.caldermoss"; }
  void routes(const nlohmann::json& r) {
    test_support::write_file(dir.path() / "routes.json", r.dump());
  }
  static nlohmann::json route(std::string method, std::string path, int status,
                              nlohmann::json body) {
    return test_support::scripted_route(std::move(method), std::move(path), status,
                                        std::move(body));
  }
  // What the agent service received, in order, without the supervisor's health checks and
  // upgrade-snapshot acknowledgement.
  std::vector<nlohmann::json> received() {
    return test_support::application_requests(
        test_support::read_json_lines(dir.path() / "log.jsonl"));
  }
  // The paths the agent service was asked for, in order.
  std::vector<std::string> requested_paths() {
    return test_support::application_request_paths(
        test_support::read_json_lines(dir.path() / "log.jsonl"));
  }

  sidecar::SidecarSupervisor& start_sidecar() {
    sidecar::SupervisorConfig config;
    config.runtime = runtime;
    config.app_data_dir = data_dir();
    config.locations.executable_dir = std::filesystem::path(CALDERMOSS_BIN_DIR);
    config.locations.resource_dir.reset();
    config.locations.source_dir = dir.path() / "no-source";
    supervisor = *sidecar::SidecarSupervisor::create(std::move(config));
    EXPECT_TRUE(supervisor->start());
    EXPECT_TRUE(test_support::eventually(
        [&] { return supervisor->connection_with_generation().has_value(); }));
    return *supervisor;
  }

  test_support::TempDir dir;
  std::shared_ptr<async_runtime::Runtime> runtime = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;
};

}  // namespace caldermoss::testing
