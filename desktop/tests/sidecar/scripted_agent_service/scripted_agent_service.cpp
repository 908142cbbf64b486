/*
 * Runs a real supervisor against scripted routes and records what it reports, so tests can wait on
 * its status and inspect the requests that arrived. Construction writes an empty route list, sets
 * the environment, applies the caller's changes and then hooks the emit callback. The hook stores
 * status events under the mutex and wakes start_healthy, which waits on the same state.
 * Destruction stops the supervisor before the runtime it was given.
 */
#include "scripted_agent_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace caldermoss::sidecar::testing {

using namespace std::chrono_literals;

ScriptedAgentService::ScriptedAgentService(std::function<void(SupervisorConfig&)> adjust) {
  routes("[]");
  // The agent service inherits these from the supervisor's environment.
  ::setenv("DEV_SIDECAR_ROUTES", (dir() / "routes.json").c_str(), 1);
  ::setenv("DEV_SIDECAR_LOG", (dir() / "log.jsonl").c_str(), 1);
  ::unsetenv("DEV_SIDECAR_MODE");
  ::unsetenv("DEV_SIDECAR_EVENTS");
  SupervisorConfig config;
  config.runtime = runtime_;
  config.app_data_dir = dir() / "data";
  config.locations.executable_dir = std::filesystem::path(CALDERMOSS_BIN_DIR);
  config.locations.resource_dir.reset();
  config.locations.source_dir = dir() / "no-source";
  if (adjust)
    adjust(config);
  // Installed after adjust so that an emit callback set there is wrapped rather than overwritten.
  // The lock ends with the status block, so the wrapped callback may itself call statuses()
  // without deadlocking.
  config.emit = [this, next = std::move(config.emit)](std::string_view name,
                                                      const json::Value& payload) {
    if (name == kSidecarStatusEvent) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(payload);
      if (payload["status"] == "healthy")
        healthy_generation_ = payload["generation"].get<std::uint64_t>();
      changed_.notify_all();
    }
    if (next)
      next(name, payload);
  };
  auto created = SidecarSupervisor::create(std::move(config));
  if (!created)
    throw std::runtime_error("the supervisor could not be created: " + created.error());
  supervisor_ = std::move(*created);
}

ScriptedAgentService::~ScriptedAgentService() {
  // The emit hook captures this, so the run loop is asked to stop and waited for while the mutex
  // and status list still exist.
  supervisor_->request_shutdown();
  supervisor_->wait_for_run_loop_end(
      async_runtime::Deadline::after(async_runtime::steady_clock(), 30s));
  runtime_->shutdown();
}

bool ScriptedAgentService::start_healthy(std::uint64_t generation) {
  if (!started_) {
    started_ = true;
    if (!supervisor_->start())
      return false;
  }
  std::unique_lock lock(mutex_);
  // Measured in real time, even if adjust gave the supervisor a manual clock.
  return changed_.wait_for(lock, 30s, [&] { return healthy_generation_ == generation; });
}

bool ScriptedAgentService::start_connected() {
  started_ = true;
  if (!supervisor_->start())
    return false;
  return test_support::eventually(
      [&] { return supervisor_->connection_with_generation().has_value(); });
}

void ScriptedAgentService::routes(const std::string& json) {
  test_support::write_file(dir() / "routes.json", json);
}

std::vector<nlohmann::json> ScriptedAgentService::requests() const {
  return test_support::read_json_lines(dir() / "log.jsonl");
}

std::vector<json::Value> ScriptedAgentService::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

}  // namespace caldermoss::sidecar::testing
