// Copy events and import changes as the agent service writes them, through the line registry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "copy_fixture.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/manager/lines/lines.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/types/records_json.hpp"
#include "scripted_agent_service.hpp"
#include "sidecar/stdout_events/stdout_events.hpp"
#include "test_support/test_support.hpp"

namespace manager = caldermoss::imports::source_copy_manager;
namespace lifecycle = caldermoss::imports::source_copy_lifecycle;
namespace worker = caldermoss::imports::source_copy_worker;
namespace types = caldermoss::imports::types;
namespace live = caldermoss::sidecar::live_event_delivery;
using caldermoss::imports::source_registry::SourceSelections;
using caldermoss::sidecar::testing::ScriptedAgentService;
using json = nlohmann::ordered_json;

namespace {

// The router needs a sink to be built. This one accepts each event and drops it, and reports that
// no window exists, so the tests observe only requests and import state.
class NoPage final : public live::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const caldermoss::json::Value&) override {
    return {};
  }
  bool window_exists(std::string_view) const override { return false; }
};

// A review that never stands in the way: it is approved, has no process running and has no
// inspection bound to it. Stopping succeeds at once, without using the time allowed.
class NoReview : public manager::ReviewHolding {
 public:
  bool process_idle() override { return true; }
  std::expected<void, manager::SourceFault> stop_process(std::chrono::nanoseconds) override {
    return {};
  }
  bool approved() const override { return true; }
  std::optional<manager::InspectionBinding> inspection() const override { return std::nullopt; }
};

json copy_event() {
  return {{"type", "project.import.copy"},
          {"importRef", copy_fixture::kImport},
          {"operationRef", copy_fixture::kOperation},
          {"stopRequested", false},
          {"recovery", false}};
}

// Wraps a result in the success envelope of a scripted reply. ok(nullptr) is therefore still a
// success, with a null result, which is how a claim says there is nothing to copy.
json ok(json result) {
  return {{"ok", true}, {"result", std::move(result)}};
}

// Wires a scripted agent service to the real router, line registry and copy manager, with only the
// data path faked. A test scripts replies, queues event lines, then calls start_connected; from
// there the lines pass through the supervisor to the router, and the test polls until the copy
// state settles.
class RoutedCopyTest : public ::testing::Test {
 protected:
  RoutedCopyTest()
      : agent_([this](caldermoss::sidecar::SupervisorConfig& config) {
          config.route_event = [this](std::string_view line, std::uint64_t generation) {
            return router_.route(line, generation);
          };
        }) {
    gate_.attach(agent_.supervisor());
    auto data = std::make_shared<worker::CopyDataPath>();
    // Stands in for the copying itself: it counts the call and returns a small value without
    // touching the disk, so acquired_ tells how many copies were really begun.
    data->acquire = [this](const worker::CopyGrant&, manager::ReviewHolding&,
                           const caldermoss::imports::source_worker_http::NativeImportHttp&,
                           const worker::InspectionControl&)
        -> std::expected<std::shared_ptr<const caldermoss::json::Value>, manager::SourceFault> {
      ++acquired_;
      return std::make_shared<const caldermoss::json::Value>(
          caldermoss::json::Value{{"kind", "owned_import_copy"}});
    };
    services_ = std::make_shared<manager::NativeCopyImports>(selections_, data_.path() / "copy");
    // The services are put together each time this callback is called, from members that live as
    // long as the fixture. The last one records the import whose jobs are to be stopped.
    EXPECT_TRUE(manager::lines::register_lines(router_.lines(), [this, data] {
      return std::optional<manager::lines::Services>(manager::lines::Services{
          services_, {agent_.runtime(), agent_.supervisor(), data}, [this](const std::string& ref) {
            // The test reads the list while it polls, so both sides take the mutex.
            std::lock_guard lock(revoked_mutex_);
            revoked_.push_back(ref);
          }});
    }));
    ::setenv("DEV_SIDECAR_EVENTS", (agent_.dir() / "events.jsonl").c_str(), 1);
    ::setenv("DEV_SIDECAR_IMPORTS", (agent_.dir() / "imports.json").c_str(), 1);
  }
  // Environment variables belong to the whole process. Left set, they would point later tests at
  // files in a directory that is gone.
  ~RoutedCopyTest() override {
    ::unsetenv("DEV_SIDECAR_EVENTS");
    ::unsetenv("DEV_SIDECAR_IMPORTS");
  }

  // Replaces the whole script on each call. The temporary stream closes at the end of the
  // statement, so the file is complete before the agent is started.
  void script(const json& steps) { std::ofstream(agent_.dir() / "imports.json") << steps.dump(); }
  // Appends one event as a single line: dump() without an indent writes no line breaks, so each
  // call adds exactly one record.
  void send(const json& line) {
    std::ofstream(agent_.dir() / "events.jsonl", std::ios::app) << line.dump() << '\n';
  }

  // Returns the workflow requests in the order listed, cut to their last part:
  // "/project-imports/workflow/copy-claim" becomes "copy-claim". Other requests are skipped.
  std::vector<std::string> import_paths() const {
    std::vector<std::string> out;
    for (const auto& path : caldermoss::test_support::application_request_paths(agent_.requests()))
      if (path.starts_with("/project-imports/workflow/"))
        out.push_back(path.substr(std::string("/project-imports/workflow/").size()));
    return out;
  }

  caldermoss::test_support::TempDir data_;
  caldermoss::test_support::TempDir projects_;
  NoPage page_;
  caldermoss::sidecar::stdout_events::SupervisorConnectionGate gate_;
  // Built from page_ and gate_, so it has to stay declared after both and before agent_.
  caldermoss::sidecar::stdout_events::StdoutEventRouter router_{page_, gate_};
  ScriptedAgentService agent_;
  // Reports the same generation that the fixture grant carries as its nativeGeneration.
  std::shared_ptr<SourceSelections> selections_ = std::make_shared<SourceSelections>(
      [] { return std::optional<std::string>(copy_fixture::kGeneration); });
  std::shared_ptr<manager::NativeCopyImports> services_;
  // Atomic because the tests poll it while a copy may be running.
  std::atomic<int> acquired_{0};
  // The imports whose imported-command jobs were told to stop.
  std::mutex revoked_mutex_;
  std::vector<std::string> revoked_;
};

TEST_F(RoutedCopyTest, ResentCopyEventCopiesOnce) {
  // The second claim finds nothing left to copy, as the service answers once it has the copy.
  script(
      {{"copy-claim",
        {{{"reply", ok(copy_fixture::grant(projects_.path() / "app"))}}, {{"reply", ok(nullptr)}}}},
       {"copy-complete", {{{"reply", ok({{"accepted", true}})}}}}});
  (*services_->entry(copy_fixture::kImport))->review.value = std::make_unique<NoReview>();
  // Both lines are queued before the service starts, so the repeat is already waiting when the
  // first is handled.
  send(copy_event());
  send(copy_event());
  ASSERT_TRUE(agent_.start_connected());

  // Waits for two things: one completion request, and the import's entry being gone. Checking the
  // copy count sooner could miss a second copy still under way.
  ASSERT_TRUE(caldermoss::test_support::eventually([&] {
    const auto paths = import_paths();
    return std::count(paths.begin(), paths.end(), "copy-complete") == 1 &&
           !lifecycle::existing_entry(*services_, copy_fixture::kImport);
  }));
  EXPECT_EQ(acquired_.load(), 1);
}

// Both scripted completion replies are dropped, so the worker never learns whether the service
// took the copy.
TEST_F(RoutedCopyTest, LostCompletionReplyEndsTheWorkerWithoutMore) {
  script({{"copy-claim", {{{"reply", ok(copy_fixture::grant(projects_.path() / "app"))}}}},
          {"copy-complete", {{{"drop", true}}, {{"drop", true}}}}});
  (*services_->entry(copy_fixture::kImport))->review.value = std::make_unique<NoReview>();
  send(copy_event());
  ASSERT_TRUE(agent_.start_connected());

  ASSERT_TRUE(caldermoss::test_support::eventually([&] {
    auto e = lifecycle::existing_entry(*services_, copy_fixture::kImport);
    // The entry exists before the worker starts, so an unclaimed entry alone proves nothing.
    // Requiring one acquisition first means the claim was released after the copy had been made.
    return acquired_.load() == 1 && e && !(*e)->claimed.load();
  }));
  // Nothing is cleaned up or reported by the worker again: the copy stays for the service to
  // reconcile.
  const auto paths = import_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "copy-claim"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "copy-settlement"), 0);
  // The outcome is unknown, so the entry remains and is not marked terminal, in contrast to the
  // resent event above, where it disappears.
  EXPECT_FALSE((*lifecycle::existing_entry(*services_, copy_fixture::kImport))->terminal.load());
}

TEST_F(RoutedCopyTest, CancelledImportStopsAndLetsGoOfItsReview) {
  // Keeping this pointer lets the test read the entry's flags after the manager no longer finds
  // it.
  auto entry = *services_->entry(copy_fixture::kImport);
  entry->review.value = std::make_unique<NoReview>();
  types::StatusView view;
  view.import_ref = copy_fixture::kImport;
  view.revision = 4;
  view.label = "Project";
  view.status = types::Status::cancelled;
  view.summary = "The import was cancelled.";
  view.ui_ref = "6a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  // The view is written by its own form and then parsed into the event, so the line has the real
  // member names and spellings instead of a copy kept by hand.
  caldermoss::json::Value written;
  types::StatusViewForm::write(view, written);
  send(json{{"type", "project.import.changed"}, {"view", json::parse(written.dump())}});
  ASSERT_TRUE(agent_.start_connected());

  ASSERT_TRUE(caldermoss::test_support::eventually(
      [&] { return !lifecycle::existing_entry(*services_, copy_fixture::kImport); }));
  EXPECT_TRUE(entry->stop.stop_requested());
  EXPECT_TRUE(entry->discarded.load());
  // Its imported-command jobs are told to stop after the copy settles.
  EXPECT_TRUE(caldermoss::test_support::eventually([&] {
    std::lock_guard lock(revoked_mutex_);
    // Comparing the whole list checks that just this import was named, and once. It is polled
    // separately because the entry can vanish before the callback runs.
    return revoked_ == std::vector<std::string>{copy_fixture::kImport};
  }));
}

}  // namespace
