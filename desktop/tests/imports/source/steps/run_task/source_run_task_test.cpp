// A source step run against the development agent service on a real folder: the step is begun,
// its native work done on the pool, and what it found (or what stopped it) is completed with the
// service; the journal and the reconciliation flag say what is left to settle.

#include "imports/source/steps/run_task/source_run_task.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../copy/worker/copy_fixture.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/manager/source_recovery/source_recovery.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_run_task {
namespace {

namespace fs = std::filesystem;
namespace recovery = source_copy_manager::source_recovery;
namespace lifecycle = source_copy_lifecycle;
using Json = nlohmann::ordered_json;
using Kind = SourceFault::Kind;

// Fixed ids let the tests compare whole JSON bodies. kGeneration has to be the same in the
// registry, in stored() and in the owner of a begun step, and kBoot the same in the run and in the
// reconciliation.
constexpr const char* kImport = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
constexpr const char* kGeneration = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kSelection = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kBoot = "1d2b1c4e-7a6f-4e3d-8c2b-1a0f9e8d7c6b";
constexpr const char* kRoot = "3a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Pads the number to the twelve digits of the last group, so operation(90) ends in 000000000090.
// Distinct numbers give distinct operations, which also name the journal files. Pass a
// non-negative number.
std::string operation(int n) {
  const std::string digits = std::to_string(n);
  return "5e0f4c1a-8b2d-4c3e-9f10-" + std::string(12 - digits.size(), '0') + digits;
}

// The default selection is the one SetUp registers; passing another id makes the service name a
// pick this process doesn't hold. The import revision varies while source_revision stays 1, the
// value completions must echo.
source_types::StoredSource stored(std::uint64_t revision,
                                  const std::string& selection = kSelection) {
  source_types::StoredSource s;
  s.import_ref = kImport;
  s.revision = revision;
  s.source_revision = 1;
  s.selection = source_types::PendingSelection{source_types::SourceMode::local, selection, 1,
                                               "widget", false};
  s.native_generation = kGeneration;
  s.can_select = true;
  return s;
}

// The workflow as the service answers a completion: taken (`completed`), or still open.
recovery::WorkflowState state(std::uint64_t revision, const std::string& op, bool completed) {
  recovery::WorkflowState s;
  s.view.import_ref = kImport;
  s.view.revision = revision;
  s.view.label = "widget";
  s.view.status = types::Status::running;
  s.view.summary = "Checking the source.";
  s.view.ui_ref = "6a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  s.source = stored(revision);
  // Exactly one of the two is set: the completion id names the operation as taken, or the
  // operation is listed as still open. Reconciliation hangs on this difference.
  if (completed)
    s.source_completion_id = op;
  else
    s.source_operation = recovery::SourceOperation{op, std::nullopt, std::nullopt};
  return s;
}

// The record is written by its own form and parsed again, so the scripted reply has the shape the
// client's reader expects and no second, hand-kept copy of the field names is needed.
template <class F>
Json ok(const typename F::type& record) {
  json::Value out;
  F::write(record, out);
  return {{"ok", true}, {"result", Json::parse(out.dump())}};
}

// A refusal is carried in the body: answers() sends it with status 200 like any other reply, so
// only "ok" tells the two apart.
Json refusal() {
  return {{"ok", false},
          {"error",
           {{"code", "revision_conflict"},
            {"message", "The import changed. Review it again."},
            {"nextAction", "review_source"}}}};
}

// A review slot whose process was never seen to end.
class RunningHolding final : public source_copy_manager::ReviewHolding {
 public:
  // Never idle, and stopping fails as well, so neither way of learning that the process ended can
  // succeed for a step that finds this in its slot.
  bool process_idle() override { return false; }
  std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds) override {
    return std::unexpected(Kind::ShutdownUnconfirmed);
  }
  bool approved() const override { return false; }
  std::optional<source_copy_manager::InspectionBinding> inspection() const override {
    return std::nullopt;
  }
};

// Joins a scripted agent service, a real folder with a confirmed pick, and the service under test
// with its copy folder in a temporary directory. A test scripts the replies, runs a step, then
// reads the request log, the journal and the entry.
class SourceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.start_connected());
    // The temporary directory is resolved first because canonical needs an existing path, and
    // "widget" is only created on the next line. Any link in the temporary path is gone before the
    // folder is opened by identity.
    folder_ = fs::canonical(source_dir_.path()) / "widget";
    fs::create_directory(folder_);
    test_support::write_file(folder_ / "a.txt", "a\n");
    // This file is what makes an inspection report environment file candidates as "present", and
    // what an approval of all changes must leave out.
    test_support::write_file(folder_ / ".env", "TOKEN=secret\n");

    // Operation 90 belongs to the pick alone; the steps in the tests use other numbers, so the two
    // can't be mistaken for each other.
    auto lease = selections_->acquire({{kImport, operation(90), 1}, std::nullopt});
    ASSERT_TRUE(lease);
    auto folder =
        file_access::SourceDirectory::open_matching(folder_, file_access::identities_equal);
    ASSERT_TRUE(folder);
    // The mode, reference, revision, label and flag repeat those in stored(). A step only finds
    // the folder if the selection the service names is the one registered here.
    ASSERT_TRUE(lease->register_pick(
        {source_types::SourceMode::local, kSelection, 1, "widget", false}, std::move(*folder)));
    // The pick goes through the same stages as a real one: registered with its open folder, marked
    // as being submitted, then confirmed for the import. The lease is local and ends with SetUp,
    // before a test starts its step.
    ASSERT_TRUE(lease->submitting());
    ASSERT_TRUE(lease->confirmed(kImport, true));

    runs_.pool = agent_.runtime();
    // The native tools come from the fixture's tree and not from the machine's installation, so
    // results don't depend on what is installed there.
    runs_.capture_runtime = [this] {
      return source_import_runtime::NativeImportRuntime::capture_paths(
          tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
    };
    runs_.boot = [] { return std::optional<std::string>(kBoot); };
    // The step calls this while it runs, which makes it a hook as well: one test replaces it to
    // ask for a stop in the middle of the work.
    runs_.actions.policy = [] {
      return source_selection_policy::SourceSelectionPolicy::create({});
    };
  }

  // Each reply is good for one request. A route that is asked twice must be listed twice, as the
  // copy claims are further down.
  void answers(const std::vector<std::pair<std::string, Json>>& replies) {
    Json routes = Json::array();
    for (const auto& [path, body] : replies)
      routes.push_back({{"method", "POST"},
                        {"path", "/project-imports/workflow/" + path},
                        {"status", 200},
                        {"raw", body.dump()},
                        {"times", 1}});
    agent_.routes(routes.dump());
  }

  std::expected<SourceRun, std::string> run(const std::string& op, std::uint64_t revision,
                                            const std::string& action,
                                            Json payload = Json::object(),
                                            bool with_destination = false) {
    // The payload crosses from the test's JSON type to the application's as text. The destination
    // stays empty unless asked for, which an inspection needs in order to send it as null.
    SourceAction step{kImport,     op, revision, action, json::Value::parse(payload.dump()),
                      std::nullopt};
    if (with_destination)
      step.destination = source_acquisition_types::ReviewedDestination{"app", kRoot};
    return run_source(service_, runs_, client(), step);
  }

  // Begins at revision 2 and is answered with revision 3, so a step that follows this one in a
  // test has to expect 3.
  std::expected<SourceRun, std::string> inspect(int n) {
    answers({{"source-begin", ok<source_types::StoredSourceForm>(stored(2))},
             {"source-complete", ok<recovery::WorkflowStateForm>(state(3, operation(n), true))}});
    return run(operation(n), 2, "inspect");
  }

  // Built anew for each call so that it carries the supervisor's generation at that moment.
  source_worker_http::NativeImportHttp client() const {
    return {agent_.supervisor(), agent_.supervisor()->generation()};
  }

  // The bodies the agent service received on one workflow route, in order, as sent.
  std::vector<std::string> sent(const std::string& route) const {
    // The log is read from its start on every call, so counts add up over the whole test, across
    // several runs. A string body is returned untouched, which lets tests compare two requests
    // byte for byte.
    std::vector<std::string> out;
    std::ifstream in(agent_.dir() / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns an incomplete line into a discarded value, which
      // is_object() then skips.
      auto e = Json::parse(line, nullptr, false);
      if (e.is_object() && e.value("path", "") == "/project-imports/workflow/" + route)
        out.push_back(e["body"].is_string() ? e["body"].get<std::string>() : e["body"].dump());
    }
    return out;
  }
  // Gives a null value if the route was never called, so a comparison fails normally instead of
  // reaching into an empty list.
  Json last(const std::string& route) const {
    const auto bodies = sent(route);
    return bodies.empty() ? Json() : Json::parse(bodies.back());
  }

  std::vector<std::string> journal_files() const {
    std::vector<std::string> out;
    // With the error code, a copy folder that doesn't exist yet gives an empty list instead of an
    // exception. Sorting is needed because directory order is unspecified.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_.path() / "copy", ec)) {
      if (e.path().filename().string().starts_with("source-check-"))
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The handle refers to the service's own entry, so what a test puts into the review or
  // completion slot is what the next step finds.
  source_copy_manager::EntryHandle entry() { return *service_.entry(kImport); }

  sidecar::testing::ScriptedAgentService agent_;
  test_support::TempDir data_;
  test_support::TempDir source_dir_;
  fs::path folder_;
  git_fixture::RuntimeTree tree_;
  std::shared_ptr<source_registry::SourceSelections> selections_ =
      std::make_shared<source_registry::SourceSelections>(
          [] { return std::optional<std::string>(kGeneration); });
  // Declared after the selections and the temporary folder it is built from. Members are destroyed
  // in reverse, so the service is gone before its folder is removed.
  source_copy_manager::NativeCopyImports service_{selections_, data_.path() / "copy"};
  RunServices runs_;
};

TEST_F(SourceRunTest, AnInspectionIsBegunCompletedAndLeavesNothingToSettle) {
  auto ran = inspect(1);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(ran->follow_up);
  ASSERT_TRUE(ran->reply.is_success());

  const Json begin = last("source-begin");
  // Compares the whole body, so an extra or missing field fails too. In ordered_json the order of
  // the keys counts as well.
  EXPECT_EQ(begin, (Json{{"importRef", kImport},
                         {"expectedRevision", 2},
                         {"operationId", operation(1)},
                         {"owner", {{"generation", kGeneration}, {"boot", kBoot}}},
                         {"action", "inspect"},
                         {"inspectionRef", nullptr},
                         {"destination", nullptr}}));
  const Json completion = last("source-complete");
  EXPECT_EQ(completion["inspection"]["status"], "ready") << completion.dump();
  EXPECT_EQ(completion["expectedRevision"], 2);
  EXPECT_EQ(completion["sourceRevision"], 1);
  EXPECT_EQ(completion["shutdownConfirmed"], true);
  EXPECT_TRUE(completion["review"].is_null());
  EXPECT_TRUE(completion["destination"].is_null());
  EXPECT_EQ(completion["environmentFileCandidates"], "present");

  // Acknowledged and settled: nothing is left pending, in the journal or in the entry.
  EXPECT_TRUE(journal_files().empty());
  EXPECT_FALSE(service_.source_reconciliation_needed(kImport));
  EXPECT_FALSE(service_.source_check_active(kImport));
  EXPECT_FALSE(entry()->completion.value.has_value());
  // The result can also hold an error; comparing with false checks both that the review could be
  // read and that there is none. An inspection alone approves nothing.
  EXPECT_EQ(service_.has_current_review(kImport), false);
  // The reference is taken from the completion that was sent, which ties what the service was told
  // to what this process still holds.
  EXPECT_TRUE(service_.inspection_available(
      kImport, {kImport, 1, completion["inspection"]["inspectionRef"].get<std::string>(), false}));
}

TEST_F(SourceRunTest, ApprovingEveryFileLeavesTheApprovedReviewTheCopyNeeds) {
  // The approval needs a finished inspection in the entry and its reference in the payload; this
  // run provides both and moves the import to revision 3.
  ASSERT_TRUE(inspect(1));
  const std::string inspection = last("source-complete")["inspection"]["inspectionRef"];
  answers({{"source-begin", ok<source_types::StoredSourceForm>(stored(3))},
           {"source-complete", ok<recovery::WorkflowStateForm>(state(4, operation(2), true))}});
  // No entry is named: entryRefs is empty and allChanges stands for the selection.
  auto ran = run(operation(2), 3, "approve_source",
                 {{"inspectionRef", inspection},
                  {"contentChoice", "selected_files"},
                  {"prBase", nullptr},
                  {"entryRefs", Json::array()},
                  {"allChanges", true}},
                 true);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(ran->follow_up);

  const Json completion = last("source-complete");
  // The folder holds two files, a.txt and .env, so a count of one means just a.txt was taken.
  ASSERT_TRUE(completion["review"].is_object()) << completion.dump();
  // The secret file is never part of what is approved.
  EXPECT_EQ(completion["review"]["selected"]["entries"], 1);
  EXPECT_EQ(completion["review"]["inspectionRef"], inspection);
  EXPECT_EQ(completion["destination"], (Json{{"projectName", "app"}, {"workspaceRootId", kRoot}}));
  EXPECT_EQ(service_.has_current_review(kImport), true);

  // While a step holds the review, the view is told so at once instead of waiting for it.
  std::lock_guard held(entry()->review.mutex);
  // The mutex is held by this same thread, so a lookup that waited for it would hang the test
  // instead of returning the error.
  EXPECT_EQ(service_.has_current_review(kImport).error(),
            "The selected source is still being checked.");
}

// A fault in the native work is not an error of the run: run_source still succeeds, the completion
// carries the fault as a blocker, and follow_up is set.
TEST_F(SourceRunTest, AFaultOfTheStepIsReportedAsABlockedInspection) {
  struct Case {
    const char* name;
    const char* selection;
    Json payload;
    bool stop_during_step;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"a pick of another run", "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", Json::object(), false,
       "source_changed"},
      {"an unknown reading mode",
       kSelection,
       {{"localMode", "sideways"}},
       false,
       "evidence_incomplete"},
      {"a stop asked for during the step", kSelection, Json::object(), true, "cancelled"},
  };
  // Incremented before use, so the three cases run as operations 11, 12 and 13 and their journal
  // files can't collide.
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = operation(++n);
    // The stop flag is copied into the hook, which is replaced for each case; only the third one
    // asks for a stop.
    runs_.actions.policy = [this, stop = c.stop_during_step] {
      if (stop)
        service_.stop(kImport);
      return source_selection_policy::SourceSelectionPolicy::create({});
    };
    answers({{"source-begin", ok<source_types::StoredSourceForm>(stored(2, c.selection))},
             {"source-complete", ok<recovery::WorkflowStateForm>(state(3, op, true))}});
    auto ran = run(op, 2, "inspect", c.payload);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->follow_up);
    EXPECT_TRUE(ran->reply.is_success());
    const Json completion = last("source-complete");
    EXPECT_EQ(completion["operationId"], op);
    const Json& inspection = completion["inspection"];
    EXPECT_EQ(inspection["status"], "blocked") << inspection.dump();
    EXPECT_EQ(inspection["blocker"]["code"], c.code) << inspection.dump();
    // The blocker is reported against the selection the service named when the step began, not the
    // one registered here. The first case shows it, since there the two differ.
    EXPECT_EQ(inspection["selectionRef"], c.selection);
    EXPECT_EQ(inspection["complete"], false);
    // Blocked is still settled: everything stopped and the service took the completion, so the
    // journal is cleared just as after a success.
    EXPECT_EQ(completion["shutdownConfirmed"], true);
    EXPECT_TRUE(journal_files().empty());
    EXPECT_FALSE(service_.source_reconciliation_needed(kImport));
  }
}

TEST_F(SourceRunTest, AProcessNotSeenToStopIsReportedAndLeftForReconciliation) {
  // Placed in the slot before the run, so the step meets an earlier review whose process it must
  // stop first and can't.
  entry()->review.value = std::make_unique<RunningHolding>();
  // The operation stays open in this answer, which is accepted because the completion itself said
  // shutdown was not confirmed. The same answer is an error once shutdown was confirmed, as a
  // later test shows.
  answers({{"source-begin", ok<source_types::StoredSourceForm>(stored(2))},
           {"source-complete", ok<recovery::WorkflowStateForm>(state(3, operation(1), false))}});
  auto ran = run(operation(1), 2, "inspect");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->follow_up);
  const Json completion = last("source-complete");
  EXPECT_EQ(completion["shutdownConfirmed"], false);
  EXPECT_EQ(completion["inspection"]["blocker"]["message"],
            "Import shutdown could not be confirmed.");
  // The journal says the step started and nothing more: a later command must settle it.
  EXPECT_EQ(journal_files(),
            (std::vector<std::string>{"source-check-" + operation(1) + "-prepared.json",
                                      "source-check-" + operation(1) + "-started.json"}));
  EXPECT_TRUE(service_.source_reconciliation_needed(kImport));
}

TEST_F(SourceRunTest, ARefusedBeginEndsTheRunWithNothingLeftBehind) {
  answers({{"source-begin", refusal()}});
  auto ran = run(operation(1), 2, "inspect");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(ran->follow_up);
  // The refusal arrives as a reply within a successful run; ran would hold an error only if no
  // usable answer came back.
  ASSERT_FALSE(ran->reply.is_success());
  EXPECT_EQ(ran->reply.error()->message, "The import changed. Review it again.");
  EXPECT_TRUE(sent("source-complete").empty());
  // A definite no means the step never started, so even the prepared record is removed.
  EXPECT_TRUE(journal_files().empty());
  EXPECT_FALSE(service_.source_reconciliation_needed(kImport));
}

TEST_F(SourceRunTest, ABeginWithoutAnAnswerLeavesThePreparedJournalForReconciliation) {
  // Written by hand because answers() always sends a reply, and here the connection has to be
  // dropped after the request.
  agent_.routes(Json::array({{{"method", "POST"},
                              {"path", "/project-imports/workflow/source-begin"},
                              {"status", 200},
                              {"body", nullptr},
                              {"drop", true}}})
                    .dump());
  auto ran = run(operation(1), 2, "inspect");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "The import service could not be reached.");
  // Without an answer it is unknown whether the service began the step, so the prepared record
  // must stay. No started record exists, because native work waits for the answer.
  EXPECT_EQ(journal_files(),
            (std::vector<std::string>{"source-check-" + operation(1) + "-prepared.json"}));
  EXPECT_TRUE(service_.source_reconciliation_needed(kImport));
  EXPECT_TRUE(sent("source-complete").empty());
}

TEST_F(SourceRunTest, ABusyImportIsNotBegun) {
  // The claim is kept in a local for the rest of the test, so the import is still busy when the
  // run asks for it.
  auto busy = lifecycle::claim(service_, entry());
  ASSERT_TRUE(busy);
  auto ran = run(operation(1), 2, "inspect");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "The current native import operation is still settling.");
  // The run is turned away before the journal is written or the service asked, so there is nothing
  // to undo.
  EXPECT_TRUE(sent("source-begin").empty());
  EXPECT_TRUE(journal_files().empty());
}

TEST_F(SourceRunTest, AnUnacknowledgedCompletionIsKeptAndDeliveredAgainByReconciliation) {
  // The service answers as if the operation were still open although every process stopped.
  answers({{"source-begin", ok<source_types::StoredSourceForm>(stored(2))},
           {"source-complete", ok<recovery::WorkflowStateForm>(state(3, operation(1), false))}});
  auto ran = run(operation(1), 2, "inspect");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "Source completion acknowledgment could not be confirmed.");
  // The completion is kept in memory as well as in the journal, since the native work is done and
  // only its delivery is in doubt.
  EXPECT_TRUE(entry()->completion.value.has_value());
  EXPECT_TRUE(service_.source_reconciliation_needed(kImport));
  const auto files = journal_files();
  EXPECT_NE(std::find(files.begin(), files.end(), "source-check-" + operation(1) + "-stopped.json"),
            files.end());
  // The "stopped" record is the completion exactly as it was sent.
  EXPECT_EQ(test_support::read_file(data_.path() / "copy" /
                                    ("source-check-" + operation(1) + "-stopped.json")),
            sent("source-complete").back());

  answers({{"source-complete", ok<recovery::WorkflowStateForm>(state(4, operation(1), true))}});
  // The inputs hold plain pointers to the client and the port, so both are locals that outlive the
  // call to reconcile_source.
  const auto client_now = client();
  const auto port = source_completion::completion_port(service_);
  recovery::ReconcileInputs inputs;
  inputs.client = &client_now;
  inputs.completions = &port;
  // The same boot id as the one the step was begun with.
  inputs.current_boot = [] { return std::optional<std::string>(kBoot); };
  const recovery::Outcome settled = recovery::reconcile_source(service_, kImport, inputs);
  ASSERT_FALSE(settled.error) << *settled.error;
  ASSERT_TRUE(settled.reply && settled.reply->is_success());
  EXPECT_EQ(sent("source-complete").size(), 2u);
  // The stored completion is sent again as it was, not rebuilt: it still expects revision 2
  // although the first answer already spoke of revision 3.
  EXPECT_EQ(sent("source-complete")[0], sent("source-complete")[1]);
  EXPECT_FALSE(entry()->completion.value.has_value());
  EXPECT_TRUE(journal_files().empty());
  EXPECT_FALSE(service_.source_reconciliation_needed(kImport));
}

// A GitHub approval that failed after its copy was reserved hands the copy back: the service says
// whether the copy is still the application's to remove, and the removal is reported.
TEST_F(SourceRunTest, AFailedGithubApprovalClaimsItsReservedCopyBack) {
  const fs::path projects = fs::canonical(data_.path()) / "projects";
  fs::create_directories(projects);
  // The fixture's operation id is used because its plan and grant are made for that id; the step,
  // the reservation and the pending folder's name must all agree with it.
  const std::string op = copy_fixture::kOperation;
  const fs::path pending = projects / (".caldermoss-copy-" + op + ".pending");
  const Json plan = copy_fixture::plan(projects / "tools");
  const Json grant = copy_fixture::grant(projects / "tools");
  // Starts from the local source and turns it into a GitHub one, which has no native generation of
  // its own here. The reservation below supplies the generation that the claim sends.
  auto github = stored(2);
  github.selection->mode = source_types::SourceMode::github;
  github.native_generation.reset();

  // The preparation stands in for the real one up to the point where the fetch failed.
  runs_.actions.prepare_github =
      [&](const NativeCopyImports& service,
          std::unique_ptr<source_copy_manager::ReviewHolding>& review,
          source_actions::EntryGithubCheck&, const source_actions::GithubApproval& approval,
          const source_import_runtime::NativeImportRuntime& runtime,
          const source_worker_http::NativeImportHttp&,
          const source_fault::InspectionControl& control) -> std::expected<void, SourceFault> {
    auto folder =
        file_access::SourceDirectory::open_matching(folder_, file_access::identities_equal);
    // A local review of the test folder fills the slot, so no network is needed; what matters for
    // the claim is the reservation attached to it.
    auto made = source_copy_review::CopyReview::new_local(
        approval.source, std::move(*folder), runtime, *service.private_root(),
        source_copy_review::LocalMode::full, std::nullopt, control);
    EXPECT_TRUE(made);
    auto held = std::make_unique<source_actions::EntryReview>(std::move(*made));
    held->github_copy() =
        source_actions::ReservedGithubCopy{op, kGeneration, copy_fixture::kNonce, {}, {}, {}};
    // The review is handed over before the error is returned. The failure path finds the reserved
    // copy through this slot, so returning first would leave it nothing to claim.
    review = std::move(held);
    return std::unexpected(SourceFault(Kind::CopyGitFailed));
  };
  const Json payload = {
      {"inspectionRef", operation(6)}, {"contentChoice", "committed"}, {"prBase", nullptr},
      {"entryRefs", Json::array()},    {"projectName", "tools"},       {"workspaceRootId", kRoot}};
  const auto approve = [&](const std::vector<std::pair<std::string, Json>>& claims) {
    auto check = source_github_check::GithubSourceCheck::create(*service_.private_root());
    EXPECT_TRUE(check);
    // Each approval gets a fresh check in the entry, so the second run doesn't depend on what the
    // first did with its own.
    entry()->github_check.value =
        std::make_unique<source_actions::EntryGithubCheck>(std::move(*check));
    std::vector<std::pair<std::string, Json>> replies = {
        {"source-begin", ok<source_types::StoredSourceForm>(github)},
        {"source-complete", ok<recovery::WorkflowStateForm>(state(3, op, true))}};
    replies.insert(replies.end(), claims.begin(), claims.end());
    answers(replies);
    return run(op, 2, "approve_source", payload, true);
  };

  // The service no longer grants the copy: nothing more is done with it.
  auto kept = approve({{"copy-claim", Json{{"ok", true}, {"result", nullptr}}}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->follow_up);
  EXPECT_EQ(last("source-complete")["inspection"]["blocker"]["code"], "copy_git_failed");
  ASSERT_EQ(sent("copy-claim").size(), 1u);
  EXPECT_EQ(last("copy-claim"), (Json{{"operationRef", op}, {"nativeGeneration", kGeneration}}));
  EXPECT_TRUE(sent("copy-complete").empty());

  // Granted: the reserved copy is removed and the failure reported with it.
  auto plan_record = source_copy::CopyPlan::read(plan.dump());
  ASSERT_TRUE(plan_record);
  // Creates the pending folder on disk, so that its absence after the run proves a removal.
  ASSERT_TRUE(source_copy::OwnedCopy::create(*plan_record));
  ASSERT_TRUE(fs::exists(pending));
  // The grant is scripted twice because this run claims twice. With the one claim of the run
  // before, the log then holds three.
  auto removed = approve({{"copy-claim", Json{{"ok", true}, {"result", grant}}},
                          {"copy-claim", Json{{"ok", true}, {"result", grant}}}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(sent("copy-claim").size(), 3u);
  EXPECT_FALSE(fs::exists(pending));
  // No reply is scripted for copy-complete, so only the logged request is checked. It carries the
  // step's original failure together with the confirmed cleanup.
  const Json report = last("copy-complete");
  EXPECT_EQ(report["cleanupConfirmed"], true) << report.dump();
  EXPECT_EQ(report["error"]["code"], "copy_git_failed");
  EXPECT_FALSE(service_.source_check_active(kImport));

  // A failed step of a local source has no copy to claim back.
  entry()->review.value.reset();
  answers({{"source-begin", ok<source_types::StoredSourceForm>(stored(2))},
           {"source-complete", ok<recovery::WorkflowStateForm>(state(3, operation(8), true))}});
  ASSERT_TRUE(run(operation(8), 2, "inspect", {{"localMode", "sideways"}}));
  // The unknown reading mode makes the local step fail, yet the count stays at three: no further
  // claim was sent.
  EXPECT_EQ(sent("copy-claim").size(), 3u);
}

}  // namespace
}  // namespace caldermoss::imports::source_run_task
