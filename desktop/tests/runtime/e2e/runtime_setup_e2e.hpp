#pragma once

// Runtime setup as the page and the agent service see it, through the real app.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {

inline constexpr std::string_view kSetupStatusEvent = "caldermoss://runtime-setup-status";
inline constexpr std::string_view kAlreadyRunning = "Runtime setup is already running or complete.";
// Long enough for a run that waits out a held install lock.
inline constexpr auto kSetupTimeout = std::chrono::seconds(60);

inline std::filesystem::path runtime_store(const Sandbox& box) {
  return box.data_dir() / "managed-runtime";
}

// The install lock of a fresh data directory, held by another process until released.
inline std::unique_ptr<test_support::OtherProcessLock> hold_install_lock(const Sandbox& box) {
  std::filesystem::create_directories(runtime_store(box));
  std::filesystem::permissions(runtime_store(box), std::filesystem::perms::owner_all);
  return std::make_unique<test_support::OtherProcessLock>(runtime_store(box) / "install.lock");
}

inline nlohmann::json setup_status(Bridge& bridge) {
  const auto answer = bridge.call("get_runtime_setup_status");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer["result"];
}

inline bool is_ready(const nlohmann::json& s) {
  return s["status"] == "ready";
}

// A run that ended without a runtime.
inline bool setup_gave_up(const nlohmann::json& s) {
  return s["status"] == "failed" || s["status"] == "unsupported" ||
         s["status"] == "repair_required";
}

// Asks for the status until `done` holds, or `give_up` does (then fails); gives the last answer.
inline nlohmann::json wait_setup_status(
    Bridge& bridge, const std::function<bool(const nlohmann::json&)>& done,
    const std::function<bool(const nlohmann::json&)>& give_up = nullptr) {
  nlohmann::json status;
  const auto deadline = Clock::now() + kSetupTimeout;
  while (Clock::now() < deadline) {
    status = setup_status(bridge);
    if (done(status))
      return status;
    if (give_up && give_up(status))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "runtime setup never got there: " << status.dump();
  return status;
}

// The CALDERMOSS_ variables of every launch of the agent service, in launch order.
inline std::vector<nlohmann::json> launch_environments(const Sandbox& box) {
  std::vector<nlohmann::json> out;
  for (auto& entry : test_support::read_json_lines(box.agent_log())) {
    if (entry.contains("environment"))
      out.push_back(std::move(entry["environment"]));
  }
  return out;
}

// The status events the page has been sent so far.
inline std::vector<nlohmann::json> setup_events(const Bridge& bridge) {
  std::vector<nlohmann::json> out;
  for (const auto& e : bridge.events()) {
    if (e["event"] == kSetupStatusEvent)
      out.push_back(e["payload"]);
  }
  return out;
}

// The first status event from index `from` on that satisfies `match`, within the setup bound.
// An event that satisfies `give_up` first ends the wait as a failure.
inline std::optional<nlohmann::json> wait_setup_event(
    Bridge& bridge, std::size_t from, const std::function<bool(const nlohmann::json&)>& match,
    const std::function<bool(const nlohmann::json&)>& give_up = nullptr) {
  const auto deadline = Clock::now() + kSetupTimeout;
  for (bool gave_up = false; !gave_up;) {
    const auto events = setup_events(bridge);
    for (std::size_t i = from; i < events.size() && !gave_up; ++i) {
      if (match(events[i]))
        return events[i];
      gave_up = give_up && give_up(events[i]);
    }
    if (gave_up || Clock::now() >= deadline)
      break;
    // A call reads whatever arrived before its answer.
    (void)bridge.call("get_runtime_setup_status");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string seen;
  for (const auto& e : setup_events(bridge))
    seen += e.dump() + "\n";
  ADD_FAILURE() << "no matching status event after " << from << "; so far:\n" << seen;
  return std::nullopt;
}

// One app on a sandbox of its own, driven over its bridge; the install lock is held by another
// process when asked for.
class RuntimeSetupAppTest : public AgentServiceTest {
 protected:
  void start_app(bool hold_lock = false) {
    if (hold_lock)
      lock_ = hold_install_lock(box_);
    // A held lock keeps setup from ending: the first launch goes without it after the usual wait.
    std::vector<std::string> extra;
    if (hold_lock)
      extra.push_back("CALDERMOSS_TEST_INITIAL_SETUP_WAIT_MS=500");
    child_.emplace(std::vector<std::string>{}, box_.env(true, extra));
    if (auto connected = Bridge::connect(box_.socket(), *child_))
      bridge_.emplace(std::move(*connected));
    ASSERT_TRUE(bridge_.has_value()) << child_->stderr_text();
  }
  void release_lock() { lock_->release(); }
  // Ends the app cleanly; a later start_app starts another on the same data.
  void stop_app() {
    bridge_.reset();
    stop_cleanly(*child_);
    child_.reset();
  }
  Bridge& bridge() { return *bridge_; }
  Child& child() { return *child_; }

  Sandbox box_;

 private:
  std::unique_ptr<test_support::OtherProcessLock> lock_;
  std::optional<Child> child_;
  std::optional<Bridge> bridge_;
};

}  // namespace caldermoss::app_harness
