/*
 * Sends copy events through the dispatcher to a scripted service and checks which requests go out,
 * in what order and with which bodies. A test sets the replies, may attach a fake review to the
 * import's entry, and schedules an event. The task claims a grant, acquires the copy through a
 * stubbed data path and reports it; after a refusal or failure it claims again, settles, cleans up
 * and reports. Requests are read back from the service's log. Other tests call the cleanup
 * functions and the cancellation registry directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "copy_fixture.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/manager/dispatch/dispatch.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/copy/worker/source_copy_worker.hpp"
#include "imports/source/owned_cleanup/source_owned_cleanup.hpp"
#include "process/process.hpp"
#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"

namespace manager = caldermoss::imports::source_copy_manager;
namespace dispatch = manager::dispatch;
namespace lifecycle = caldermoss::imports::source_copy_lifecycle;
namespace worker = caldermoss::imports::source_copy_worker;
namespace cleanup = caldermoss::imports::source_owned_cleanup;
using caldermoss::imports::source_registry::SourceSelections;
using caldermoss::sidecar::testing::ScriptedAgentService;
using json = nlohmann::ordered_json;

namespace {

// Approved, idle and without an inspection, so nothing about the review itself holds a copy back.
class FakeReview : public manager::ReviewHolding {
 public:
  explicit FakeReview(std::shared_ptr<std::atomic<int>> drops) : drops_(std::move(drops)) {}
  // Counts the moment the entry lets go of its review. The counter is shared with the fixture, so
  // it can still be read once the review is gone.
  ~FakeReview() override { ++*drops_; }
  bool process_idle() override { return true; }
  std::expected<void, manager::SourceFault> stop_process(std::chrono::nanoseconds) override {
    return {};
  }
  bool approved() const override { return true; }
  std::optional<manager::InspectionBinding> inspection() const override { return std::nullopt; }

 private:
  std::shared_ptr<std::atomic<int>> drops_;
};

struct LoggedRequest {
  std::string path;
  std::string body;  // compact, in the order it was sent
};

// The reply is passed as raw text inside the usual ok and result envelope. With a positive times
// the route is used up after that many requests, and a later route for the same path can answer;
// zero leaves the member out.
json route(const std::string& path, const json& result, int times = 0) {
  json r = {{"method", "POST"},
            {"path", "/project-imports/workflow/" + path},
            {"status", 200},
            {"raw", json{{"ok", true}, {"result", result}}.dump()}};
  if (times > 0)
    r["times"] = times;
  return r;
}

class CopyFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.start_connected());
    ::chmod(projects_.path().c_str(), 0700);
    auto data = std::make_shared<worker::CopyDataPath>();
    // Stands in for the whole acquisition: it writes no files and returns an object with just a
    // kind. The counter tells a test whether the flow got this far.
    data->acquire = [this](const worker::CopyGrant&, manager::ReviewHolding&,
                           const caldermoss::imports::source_worker_http::NativeImportHttp&,
                           const worker::InspectionControl&)
        -> std::expected<std::shared_ptr<const caldermoss::json::Value>, manager::SourceFault> {
      ++acquired_;
      return std::make_shared<const caldermoss::json::Value>(
          caldermoss::json::Value{{"kind", "owned_import_copy"}});
    };
    // Answers from a flag that the test sets, so a copy can count as completed without any real
    // evidence on disk.
    data->owned.completed = [this](const cleanup::CopyPlanFields&,
                                   const worker::InspectionControl&) {
      return std::expected<bool, manager::SourceFault>(completed_.load());
    };
    data->owned.discard = [this](const cleanup::CopyPlanFields& plan,
                                 const worker::InspectionControl&) {
      ++discarded_;
      // Really removes the directory, so tests can check the disk as well as the counter.
      std::filesystem::remove_all(plan.operation_path);
      return std::expected<void, manager::SourceFault>{};
    };
    services_ = {agent_.runtime(), agent_.supervisor(), data, std::chrono::seconds(5)};
  }

  std::filesystem::path project() const { return projects_.path() / "app"; }
  // Must give the same path as operationPath in the fixture's plan, or the directory a test
  // creates is not the one that cleanup looks at.
  std::filesystem::path operation_dir() const {
    return projects_.path() /
           (std::string(".caldermoss-copy-") + copy_fixture::kOperation + ".pending");
  }

  void routes(const std::vector<json>& list) { agent_.routes(json(list).dump()); }

  // Call this before scheduling. Without a review on the entry the copy ends with source_changed
  // and acquires nothing.
  manager::EntryHandle entry_with_review() {
    auto e = *service_.entry(copy_fixture::kImport);
    e->review.value = std::make_unique<FakeReview>(review_drops_);
    return e;
  }

  // The generation here is the running supervisor's. It is separate from kGeneration, the native
  // generation that selections_ supplies and that grants carry.
  dispatch::CopyEvent event(bool stop = false, bool recovery = false) const {
    return {copy_fixture::kImport, copy_fixture::kOperation, agent_.supervisor()->generation(),
            stop, recovery};
  }

  // Schedules the event and waits for its task to end.
  bool run(dispatch::CopyEvent e) {
    // False means that the event was not scheduled or did not end within 30 seconds. True says
    // that the task ended, not that the copy succeeded.
    auto task = dispatch::schedule_copy(service_, services_, std::move(e));
    if (!task)
      return false;
    return task
        ->wait(caldermoss::async_runtime::Deadline::after(caldermoss::async_runtime::steady_clock(),
                                                          std::chrono::seconds(30)))
        .has_value();
  }

  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(agent_.dir() / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that does not parse gives a discarded value, which is
      // no object and is skipped like an entry without a path.
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_object() || !entry.contains("path"))
        continue;
      const std::string path = entry["path"].get<std::string>();
      if (!path.starts_with("/project-imports/workflow/"))
        continue;
      // A body logged as a string is kept exactly as it was sent, which lets tests compare the
      // order of members. The log keeps growing during a test, so earlier requests are returned as
      // well.
      out.push_back(
          {path.substr(std::string("/project-imports/workflow/").size()),
           entry["body"].is_string() ? entry["body"].get<std::string>() : entry["body"].dump()});
    }
    return out;
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r.path);
    return out;
  }

  // The three identity members in the order in which the report and settlement bodies carry them,
  // ready to be set between other members.
  std::string identity() const {
    return std::string("\"nativeGeneration\":\"") + copy_fixture::kGeneration + "\",\"nonce\":\"" +
           copy_fixture::kNonce + "\",\"operationRef\":\"" + copy_fixture::kOperation + "\"";
  }

  ScriptedAgentService agent_;
  caldermoss::test_support::TempDir data_;
  caldermoss::test_support::TempDir projects_;
  std::shared_ptr<SourceSelections> selections_ = std::make_shared<SourceSelections>(
      [] { return std::optional<std::string>(copy_fixture::kGeneration); });
  // Members are initialised in the order they are declared, so selections_ and data_ must stay
  // above this line.
  manager::NativeCopyImports service_{selections_, data_.path() / "copy"};
  dispatch::CopyServices services_;
  // The stubs change these inside the scheduled task, which may run on another thread than the
  // test that reads them.
  std::atomic<int> acquired_{0};
  std::atomic<int> discarded_{0};
  std::atomic<bool> completed_{false};
  std::shared_ptr<std::atomic<int>> review_drops_ = std::make_shared<std::atomic<int>>(0);
};

// One claim, one acquisition and one accepted report make the whole exchange. No settlement
// follows, because nothing is left to clean up.
TEST_F(CopyFlowTest, AcceptedCopyIsReportedOnceAndTheImportLetGo) {
  routes({route("copy-claim", copy_fixture::grant(project())),
          route("copy-complete", {{"accepted", true}})});
  entry_with_review();
  ASSERT_TRUE(run(event()));

  const auto sent = requests();
  ASSERT_EQ(paths(), (std::vector<std::string>{"copy-claim", "copy-complete"}));
  EXPECT_EQ(sent[0].body, std::string("{\"operationRef\":\"") + copy_fixture::kOperation +
                              "\",\"nativeGeneration\":\"" + copy_fixture::kGeneration + "\"}");
  // The service accepted the copy, so it stays on disk and cleanupConfirmed is false, while
  // shutdownConfirmed is already true.
  EXPECT_EQ(sent[1].body, "{\"cleanupConfirmed\":false,\"error\":null," + identity() +
                              ",\"shutdownConfirmed\":true,\"source\":{\"kind\":"
                              "\"owned_import_copy\"}}");
  EXPECT_EQ(acquired_.load(), 1);
  // The accepted copy ends the import's native state: its review goes, and so does the entry.
  EXPECT_EQ(review_drops_->load(), 1);
  EXPECT_FALSE(lifecycle::existing_entry(service_, copy_fixture::kImport).has_value());
}

TEST_F(CopyFlowTest, RefusedCopyIsSettledRemovedAndReported) {
  // Gives the cleanup something to remove; the stubbed acquisition creates no directory.
  std::filesystem::create_directory(operation_dir());
  // The first completion route serves one request and refuses the copy. The report after the
  // cleanup then falls to the second route, which accepts it.
  routes({route("copy-claim", copy_fixture::grant(project())),
          route("copy-complete", {{"accepted", false}}, 1),
          route("copy-settlement", {{"shutdownConfirmed", true}}),
          route("copy-complete", {{"accepted", true}})});
  entry_with_review();
  ASSERT_TRUE(run(event()));

  const auto sent = requests();
  ASSERT_EQ(paths(), (std::vector<std::string>{"copy-claim", "copy-complete", "copy-claim",
                                               "copy-settlement", "copy-complete"}));
  // The claim before the cleanup has its members in alphabetical order, whereas the first claim of
  // an event starts with operationRef.
  EXPECT_EQ(sent[2].body, std::string("{\"nativeGeneration\":\"") + copy_fixture::kGeneration +
                              "\",\"operationRef\":\"" + copy_fixture::kOperation + "\"}");
  EXPECT_EQ(sent[3].body, "{" + identity() + "}");
  // An ordered_json keeps members as they were sent, so the list collected below also checks their
  // order.
  const auto report = json::parse(sent[4].body);
  std::vector<std::string> members;
  for (const auto& [k, v] : report.items())
    members.push_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"cleanupConfirmed", "error", "nativeGeneration", "nonce",
                                      "operationRef", "shutdownConfirmed", "source"}));
  EXPECT_EQ(report["cleanupConfirmed"], true);
  EXPECT_EQ(report["shutdownConfirmed"], true);
  // Nobody stopped this copy: a refusal by the service is itself reported as cancelled, with a
  // null source.
  EXPECT_EQ(report["error"]["code"], "cancelled");
  EXPECT_TRUE(report["source"].is_null());
  EXPECT_EQ(discarded_.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(operation_dir()));
}

// Both cases must fail before the data path is reached, and the failure must still end in a
// completion report that names its code.
TEST_F(CopyFlowTest, FailuresReachTheReportWithTheirCode) {
  struct Case {
    const char* what;
    bool review;
    bool cancelled;
    const char* code;
  };
  const Case cases[] = {
      {"no review", false, false, "source_changed"},
      {"cancelled grant", true, true, "cancelled"},
  };
  for (const auto& c : cases) {
    // Clears the log between cases, so requests() returns what this case sent.
    std::filesystem::remove(agent_.dir() / "log.jsonl");
    auto g = copy_fixture::grant(project());
    g["cancelled"] = c.cancelled;
    routes({route("copy-claim", g), route("copy-settlement", {{"shutdownConfirmed", true}}),
            route("copy-complete", {{"accepted", true}})});
    if (c.review)
      entry_with_review();
    acquired_ = 0;
    ASSERT_TRUE(run(event())) << c.what;
    const auto sent = requests();
    ASSERT_FALSE(sent.empty()) << c.what;
    EXPECT_EQ(sent.back().path, "copy-complete") << c.what;
    EXPECT_EQ(json::parse(sent.back().body)["error"]["code"], c.code) << c.what;
    EXPECT_EQ(acquired_.load(), 0) << c.what;
  }
}

TEST_F(CopyFlowTest, RegisteredProjectIsNeverDiscarded) {
  std::filesystem::create_directory(operation_dir());
  auto g = copy_fixture::grant(project());
  g["cancelled"] = true;  // a forced removal, were the project not registered
  // Registration outweighs the cancelled flag: the work is still settled and shutdown confirmed,
  // but the directory stays and cleanupConfirmed is false.
  g["plan"]["phase"] = "registered";
  routes({route("copy-claim", g), route("copy-settlement", {{"shutdownConfirmed", true}}),
          route("copy-complete", {{"accepted", true}})});
  entry_with_review();
  ASSERT_TRUE(run(event()));

  const auto report = json::parse(requests().back().body);
  EXPECT_EQ(report["cleanupConfirmed"], false);
  EXPECT_EQ(report["shutdownConfirmed"], true);
  EXPECT_EQ(discarded_.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(operation_dir()));
}

TEST_F(CopyFlowTest, CompletedCopyIsKeptUnlessRemovalIsForced) {
  std::filesystem::create_directory(operation_dir());
  auto control = worker::cleanup_control();
  ASSERT_TRUE(control);
  // The grant is parsed as the worker would parse it, so the cleanup gets its plan fields without
  // any request being sent.
  auto plan = *caldermoss::imports::types::read_json<worker::CopyGrantForm>(
      copy_fixture::grant(project()).dump());
  completed_ = true;
  // The third argument forces removal. A result of false means that the completed copy was kept,
  // and true that nothing of it remains. An error equals neither, so these comparisons also fail
  // on an error.
  EXPECT_EQ(cleanup::discard_copy(plan.plan, *control, false, services_.data->owned), false);
  EXPECT_TRUE(std::filesystem::exists(operation_dir()));
  EXPECT_EQ(cleanup::discard_copy(plan.plan, *control, true, services_.data->owned), true);
  EXPECT_FALSE(std::filesystem::exists(operation_dir()));
  // Nothing there at all: nothing to remove.
  EXPECT_EQ(cleanup::discard_copy(plan.plan, *control, false, services_.data->owned), true);
  // A project directory left without its operation directory is not the copy's to remove.
  std::filesystem::create_directory(project());
  // Even a forced removal stops here: with the operation directory gone, nothing ties the project
  // directory to this copy, so the result is an error and not a false.
  EXPECT_EQ(cleanup::discard_copy(plan.plan, *control, true, services_.data->owned).error().kind(),
            manager::SourceFault::Kind::EvidenceIncomplete);
}

// The cancelled grant sends the flow to cleanup, which claims a second time and finds another
// nonce. It must stop there: settlement and completion have routes but are never asked for, and
// the review stays on the entry.
TEST_F(CopyFlowTest, GrantThatChangedMeanwhileStopsTheCleanup) {
  auto g = copy_fixture::grant(project());
  g["cancelled"] = true;
  auto changed = g;
  changed["nonce"] = std::string(64, 'b');
  // The first route answers one claim with the original grant, and every later claim gets the
  // changed one.
  routes({route("copy-claim", g, 1), route("copy-claim", changed),
          route("copy-settlement", {{"shutdownConfirmed", true}}),
          route("copy-complete", {{"accepted", true}})});
  entry_with_review();
  ASSERT_TRUE(run(event()));
  EXPECT_EQ(paths(), (std::vector<std::string>{"copy-claim", "copy-claim"}));
  EXPECT_EQ(review_drops_->load(), 0);
}

TEST_F(CopyFlowTest, GrantsThatAreNotThisEventsStartNoWorker) {
  struct Case {
    const char* what;
    json result;
  };
  // Well formed in every other way, so the generation alone has to turn it away.
  auto other_generation = copy_fixture::grant(project());
  other_generation["nativeGeneration"] = "4c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
  const Case cases[] = {{"no grant", nullptr}, {"another generation", other_generation}};
  for (const auto& c : cases) {
    // A null result means that the service has no grant to give. The task still ends normally, so
    // run returns true for both cases.
    routes({route("copy-claim", c.result)});
    ASSERT_TRUE(run(event())) << c.what;
    EXPECT_EQ(acquired_.load(), 0) << c.what;
    // Released: with nothing kept the import's entry is gone.
    EXPECT_FALSE(lifecycle::existing_entry(service_, copy_fixture::kImport).has_value()) << c.what;
  }
}

TEST_F(CopyFlowTest, BusyImportIgnoresOrdinaryEventsAndWaitsOnStops) {
  routes({route("copy-claim", nullptr)});
  // Holding the claim in the test makes the import look busy for as long as it is not released.
  auto busy = lifecycle::claim(service_, *service_.entry(copy_fixture::kImport));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(dispatch::schedule_copy(service_, services_, event()).has_value());

  // A stop waits for the running operation, then claims and asks for its grant.
  auto stop = dispatch::schedule_copy(service_, services_, event(true, false));
  ASSERT_TRUE(stop.has_value());
  // The stop is already scheduled and waiting at this point. Releasing the claim lets it go on,
  // and the single copy-claim below comes from it.
  busy->release();
  ASSERT_TRUE(stop->wait(caldermoss::async_runtime::Deadline::after(
      caldermoss::async_runtime::steady_clock(), std::chrono::seconds(30))));
  EXPECT_EQ(paths(), (std::vector<std::string>{"copy-claim"}));

  // One that stays busy past the settling time gives up without asking.
  services_.settle_wait = std::chrono::milliseconds(50);
  auto again = lifecycle::claim(service_, *service_.entry(copy_fixture::kImport));
  ASSERT_TRUE(again);
  ASSERT_TRUE(run(event(true, false)));
  // The log still holds the claim of the earlier stop, so a count of 1 means that this one sent
  // nothing.
  EXPECT_EQ(paths().size(), 1U);
}

TEST_F(CopyFlowTest, SecondRecoveryEventIsIgnoredWhileTheFirstChecks) {
  auto slow = route("copy-claim", nullptr);
  // Keeps the first check open for 1.5 seconds, long enough for the assertions below to see it
  // running and to have a second event turned away.
  slow["delayMs"] = 1500;
  routes({slow});
  auto first = dispatch::schedule_copy(service_, services_, event(false, true));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(service_.cancellations()->is_checking(copy_fixture::kImport));
  EXPECT_FALSE(dispatch::schedule_copy(service_, services_, event(false, true)).has_value());
  ASSERT_TRUE(first->wait(caldermoss::async_runtime::Deadline::after(
      caldermoss::async_runtime::steady_clock(), std::chrono::seconds(30))));
  // The mark must go when the task ends, or later recovery events for this import would go on
  // being ignored.
  EXPECT_FALSE(service_.cancellations()->is_checking(copy_fixture::kImport));
}

TEST_F(CopyFlowTest, HistoryExchangeCarriesTheIdentityAndMapsRefusals) {
  auto grant = *caldermoss::imports::types::read_json<worker::CopyGrantForm>(
      copy_fixture::grant(project()).dump());
  caldermoss::imports::source_worker_http::NativeImportHttp client(
      agent_.supervisor(), agent_.supervisor()->generation());
  // The request must be an object, because the identity members are merged into it. An array is
  // refused before anything is sent, as the empty log shows.
  EXPECT_EQ(grant.history(client, caldermoss::json::Value::array()).error().kind(),
            manager::SourceFault::Kind::EvidenceIncomplete);
  EXPECT_TRUE(requests().empty());

  // Answers once with HTTP status 200 and ok false, so the fault kind has to come from the error
  // code in the body and not from the status.
  json refusal = {{"method", "POST"},
                  {"path", "/project-imports/workflow/copy-git"},
                  {"status", 200},
                  {"times", 1},
                  {"raw", R"({"ok":false,"error":{"code":"copy_git_network_failed",)"
                          R"("message":"The network failed.","nextAction":"retry_stage"}})"}};
  routes({refusal, route("copy-git", {{"shutdownConfirmed", true}})});
  // On a clash the caller's member wins: the body sent has the nonce "replaced" in place of the
  // grant's, beside the grant's generation and operation.
  const caldermoss::json::Value request = {{"sourcePath", "/src"}, {"nonce", "replaced"}};
  EXPECT_EQ(grant.history(client, request).error().kind(),
            manager::SourceFault::Kind::CopyGitNetworkFailed);
  EXPECT_TRUE(grant.history(client, request).has_value());
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].body, std::string("{\"nativeGeneration\":\"") + copy_fixture::kGeneration +
                              "\",\"nonce\":\"replaced\",\"operationRef\":\"" +
                              copy_fixture::kOperation + "\",\"sourcePath\":\"/src\"}");
}

// The last two arguments of receive are stop and recovery. A plain event raises no flag, and
// recovery alone raises copy_stop, which ends a running copy but leaves recovery itself free to
// work. With stop and recovery both set, recovery_stop is raised too.
TEST(CopyCancellations, FlagsFollowTheEventKind) {
  manager::CopyCancellations registry;
  auto plain = *registry.receive("i", "o", false, false);
  EXPECT_FALSE(plain->copy_stop.stop_requested());
  auto recovery = *registry.receive("i", "o", false, true);
  // The same import and operation give the same object, so a holder of the first one sees flags
  // raised by later events.
  EXPECT_EQ(plain, recovery);
  EXPECT_TRUE(plain->copy_stop.stop_requested());
  EXPECT_FALSE(plain->recovery_stop.stop_requested());
  (void)*registry.receive("i", "o", true, true);
  EXPECT_TRUE(plain->recovery_stop.stop_requested());
}

// Time moves by hand, so both sides of the limit are tested without waiting: 149 seconds in, the
// check still shows, and at 151 it does not, although it is still held.
TEST(CopyCancellations, CheckIsShownForAtMost150Seconds) {
  caldermoss::async_runtime::ManualClock clock;
  manager::CopyCancellations registry(clock);
  auto cancellation = *registry.receive("i", "o", false, true);
  auto check = manager::RecoveryCheck::begin(cancellation, clock.now());
  ASSERT_TRUE(check);
  // One check at a time: a second cannot begin while the first is held. Dropping the first, as
  // reset does below, makes room again.
  EXPECT_FALSE(manager::RecoveryCheck::begin(cancellation, clock.now()).has_value());
  clock.advance(std::chrono::seconds(149));
  EXPECT_TRUE(registry.is_checking("i"));
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(registry.is_checking("i"));
  check.reset();
  EXPECT_TRUE(manager::RecoveryCheck::begin(cancellation, clock.now()).has_value());
}

// A line counts when a caldermoss label is followed directly by the operation directory or a path
// inside it. An editor with a file open there has no label, and a labelled run in the parent
// directory /p is not in the copy.
TEST(OwnedCleanup, OnlyLabelledWorkInTheOperationDirectoryCounts) {
  const std::string op = "/p/.caldermoss-copy-x.pending";
  const std::pair<std::string, bool> cases[] = {
      {"sh -c caldermoss-import-read:/p/.caldermoss-copy-x.pending git status\n", true},
      {"caldermoss-mobile-qa:/p/.caldermoss-copy-x.pending/tree run\n", true},
      {"vim /p/.caldermoss-copy-x.pending/tree/a.txt\n", false},
      {"caldermoss-import-read:/p rest\n", false},
  };
  for (const auto& [listing, busy] : cases)
    EXPECT_EQ(cleanup::listing_shows_work_in(listing, op), busy) << listing;
}

TEST(OwnedCleanup, ProcessListShowsALabelledRunInTheCopy) {
  caldermoss::test_support::TempDir dir;
  const auto project = dir.path() / "app";
  auto grant = *caldermoss::imports::types::read_json<worker::CopyGrantForm>(
      copy_fixture::grant(project).dump());
  auto control = worker::cleanup_control();
  ASSERT_TRUE(control);
  // True means that no labelled process was found. This check before the launch shows that the
  // later false comes from the child.
  EXPECT_EQ(cleanup::copy_processes_stopped(grant.plan, *control), true);

  caldermoss::process::LaunchOptions options;
  options.executable = std::filesystem::path("/bin/bash");
  // exec -a replaces bash with sleep under a chosen argv[0], so the process list shows the label
  // and the operation path. The path does not have to exist for this.
  options.argv = {
      "bash", "-c",
      "exec -a 'caldermoss-import-read:" + grant.plan.operation_path.string() + "' sleep 30"};
  options.environment = {"PATH=/usr/bin:/bin"};
  auto child = caldermoss::process::Child::spawn(std::move(options));
  ASSERT_TRUE(child);
  // The spawned bash needs a moment before it becomes the labelled process, so the list is read
  // repeatedly until the run shows.
  EXPECT_TRUE(caldermoss::test_support::eventually([&] {
    auto again = worker::cleanup_control();
    return cleanup::copy_processes_stopped(grant.plan, *again) == false;
  }));
}

}  // namespace
