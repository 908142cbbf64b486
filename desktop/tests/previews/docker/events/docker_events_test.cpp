/*
 * Raw JSON event lines go through the router fixture into a recording set of jobs, and the test
 * checks both the outcome returned for each line and the calls that came out. The lines are chosen
 * so that two checks would disagree about them, which pins the order of the checks: the shape of
 * the event first, then the launch it belongs to, then its identifiers.
 */
#include "previews/docker/events/docker_events.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "event_line_fakes.hpp"

namespace caldermoss::previews::docker_events {
namespace {

using sidecar::live_event_delivery::StdoutEventOutcome;

// Flattens each call into one string, so a single vector comparison covers the method, its
// arguments and the order of the calls.
class Jobs final : public DockerJobs {
 public:
  std::vector<std::string> calls;
  void requested(std::string job, std::string project, std::string preview,
                 std::uint64_t g) override {
    calls.push_back("docker.requested " + job + " " + project + " " + preview + " " +
                    std::to_string(g));
  }
  void recover(std::string job, std::string project, std::uint64_t g) override {
    calls.push_back("docker.recover " + job + " " + project + " " + std::to_string(g));
  }
};

constexpr const char* kUuidA = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kUuidB = "00000000-0000-0000-0000-000000000000";
constexpr const char* kUuidC = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";

// The wake-ups as the router delivers them, with no other feature registered.
using DockerWakeups = sidecar::live_event_delivery::testing::RoutedFeature<Jobs, &register_lines>;

TEST_F(DockerWakeups, CheckShapeThenLaunchThenIdentifiers) {
  const auto start = [](std::string job, std::string extra = "") {
    return std::string(R"({"type":"project.preview.docker_requested","jobRef":")") + job +
           R"(","projectId":")" + kUuidA + R"(","previewId":")" + kUuidA + "\"" + extra + "}";
  };
  const auto cleanup = [](std::string extra = "") {
    return std::string(R"({"type":"project.preview.docker_cleanup_requested","jobRef":")") +
           kUuidA + R"(","projectId":")" + kUuidA + "\"" + extra + "}";
  };
  // The all-zero and the upper-case all-F forms are both delivered: neither the version digits nor
  // the letter case decides, and the text is passed on unchanged.
  EXPECT_EQ(route(start(kUuidB)), StdoutEventOutcome::delivered);
  EXPECT_EQ(route(start(kUuidC)), StdoutEventOutcome::delivered);
  EXPECT_EQ(route(start(kUuidA), 2), StdoutEventOutcome::ignored);        // replaced launch
  EXPECT_EQ(route(start("not-a-uuid"), 2), StdoutEventOutcome::ignored);  // stale: ids not read
  EXPECT_EQ(route(start("not-a-uuid")), StdoutEventOutcome::native_event_rejected);
  // An unknown member on a line for launch 2 is rejected, not ignored as a well-formed line for
  // that launch is, so the shape must be checked before the launch.
  EXPECT_EQ(route(start(kUuidA, R"(,"extra":1)"), 2), StdoutEventOutcome::native_event_rejected);
  // A clean-up names no preview, so the member that a start requires is an extra one here.
  EXPECT_EQ(route(cleanup(std::string(R"(,"previewId":")") + kUuidA + "\"")),
            StdoutEventOutcome::native_event_rejected);
  gate.stopping = true;  // quitting: starts are refused, clean-ups still taken
  EXPECT_EQ(route(start(kUuidA)), StdoutEventOutcome::ignored);
  EXPECT_EQ(route(cleanup()), StdoutEventOutcome::delivered);
  EXPECT_EQ(route(R"({"type":"project.preview.docker_requested ","jobRef":"x"})"),
            StdoutEventOutcome::ignored);  // not a wake-up: the router goes on with it
  // The whole list is compared, so the ignored and rejected lines above must have made no call.
  EXPECT_EQ(jobs.calls,
            (std::vector<std::string>{
                std::string("docker.requested ") + kUuidB + " " + kUuidA + " " + kUuidA + " 1",
                std::string("docker.requested ") + kUuidC + " " + kUuidA + " " + kUuidA + " 1",
                std::string("docker.recover ") + kUuidA + " " + kUuidA + " 1"}));
}

}  // namespace
}  // namespace caldermoss::previews::docker_events
