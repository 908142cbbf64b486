#pragma once

// A real supervisor that runs the development agent service in a temporary directory: its routes
// scripted by a file the test rewrites, every request it receives logged, the supervisor's status
// events recorded. Stopped (within a deadline) when it goes.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::sidecar::testing {

class ScriptedAgentService {
 public:
  // `adjust` may change the configuration (clock, timings, route_event, ...) before the
  // supervisor is made; status events still reach the recorder.
  explicit ScriptedAgentService(std::function<void(SupervisorConfig&)> adjust = {});
  ~ScriptedAgentService();
  ScriptedAgentService(const ScriptedAgentService&) = delete;
  ScriptedAgentService& operator=(const ScriptedAgentService&) = delete;

  // Starts the supervisor and waits (30 s at most) until the status says healthy under
  // `generation`; a later generation is waited for without starting again.
  bool start_healthy(std::uint64_t generation = 1);
  // Starts the supervisor and waits (20 s at most) for its connection.
  bool start_connected();

  // Replaces the scripted routes (a JSON array as text).
  void routes(const std::string& json);
  // Every request the agent service logged, oldest first.
  std::vector<nlohmann::json> requests() const;
  // The status events the supervisor emitted so far.
  std::vector<json::Value> statuses() const;

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::shared_ptr<async_runtime::Runtime>& runtime() const { return runtime_; }
  const std::shared_ptr<SidecarSupervisor>& supervisor() const { return supervisor_; }

 private:
  test_support::TempDir dir_;
  std::shared_ptr<async_runtime::Runtime> runtime_ = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<SidecarSupervisor> supervisor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> statuses_;
  std::uint64_t healthy_generation_ = 0;
  bool started_ = false;
};

}  // namespace caldermoss::sidecar::testing
