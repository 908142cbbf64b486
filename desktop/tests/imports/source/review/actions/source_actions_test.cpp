// The source steps' own checks on a real folder: what a step is given must fit the review the
// entry holds, and a step never starts over a process that was not seen to stop.

#include "imports/source/review/actions/source_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_actions {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Kind = SourceFault::Kind;

constexpr const char* kImport = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
constexpr const char* kGeneration = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kSelection = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kOperation = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";

// The source revision goes into both the record and its selection, so the two always agree. The
// default 1 matches the pick made in SetUp; 2 makes a source newer than the held review.
StoredSource stored(std::uint64_t source_revision = 1) {
  StoredSource s;
  s.import_ref = kImport;
  s.revision = 2;
  s.source_revision = source_revision;
  s.selection = source_types::PendingSelection{source_types::SourceMode::local, kSelection,
                                               source_revision, "widget", false};
  s.native_generation = kGeneration;
  s.can_select = true;
  return s;
}

// A review slot whose process was never seen to end.
class RunningHolding final : public source_copy_manager::ReviewHolding {
 public:
  // Not idle and not stoppable: neither asking nor stopping ever shows that the process has ended,
  // whatever time is allowed.
  bool process_idle() override { return false; }
  std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds) override {
    return std::unexpected(Kind::ShutdownUnconfirmed);
  }
  bool approved() const override { return false; }
  std::optional<source_copy_manager::InspectionBinding> inspection() const override {
    return std::nullopt;
  }
};

class SourceActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::canonical(source_dir_.path()) / "widget";
    fs::create_directory(folder_);
    test_support::write_file(folder_ / "a.txt", "a\n");
    // Follows a pick through to its end: acquire the lease, register the opened folder, mark it as
    // submitting, then confirm it. The steps run in that order, and only then can a test inspect
    // the folder.
    auto lease = selections_->acquire({{kImport, kOperation, 1}, std::nullopt});
    ASSERT_TRUE(lease);
    auto folder =
        file_access::SourceDirectory::open_matching(folder_, file_access::identities_equal);
    ASSERT_TRUE(folder);
    // Mode, selection id, revision and name are the ones stored() puts in its selection, so the
    // step can find this folder. The open directory is handed over and must not be used
    // afterwards.
    ASSERT_TRUE(lease->register_pick(
        {source_types::SourceMode::local, kSelection, 1, "widget", false}, std::move(*folder)));
    ASSERT_TRUE(lease->submitting());
    ASSERT_TRUE(lease->confirmed(kImport, true));
    services_.policy = [] { return source_selection_policy::SourceSelectionPolicy::create({}); };
  }

  // Runs one step with the ids and revision that fit stored(), so a test supplies only what it
  // wants to vary.
  std::expected<ActionResult, SourceFault> perform(const std::string& action, Json payload,
                                                   StoredSource source = stored()) {
    SourceAction step{kImport,     kOperation, 2, action, json::Value::parse(payload.dump()),
                      std::nullopt};
    // Captured anew on each call, because the step takes the runtime over by move.
    auto runtime = source_import_runtime::NativeImportRuntime::capture_paths(
        tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
    EXPECT_TRUE(runtime);
    return perform_source_action(service_, *entry(), services_, std::move(source), step,
                                 std::move(*runtime), client_);
  }

  source_copy_manager::EntryHandle entry() { return *service_.entry(kImport); }

  test_support::TempDir data_;
  test_support::TempDir source_dir_;
  fs::path folder_;
  git_fixture::RuntimeTree tree_;
  // Returns the same generation that stored() carries as native_generation, so picks and stored
  // source belong to one run. Declared before service_, which is built from it.
  std::shared_ptr<source_registry::SourceSelections> selections_ =
      std::make_shared<source_registry::SourceSelections>(
          [] { return std::optional<std::string>(kGeneration); });
  source_copy_manager::NativeCopyImports service_{selections_, data_.path() / "copy"};
  ActionServices services_;
  // Has no supervisor behind it, so what these tests see comes from the steps' local work and not
  // from a service's answer.
  source_worker_http::NativeImportHttp client_{nullptr, 0};
};

TEST_F(SourceActionsTest, WhatAStepIsGivenMustFitTheHeldReview) {
  // The cases below need a held review to be measured against, so a real inspection runs first and
  // its reference goes into their payloads.
  auto inspected = perform("inspect", Json::object());
  ASSERT_TRUE(inspected) << inspected.error().user_text();
  const std::string inspection(inspected->inspection.binding().inspection_ref);
  // The held review pages what the inspection found, for the reviewed-files pages.
  auto* held = dynamic_cast<EntryReview*>(entry()->review.value.get());
  // The slot is typed as the general holding; the cast gives null if the inspection left another
  // kind there.
  ASSERT_NE(held, nullptr);
  auto page = held->page(inspection, std::nullopt);
  ASSERT_TRUE(page) << page.error().user_text();
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].path, "a.txt");
  // Starts from an approval that is accepted unchanged at the end of the test. Each refusal below
  // thus follows from the one change made here or from the source passed with it.
  const auto approval = [&](std::function<void(Json&)> change) {
    Json p = {{"inspectionRef", inspection},
              {"contentChoice", "selected_files"},
              {"prBase", nullptr},
              {"entryRefs", Json::array()},
              {"allChanges", true}};
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    const char* action;
    Json payload;
    StoredSource source;
    Kind fault;
  };
  // The kinds separate two sorts of misfit. SourceChanged means the step speaks of another
  // inspection or source revision; EvidenceIncomplete means the choices themselves are missing,
  // mistyped, contradictory or not possible for a plain folder.
  const std::vector<Case> cases = {
      {"a boundary confirmed without the inspection shown",
       "confirm_boundary",
       {{"proposedBoundaryRef", kOperation}},
       stored(),
       Kind::SourceChanged},
      {"a boundary confirmed for another inspection",
       "confirm_boundary",
       {{"inspectionRef", kOperation}, {"proposedBoundaryRef", kOperation}},
       stored(),
       Kind::SourceChanged},
      {"every change asked for as a word", "approve_source",
       approval([](Json& p) { p["allChanges"] = "yes"; }), stored(), Kind::EvidenceIncomplete},
      {"every change together with chosen entries", "approve_source",
       approval([](Json& p) { p["entryRefs"] = Json::array({kOperation}); }), stored(),
       Kind::EvidenceIncomplete},
      {"every committed file of a folder", "approve_source",
       approval([](Json& p) { p["contentChoice"] = "committed"; }), stored(),
       Kind::EvidenceIncomplete},
      {"a review of an older source revision", "approve_source", approval([](Json&) {}), stored(2),
       Kind::SourceChanged},
      {"no content choice", "approve_source", approval([](Json& p) { p.erase("contentChoice"); }),
       stored(), Kind::EvidenceIncomplete},
  };
  // All cases run against the same held review, so a step that altered it before failing would
  // upset the later cases or the checks after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = perform(c.action, c.payload, c.source);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.fault);
  }
  // None of them changed the review: it still holds the inspection, unapproved.
  EXPECT_EQ(service_.has_current_review(kImport), false);
  // Asks for revision 1, the one inspected, and not the 2 that one of the cases passed in.
  EXPECT_TRUE(service_.inspection_available(kImport, {kImport, 1, inspection, false}));

  // The unchanged payload is approved with the same inspection, and has_current_review turns from
  // false to true only now.
  auto approved = perform("approve_source", approval([](Json&) {}));
  ASSERT_TRUE(approved) << approved.error().user_text();
  ASSERT_TRUE(approved->receipt);
  EXPECT_EQ(approved->receipt->inspection_ref, inspection);
  EXPECT_EQ(service_.has_current_review(kImport), true);
}

TEST_F(SourceActionsTest, AnUnknownReadingModeFailsAfterTheFolderWasFound) {
  // The folder is picked and present here, so the unknown mode is the only thing left to fail on.
  auto done = perform("inspect", {{"localMode", "sideways"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Kind::EvidenceIncomplete);
  // With the pick gone, the folder is what fails first.
  auto other = stored();
  // An id that was never picked, with the same bad mode. Two things are now wrong, and the kind
  // reported tells which is checked first.
  other.selection->selection_ref = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  auto unpicked = perform("inspect", {{"localMode", "sideways"}}, other);
  ASSERT_FALSE(unpicked);
  EXPECT_EQ(unpicked.error().kind(), Kind::SourceChanged);
}

TEST_F(SourceActionsTest, NoStepStartsOverAProcessNotSeenToStop) {
  auto held = entry();
  // Placed straight into the entry's slot, as if an earlier step had left a process behind. The
  // step reaches the same entry through the service.
  held->review.value = std::make_unique<RunningHolding>();
  auto done = perform("inspect", Json::object());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Kind::ShutdownUnconfirmed);
  // The holding must still be in the slot. Replacing it would lose the only handle on a process
  // that may still be running.
  EXPECT_NE(dynamic_cast<RunningHolding*>(held->review.value.get()), nullptr);
}

TEST(BlockedInspection, CarriesTheFaultAndTheBeginSourcesPick) {
  // blocked() turns a fault into an inspection result the import can show, so the call succeeds
  // even though it reports a failure.
  auto conflict = blocked(stored(), SourceFault(Kind::CopyDestinationConflict));
  ASSERT_TRUE(conflict);
  const auto* inspection = conflict->blocked();
  ASSERT_NE(inspection, nullptr);
  EXPECT_EQ(inspection->blocker.field, "destination");
  EXPECT_EQ(inspection->selection_ref, kSelection);
  EXPECT_EQ(inspection->source_revision, 1u);
  // A blocked inspection is never complete, yet it is a valid result, as the next check shows.
  EXPECT_FALSE(inspection->complete);
  EXPECT_TRUE(conflict->valid());

  auto changed = blocked(stored(), SourceFault(Kind::SourceChanged));
  ASSERT_TRUE(changed);
  // Only a fault tied to one input names a field: the destination conflict does, a changed source
  // does not.
  EXPECT_FALSE(changed->blocked()->blocker.field);

  auto unpicked = stored();
  // Without a selection there is no pick to attach the fault to. The call itself then fails with
  // SourceChanged, and the Cancelled passed in is not what comes back.
  unpicked.selection.reset();
  auto none = blocked(unpicked, SourceFault(Kind::Cancelled));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::SourceChanged);
}

}  // namespace
}  // namespace caldermoss::imports::source_actions
