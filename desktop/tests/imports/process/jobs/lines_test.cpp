// The agent service's job requests as the line router hands them on.

#include <gtest/gtest.h>

#include <atomic>

#include "imports/process/jobs/lines/process_lines.hpp"
#include "process_fixture.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_lines {
namespace {

namespace live = sidecar::live_event_delivery;
namespace fixture = grant_fixture;

// Takes whatever is emitted and reports success, and says that no window exists, so the outcomes
// below cannot come from a page that failed to take an event.
class NoPage final : public live::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const json::Value&) override {
    return {};
  }
  bool window_exists(std::string_view) const override { return false; }
};

// Generation 7 is the live launch.
class Launches final : public live::ConnectionGate {
 public:
  bool connection_is_current(std::uint64_t generation) const override { return generation == 7; }
  // Gives the same answer as the check above, so the test does not depend on which of the two a
  // deliverer asks.
  bool import_cleanup_connection_is_current(std::uint64_t generation) const override {
    return generation == 7;
  }
};

TEST(ProcessLinesTest, ALiveRequestForAJobReachesTheService) {
  auto runtime = std::make_shared<async_runtime::Runtime>();
  std::atomic<int> started{0};
  std::atomic<std::uint64_t> generation{0};
  process_jobs::JobsOptions options;
  options.runtime = runtime;
  // The generation is stored before the count goes up. The test waits for the count to reach 1 and
  // reads the generation after that, so it cannot see the initial 0.
  options.worker = [&](const process_jobs::JobRequest& request) {
    generation.store(request.generation);
    started.fetch_add(1);
  };
  auto jobs = process_jobs::NativeImportProcessJobs::create(std::move(options));
  // A null supervisor is enough here: the worker above replaces the real one, so no agent service
  // has to run.
  const platform::App app = process_fixture::make_app(nullptr);
  bool present = false;
  live::LineRegistry registry;
  // Registration happens while `present` is still false. The callback holds it by reference, so
  // setting it to true later makes the services available without registering again.
  ASSERT_TRUE(register_lines(registry, [&]() -> std::optional<Services> {
    if (!present)
      return std::nullopt;
    return Services{app, jobs};
  }));
  const live::LineDeliverer* deliver = registry.find("project.import.process_requested");
  ASSERT_NE(deliver, nullptr);
  NoPage page;
  Launches launches;
  const auto line = [&](const std::string& text, std::uint64_t gen) {
    return (*deliver)(live::EventLine{text, gen, page, launches});
  };
  const std::string request =
      R"({"type":"project.import.process_requested","jobRef":")" + fixture::kJob + R"("})";

  EXPECT_EQ(line(request, 7), live::StdoutEventOutcome::ignored);  // before the services exist
  present = true;
  EXPECT_EQ(line(request, 6), live::StdoutEventOutcome::ignored);  // a replaced launch's line
  // The generation is current and the services exist, so only the text can be at fault: "j" is not
  // an accepted job reference.
  EXPECT_EQ(line(R"({"type":"project.import.process_requested","jobRef":"j"})", 7),
            live::StdoutEventOutcome::native_event_rejected);
  // The job reference is a good one this time. The unknown key alone gets the line rejected; it is
  // not skipped over.
  EXPECT_EQ(line(R"({"type":"project.import.process_requested","jobRef":")" + fixture::kJob +
                     R"(","extra":1})",
                 7),
            live::StdoutEventOutcome::native_event_rejected);
  // None of the four lines above, ignored or rejected, may leave a job in the table.
  EXPECT_EQ(jobs->jobs().size(), 0u);
  EXPECT_EQ(line(request, 7), live::StdoutEventOutcome::delivered);
  // The job is looked up without waiting, since it must be in the table once the deliverer has
  // returned. Only the worker's start is polled for.
  ASSERT_TRUE(jobs->jobs().get(fixture::kJob));
  ASSERT_TRUE(test_support::eventually([&] { return started.load() == 1; }));
  EXPECT_EQ(generation.load(), 7u);
}

}  // namespace
}  // namespace caldermoss::imports::process_lines
