#pragma once

// A copy of the real app whose quit takes a while: its agent service ignores the stop line, so
// the quit lasts until the exit deadline, long enough for later starts to meet it.
//
//   Child first({}, slow_quit_env(box));
//   ... ASSERT_NO_FATAL_FAILURE(begin_the_slow_quit(first, box));

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::app_harness {

inline std::vector<std::string> slow_quit_env(const Sandbox& box) {
  return box.env(true,
                 {"DEV_SIDECAR_MODE=ignore-shutdown", "CALDERMOSS_TEST_EXIT_DEADLINE_MS=4000"});
}

// Once the copy serves, asks it to quit and returns when its quit has begun.
inline void begin_the_slow_quit(Child& copy, const Sandbox& box) {
  auto bridge = Bridge::connect(box.socket(), copy);
  ASSERT_TRUE(bridge.has_value()) << copy.stderr_text();
  wait_healthy(*bridge);
  ASSERT_EQ(::kill(copy.pid(), SIGTERM), 0);
  ASSERT_TRUE(bridge->wait_event("caldermoss://sidecar-status", [](const nlohmann::json& p) {
    return p.dump().find("quitting") != std::string::npos;
  }));
}

}  // namespace caldermoss::app_harness
