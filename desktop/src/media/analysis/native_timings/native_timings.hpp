#pragma once

// The long waits of image attempts and file analyses. Each is a setting, so a test build can
// shorten them: CALDERMOSS_TEST_NATIVE_TIMINGS names a JSON file of milliseconds,
//
//   {"imageAttemptMs": 2000, "providerRequestMs": 1000, "stagedActivationMs": 500,
//    "analysisActivationMs": 500, "generateMs": 800, "pollMs": 20}
//
// Release builds compile that reading out.

#include <chrono>
#include <string_view>

#include "async_runtime/clock.hpp"

namespace caldermoss::artifact_analysis::native_timings {

inline constexpr std::string_view kOverrideVariable = "CALDERMOSS_TEST_NATIVE_TIMINGS";

struct NativeTimings {
  async_runtime::Duration image_attempt = std::chrono::seconds(450);
  async_runtime::Duration provider_request = std::chrono::seconds(300);
  async_runtime::Duration staged_activation = std::chrono::seconds(90);
  async_runtime::Duration analysis_activation = std::chrono::minutes(5);
  async_runtime::Duration generate = std::chrono::minutes(10);
  async_runtime::Duration poll = std::chrono::seconds(2);
};

// The defaults, or in a test build the override the variable names (an unreadable one is
// reported on stderr and ignored).
NativeTimings from_environment();

}  // namespace caldermoss::artifact_analysis::native_timings
