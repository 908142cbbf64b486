// The workflow commands' native side over the copy service: what the service knows of an import
// reaches the workflow, an interrupted source check is settled through the command's own
// connection to the agent service, and a copy is checked on disk under the import's claim.

#include "imports/workflow_commands/native_copies/native_copies.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../source/copy/acquire/folder_copy_fixture.hpp"
#include "fixture.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/manager/source_recovery/source_recovery.hpp"
#include "scripted_agent_service.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::workflow_commands::native_copies {
namespace {

namespace manager = source_copy_manager;
namespace recovery = manager::source_recovery;
using Json = nlohmann::ordered_json;
using source_fault::SourceFault;

constexpr const char* kImport = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
// The settling tests use this as the operation's id, and others use it as a second import or
// inspection that must not match kImport or kInspection.
constexpr const char* kOperation = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
constexpr const char* kGeneration = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kInspection = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The owner of an open source check is given this boot, so the check belongs to a boot that is
// over and its process cannot still be at work.
constexpr const char* kOtherBoot = "1d2b1c4e-7a6f-4e3d-8c2b-1a0f9e8d7c6b";

// A ready inspection of a plain folder, as the workflow shows it.
Json ready_inspection(const std::string& inspection_ref) {
  // Only the inspection ref varies. The import and the source revision of 2 agree with what
  // HeldReview reports, so a caller can make a mismatch by passing another ref.
  return Json{{"status", "ready"},
              {"importRef", kImport},
              {"revision", 3},
              {"inspectionRef", inspection_ref},
              {"selectionRef", "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"},
              {"sourceRevision", 2},
              {"inspectedAt", "2026-03-10T08:15:30.25Z"},
              {"complete", true},
              {"boundary",
               {{"kind", "repository_root"},
                {"selectedLabel", "app"},
                {"rootLabel", "project"},
                {"confirmed", true},
                {"proposedBoundaryRef", nullptr}}},
              {"identity",
               {{"kind", "local_folder"},
                {"refOptions", Json::array()},
                {"refsTruncated", false},
                {"repository", nullptr},
                {"access", nullptr},
                {"selectedRef", nullptr},
                {"capturedSha", nullptr}}},
              {"changes", {{"staged", 0}, {"unstaged", 0}, {"untracked", 0}}},
              {"totals", {{"entries", 10}, {"bytes", 100}, {"historyBytes", 0}}},
              {"inventory",
               {{"ref", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
                {"revision", 1},
                {"digest", std::string(64, 'a')}}},
              {"constraints",
               {{"sensitiveEntries", 0},
                {"trackedSensitiveHistory", false},
                {"unavailableLfs", 0},
                {"unavailableSubmodules", 0}}},
              {"blockers", Json::array()},
              {"blocker", nullptr}};
}

// An approved, idle review whose process stops at once. Its binding is fixed to kImport, 2 and
// kInspection, which are the values that ready_inspection(kInspection) carries, so the two agree
// unless a test changes one side.
class HeldReview final : public manager::ReviewHolding {
 public:
  bool process_idle() override { return true; }
  std::expected<void, manager::SourceFault> stop_process(std::chrono::nanoseconds) override {
    return {};
  }
  bool approved() const override { return true; }
  std::optional<manager::InspectionBinding> inspection() const override {
    return manager::InspectionBinding{kImport, 2, kInspection, false};
  }
};

class NativeCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent service has to be connected before the snapshot is taken, because the snapshot
    // carries the generation of that launch and requests made with another generation are not
    // sent.
    ASSERT_TRUE(agent_.start_connected());
    snapshot_ = exchange::Snapshot::take(*agent_.supervisor());
  }

  // The handle refers to the entry that the copy service itself keeps for kImport, so a review put
  // in here is what native_ finds when it looks the import up.
  manager::EntryHandle entry_with_review() {
    auto entry = *copies_.entry(kImport);
    entry->review.value = std::make_unique<HeldReview>();
    return entry;
  }

  // The workflow as the service shows it: an open source operation of an earlier boot, or none.
  static recovery::WorkflowState state(bool open, std::uint64_t revision) {
    recovery::WorkflowState s;
    s.view.import_ref = kImport;
    s.view.revision = revision;
    s.view.label = "Project";
    s.view.status = types::Status::running;
    s.view.summary = "Checking the source.";
    s.view.ui_ref = "6a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
    s.source.import_ref = kImport;
    // The view and the source carry the same revision, as two parts of one workflow reply.
    s.source.revision = revision;
    s.source.source_revision = 2;
    s.source.selection =
        source_types::PendingSelection{source_types::SourceMode::local,
                                       "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", 2, "Project", false};
    s.source.native_generation = kGeneration;
    // An open operation and a completion id exclude each other here. With open set, kOperation is
    // still owned by kGeneration on kOtherBoot; without it, the same id is recorded as completed,
    // which is how a settled check looks.
    if (open)
      s.source_operation = recovery::SourceOperation{
          kOperation, source_check_journal::SourceOwner{kGeneration, kOtherBoot}, std::nullopt};
    else
      s.source_completion_id = kOperation;
    return s;
  }

  // The state goes through the production form and is parsed back, so the scripted body has the
  // fields and names that the form writes.
  static Json envelope(const recovery::WorkflowState& s) {
    json::Value out;
    recovery::WorkflowStateForm::write(s, out);
    return {{"ok", true}, {"result", Json::parse(out.dump())}};
  }

  // Each reply serves one request, so a path that is asked twice needs two entries, and they are
  // used in the order given.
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

  // Reads the import paths back from the log of the scripted service, in the order they were
  // logged.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    std::ifstream in(agent_.dir() / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns an unreadable line into a discarded value, which is not
      // an object and is therefore skipped.
      auto e = Json::parse(line, nullptr, false);
      if (e.is_object() && e.contains("path") &&
          e["path"].get<std::string>().starts_with("/project-imports/"))
        out.push_back(e["path"].get<std::string>());
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. selections_ must exist before
  // copies_, and copies_ before native_, since each is passed to the next; the temporary folder
  // outlives the copy service that works in it.
  sidecar::testing::ScriptedAgentService agent_;
  test_support::TempDir data_;
  // The registry reports kGeneration as its native generation, the same one that state() puts in
  // the source and in the operation's owner.
  std::shared_ptr<source_registry::SourceSelections> selections_ =
      std::make_shared<source_registry::SourceSelections>(
          [] { return std::optional<std::string>(kGeneration); });
  manager::NativeCopyImports copies_{selections_, data_.path() / "copy"};
  CopyServiceImports native_{copies_, std::make_shared<StandaloneNativeImports>()};
  exchange::Snapshot snapshot_;
};

TEST_F(NativeCopiesTest, ShownInspectionIsAvailableOnlyWhenTheHeldReviewIsOfIt) {
  entry_with_review();
  // The inspection ref still matches the held review, so it is the failed reading alone that makes
  // this case unavailable.
  Json unreadable = ready_inspection(kInspection);
  unreadable.erase("totals");
  struct Case {
    const char* what;
    std::string import_ref;
    Json inspection;
    bool available;
  };
  // One thing differs from the held review in each refused case. The third passes kOperation as
  // the import while the inspection itself still names kImport, so the import asked for has to
  // agree as well.
  const Case cases[] = {
      {"the held one", kImport, ready_inspection(kInspection), true},
      {"another inspection", kImport, ready_inspection(kOperation), false},
      {"another import", kOperation, ready_inspection(kInspection), false},
      {"not an inspection", kImport, unreadable, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native_.inspection_available(c.import_ref, json::Value::parse(c.inspection.dump())),
              c.available)
        << c.what;
}

TEST_F(NativeCopiesTest, StopsAndEndedImportsReachTheEntry) {
  auto entry = entry_with_review();
  EXPECT_FALSE(native_.source_stop_requested(kImport));
  // The request is kept in the import's entry, where the same question changes from no to yes.
  native_.stop(kImport);
  EXPECT_TRUE(native_.source_stop_requested(kImport));

  // A second entry beside kImport's shows that an ended import marks its own entry and leaves the
  // other alone.
  auto other = *copies_.entry(kOperation);
  contract::WorkflowReply reply;
  reply.view.status.import_ref = kOperation;
  reply.view.status.status = types::Status::cancelled;
  native_.reconcile_terminal(reply, false);
  EXPECT_TRUE(other->discarded.load());
  EXPECT_TRUE(other->stop.stop_requested());
  EXPECT_FALSE(entry->discarded.load());
}

TEST_F(NativeCopiesTest, TheViewPromisesOriginalFilesOnlyWhileACopyHoldsThem) {
  // project_environment_sources changes the object in place, so the lambda returns the candidates
  // field as the page would get it. The candidates argument is what the agent service claimed
  // beforehand.
  const auto shown = [&](std::uint64_t source_revision, std::optional<std::string> generation,
                         const char* candidates = "present") {
    json::Value environment = json::Value::object();
    environment["importRef"] = kImport;
    environment["sourceRevision"] = source_revision;
    environment["environmentFileCandidates"] = candidates;
    EXPECT_TRUE(native_.project_environment_sources(environment, generation));
    return environment["environmentFileCandidates"].get<std::string>();
  };
  EXPECT_EQ(shown(2, kGeneration), "unavailable") << "no copy noted any";

  // The captured files count for one generation and one source revision, here kGeneration and 2.
  // The promise of "present" stands when both match and files were captured.
  auto captured = std::make_shared<source_copy_environment::CapturedEnvironmentSources>();
  captured->native_generation = kGeneration;
  captured->source_revision = 2;
  captured->files = {".env"};
  (*copies_.entry(kImport))->environment_sources.value = captured;
  EXPECT_EQ(shown(2, kGeneration), "present");
  // From here one condition is broken at a time: revision 3 against the captured 2, then no
  // generation, then a different generation. Any of them turns "present" into "unavailable".
  EXPECT_EQ(shown(3, kGeneration), "unavailable");
  EXPECT_EQ(shown(2, std::nullopt), "unavailable");
  EXPECT_EQ(shown(2, kOperation), "unavailable");
  // Only a promise is checked; the service's other answers stand.
  EXPECT_EQ(shown(3, kGeneration, "absent"), "absent");
  // The entry shares this object, so the change is seen without storing it again. One file gave
  // "present"; seventeen give "limited", so the number of files also counts.
  captured->files.assign(17, ".env");
  EXPECT_EQ(shown(2, kGeneration), "limited");
}

TEST_F(NativeCopiesTest, InterruptedSourceCheckIsSettledOverTheCommandsConnection) {
  entry_with_review();
  // Settling is asked for by a note on the import, and the note has to stay until the agent
  // service has confirmed the settled state.
  native_.note_source_reconciliation(kImport);
  ASSERT_TRUE(native_.source_reconciliation_needed(kImport));
  // The get shows the check still open at revision 4, and the settle request answers with it
  // completed at revision 5.
  answers({{"get", envelope(state(true, 4))}, {"source-settle", envelope(state(false, 5))}});

  ReconcileOutcome settled = native_.reconcile_source(kImport, snapshot_);

  // get_if gives null for any other outcome, and the printed index then tells which alternative
  // came back.
  const auto* reply = std::get_if<contract::WorkflowReply>(&settled);
  ASSERT_NE(reply, nullptr) << settled.index();
  // Revision 5 comes from the settle reply, so the outcome is the state after settling and not the
  // one first read at 4.
  EXPECT_EQ(reply->source.revision, 5u);
  EXPECT_EQ(sent(), (std::vector<std::string>{"/project-imports/workflow/get",
                                              "/project-imports/workflow/source-settle"}));
  // Success clears the note, so the next source action does not settle again.
  EXPECT_FALSE(native_.source_reconciliation_needed(kImport));
}

// The replies as the agent service writes them, with the whole workflow view, not only its status.
TEST_F(NativeCopiesTest, TheWorkflowAsTheServiceWritesItIsSettled) {
  namespace fx = workflow_fixture;
  // Starts from the fixture's full reply and sets the operation, its completion id and the
  // suggestion id. As in state(), the operation is present with a null completion id or the other
  // way round.
  const auto full = [](bool open) {
    Json r = fx::reply_with_selection();
    r["sourceOperation"] =
        open ? Json{{"operationId", kOperation},
                    {"owner", {{"generation", kGeneration}, {"boot", kOtherBoot}}},
                    {"legacyObservedBoot", nullptr}}
             : Json(nullptr);
    r["sourceCompletionId"] = open ? Json(nullptr) : Json(kOperation);
    r["suggestionReviewOperationId"] = nullptr;
    return fx::envelope(r);
  };
  // No review is put in the entry here: the note and the two replies are enough for settling.
  native_.note_source_reconciliation(fx::kImport);
  answers({{"get", full(true)}, {"source-settle", full(false)}});

  ReconcileOutcome settled = native_.reconcile_source(fx::kImport, snapshot_);

  ASSERT_TRUE(std::holds_alternative<contract::WorkflowReply>(settled)) << settled.index();
  EXPECT_EQ(sent(), (std::vector<std::string>{"/project-imports/workflow/get",
                                              "/project-imports/workflow/source-settle"}));
  EXPECT_FALSE(native_.source_reconciliation_needed(fx::kImport));
}

TEST_F(NativeCopiesTest, SettlingAnswersNothingRefusalsAndFailuresAsTheyCame) {
  // A refusal is a regular answer with ok set to false. It must come back as a SafeError with its
  // message, apart from a failure to reach the service, which comes back as a plain string.
  const Json refusal{{"ok", false},
                     {"error",
                      {{"code", "not_found"},
                       {"message", "The import was not found."},
                       {"nextAction", "choose_source"}}}};
  // Both replies are for the same path and are used once each: the first call finds a completed
  // check, so no settle request follows, and the second call gets the refusal.
  answers({{"get", envelope(state(false, 4))}, {"get", refusal}});

  EXPECT_TRUE(
      std::holds_alternative<NothingToSettle>(native_.reconcile_source(kImport, snapshot_)));
  const ReconcileOutcome refused = native_.reconcile_source(kImport, snapshot_);
  ASSERT_TRUE(std::holds_alternative<types::SafeError>(refused)) << refused.index();
  EXPECT_EQ(std::get<types::SafeError>(refused).message, "The import was not found.");
  // A command that started with another launch of the agent service sends nothing to this one.
  exchange::Snapshot stale = snapshot_;
  // One step in the generation is enough to make the snapshot belong to another launch.
  ++stale.generation;
  const ReconcileOutcome failed = native_.reconcile_source(kImport, stale);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed)) << failed.index();
  EXPECT_EQ(std::get<std::string>(failed), "The import service could not be reached.");
  // The two gets above are the whole traffic, so the stale call failed before anything went out.
  EXPECT_EQ(sent().size(), 2u);
}

// A real copy of a small folder for kImport, and the service checking it with the runtime tree's
// Git on a pool of its own.
class CopyCheckTest : public NativeCopiesTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base has to be called by hand, and first, or
    // the agent service and snapshot_ would not be ready.
    NativeCopiesTest::SetUp();
    namespace folder = source_copy_acquire::folder_copy_fixture;
    const auto base = std::filesystem::canonical(data_.path());
    folder::put(base / "source/a.txt", "a\n");
    std::filesystem::create_directories(base / "projects");
    project_ = base / "projects/demo";
    // The review and the plan both have to name kImport, because the finish action in verify()
    // does, and the resulting record is compared with it.
    folder::FolderReview review(base / "source", tree_);
    review.source_.import_ref = kImport;
    review.approve("a.txt");
    auto plan = folder::plan_for(project_);
    plan.importRef = kImport;
    auto copy =
        source_copy_acquire::acquire(folder::grant_for(std::move(plan)), review, folder::control());
    ASSERT_TRUE(copy) << copy.error().user_text();
    // The record is kept as JSON so that a test can alter a copy of it while the files on disk
    // stay as they were copied.
    record_ = copy->to_json().value();
  }

  // Uses checking_, the service that has a runtime to check with, and a finish action for kImport.
  // Only the record varies between calls.
  std::expected<void, std::variant<NativeImports::Busy, SourceFault>> verify(
      const json::Value& record) {
    action::WorkflowAction finish;
    finish.import_ref = kImport;
    finish.expected_revision = 3;
    finish.operation_id = kOperation;
    finish.action = "finish";
    return checking_.verify_copy(finish, record);
  }
  // Empty means success as well as Busy, so comparing the result with a fault kind fails for both.
  // A test that cares which of the two it was has to look at the result itself.
  static std::optional<SourceFault::Kind> fault_of(
      const std::expected<void, std::variant<NativeImports::Busy, SourceFault>>& result) {
    if (result)
      return std::nullopt;
    const auto* fault = std::get_if<SourceFault>(&result.error());
    return fault ? std::optional(fault->kind()) : std::nullopt;
  }

  // Must be declared before checking_, whose capture function reads the tree's root and its Git,
  // gh and library paths.
  git_fixture::RuntimeTree tree_;
  std::filesystem::path project_;
  json::Value record_;
  // Shares copies_ with native_, so both see the same entries, claims and stop requests. Unlike
  // native_, it is given a runtime capture and a runtime to run the check on.
  CopyServiceImports checking_{
      copies_, std::make_shared<StandaloneNativeImports>(), nullptr, std::nullopt,
      CopyVerification{[this] {
                         return source_import_runtime::NativeImportRuntime::capture_paths(
                             tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
                       },
                       std::make_shared<async_runtime::Runtime>()}};
};

TEST_F(CopyCheckTest, TheCopyIsCheckedOnlyWhenNothingElseHoldsTheImport) {
  // A stop asked for earlier stays as it was (the entry is kept for a source check to settle).
  auto entry = *copies_.entry(kImport);
  native_.note_source_reconciliation(kImport);
  native_.stop(kImport);
  {
    // The claim is held for the inner scope. While it lasts, the check answers Busy without
    // waiting; leaving the scope gives it up, and the same record then passes.
    auto held = source_copy_lifecycle::claim(copies_, entry);
    ASSERT_TRUE(held);
    auto busy = verify(record_);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(std::holds_alternative<NativeImports::Busy>(busy.error()));
  }
  EXPECT_TRUE(verify(record_));
  // The check neither obeys nor clears the earlier stop request, and it gives its own claim back
  // afterwards.
  EXPECT_TRUE(native_.source_stop_requested(kImport));
  EXPECT_FALSE(entry->claimed.load());

  // Without a runtime to check with, the check cannot start.
  action::WorkflowAction finish;
  finish.import_ref = kImport;
  finish.action = "finish";
  // native_ was built without a CopyVerification, so a good record still ends in
  // DependencyUnavailable.
  auto unstartable = native_.verify_copy(finish, record_);
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(std::get<SourceFault>(unstartable.error()).kind(),
            SourceFault::Kind::DependencyUnavailable);
}

TEST_F(CopyCheckTest, ARecordOrCopyThatIsNotTheReviewedOneFails) {
  // The files are untouched in both cases: one record names another import and the other lacks its
  // marker digest. Either way the evidence is incomplete, whatever is on disk.
  json::Value other = record_;
  other["importRef"] = kOperation;
  json::Value broken = record_;
  broken.erase("markerDigest");
  EXPECT_EQ(fault_of(verify(other)), SourceFault::Kind::EvidenceIncomplete);
  EXPECT_EQ(fault_of(verify(broken)), SourceFault::Kind::EvidenceIncomplete);

  // The file was copied with the content "a\n", so the unchanged record no longer describes what
  // the folder holds.
  test_support::write_file(project_ / "a.txt", "edited\n");
  EXPECT_EQ(fault_of(verify(record_)), SourceFault::Kind::GitAttributesMismatch);
  // A failed check leaves the import free for the next.
  EXPECT_EQ(fault_of(verify(record_)), SourceFault::Kind::GitAttributesMismatch);
}

}  // namespace
}  // namespace caldermoss::imports::workflow_commands::native_copies
