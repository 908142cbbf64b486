/*
 * Drives source_flow::choose, which turns a folder picked in a dialog, or a repository locator,
 * into a selection the agent service has accepted. FakeBroker plays the service at both ends of
 * that path: prepare says where the import stands before the pick, and commit takes the selection
 * afterwards. Between them run the folder policy, scripted dialogs and a SourceSelections
 * registry. The registry holds a pick whose commit was not answered, so in tests that call choose
 * more than once the later calls depend on what the earlier ones left behind.
 */
#include "imports/source/steps/flow/source_flow.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_access/path.hpp"
#include "framework/plugins.hpp"
#include "safe_text/safe_text.hpp"
#include "test_support/test_support.hpp"

namespace flow = caldermoss::imports::source_flow;
namespace registry = caldermoss::imports::source_registry;
namespace policy = caldermoss::imports::source_selection_policy;
namespace st = caldermoss::imports::source_types;
namespace types = caldermoss::imports::types;
namespace file_access = caldermoss::file_access;
namespace platform = caldermoss::platform;
namespace fs = std::filesystem;

namespace {

const std::string kImport = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Repeating kOperation in a test means retrying the same selection; another id means a new one.
const std::string kOperation = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kLocator = "https://github.com/acme/widget";

st::StoredSource empty_source(std::uint64_t revision) {
  return st::StoredSource{kImport,      revision,     0,   std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, true};
}

// The agent service as the flow sees it: prepare answers from a script (by default an empty
// source at the expected revision), commit echoes the selection as accepted unless told otherwise.
class FakeBroker : public flow::SelectionBroker {
 public:
  using Prepared = std::expected<types::ImportResult<st::SourcePreflight>, std::string>;
  using Committed = std::expected<types::ImportResult<st::SelectionReceipt>, std::string>;

  // An answer has three forms: success, a SafeError inside the ImportResult when the service
  // refuses, and std::unexpected with a sentence when no answer came. Tests replace these hooks
  // and get the default back from a fresh FakeBroker, whose lambdas capture nothing.
  std::function<Prepared(const st::SelectionRequest&)> on_prepare =
      [](const st::SelectionRequest& r) -> Prepared {
    return types::ImportResult<st::SourcePreflight>::success(
        {empty_source(r.input.expected_revision), std::nullopt});
  };
  // The receipt must be one revision on from the request: a commit that expects 3 is confirmed at
  // 4.
  std::function<Committed(const st::CommitInput&)> on_commit =
      [](const st::CommitInput& c) -> Committed {
    return types::ImportResult<st::SelectionReceipt>::success(
        {c.import_ref, c.expected_revision + 1, c.selection.selection_revision, c.selection});
  };

  Prepared prepare(const st::SelectionRequest& request) override {
    ++prepares;
    return on_prepare(request);
  }
  Committed commit(const st::CommitInput& input) override {
    // Recorded before the answer, so commits that are refused or get no answer count too.
    commits.push_back(input);
    return on_commit(input);
  }

  int prepares = 0;
  std::vector<st::CommitInput> commits;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary path may lead through a symbolic link. Canonicalizing it once lets the tests
    // compare paths built from home_ with the ones the registry resolves.
    root_ = file_access::canonicalize(temp_.path()).value();
    home_ = root_ / "home";
    data_ = home_ / ".local/share/app.caldermoss";
    fs::create_directories(data_);
    fs::create_directories(home_ / "projects/My App");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("GH_CONFIG_DIR");
  }

  flow::FolderPicker picker() {
    return flow::dialog_picker(dialogs_, [this] {
      return policy::native_policy(policy::NativeLocations{data_, data_, std::nullopt});
    });
  }
  // Scripts one answer. A dialog for which none is scripted counts as closed without a pick.
  void answer(const fs::path& picked) {
    dialogs_->script(platform::DialogAnswer::picked({picked}));
  }
  // The defaults make a repeated call the same request: same import, operation and revision, and a
  // local source because there is no locator.
  flow::ChooseOutcome choose(std::uint64_t expected = 3,
                             std::optional<std::string> locator = std::nullopt,
                             const std::string& operation = kOperation) {
    return flow::choose(broker_, selections_,
                        st::SelectionRequest{{kImport, operation, expected}, std::move(locator)},
                        picker());
  }
  // Flattens the three kinds of outcome for comparison. A plain string and a SafeError with the
  // same sentence look alike here, so tests that care about the code take the SafeError itself.
  static std::string text(const flow::ChooseOutcome& outcome) {
    if (const auto* m = std::get_if<std::string>(&outcome))
      return *m;
    if (const auto* e = std::get_if<types::SafeError>(&outcome))
      return e->message;
    return "(chosen)";
  }

  caldermoss::test_support::TempDir temp_;
  fs::path root_, home_, data_;
  std::shared_ptr<platform::Dialogs> dialogs_ = std::make_shared<platform::Dialogs>();
  FakeBroker broker_;
  registry::SourceSelections selections_;
};

TEST_F(FlowTest, APickedFolderIsRegisteredCommittedAndResolvable) {
  answer(home_ / "projects/My App");
  auto outcome = choose();
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(outcome)) << text(outcome);
  const auto& receipt = std::get<flow::Chosen>(outcome).receipt;
  ASSERT_TRUE(receipt);
  ASSERT_EQ(broker_.commits.size(), 1u);
  const st::CommitInput& sent = broker_.commits[0];
  EXPECT_EQ(sent.selection.label, "My App");
  EXPECT_EQ(sent.selection.mode, st::SourceMode::local);
  EXPECT_EQ(sent.selection.selection_revision, 1u);
  EXPECT_EQ(sent.source_revision, 0u);
  EXPECT_EQ(sent.native_generation, selections_.current_generation().value());
  EXPECT_EQ(sent.to_json()["action"].contains("githubLocator"), false);
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_EQ(dialogs_->shown()[0].kind, platform::DialogRequest::Kind::pick_folder);

  // The agent service now stores this selection; the registry resolves it to the picked folder.
  st::StoredSource stored{
      kImport,      4,   1, kOperation, receipt->selection, sent.native_generation, std::nullopt,
      std::nullopt, true};
  EXPECT_EQ(selections_.resolve_current(stored).value().path(), home_ / "projects/My App");
}

TEST_F(FlowTest, PrivateFoldersAreRefusedWithTheirSentence) {
  // Home itself, the data directory below it and the directory above both. An ordinary project
  // folder under home, as the other tests pick, is accepted.
  for (const fs::path& picked : {home_, data_, root_}) {
    answer(picked);
    auto outcome = choose();
    ASSERT_TRUE(std::holds_alternative<types::SafeError>(outcome)) << picked;
    const auto& error = std::get<types::SafeError>(outcome);
    EXPECT_EQ(error.message,
              "Choose an existing project outside Forvale\u2019s private data and credential "
              "stores.");
    EXPECT_EQ(error.code, types::ErrorCode::unsafe_path);
  }
  EXPECT_TRUE(broker_.commits.empty());
}

TEST_F(FlowTest, OneOperationRunsOneSelectionAtATime) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The default is copied into inner before the hook is replaced, and is called once released. A
  // promise can be set only once, so a second selection that got as far as prepare would throw
  // here; it has to be refused earlier.
  broker_.on_prepare = [&, inner = broker_.on_prepare](const st::SelectionRequest& r) {
    entered.set_value();
    // Bounded, so a broken flow fails the test instead of hanging it.
    released.wait_for(std::chrono::seconds(20));
    return inner(r);
  };
  answer(home_ / "projects/My App");
  auto first = std::async(std::launch::async, [&] { return choose(); });
  // From here the first selection is known to be inside prepare, so the second one surely overlaps
  // it.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  auto second =
      flow::choose(broker_, selections_, {{kImport, kOperation, 3}, std::nullopt}, picker());
  EXPECT_EQ(text(second), "This source selection is already in progress.");
  EXPECT_EQ(std::get<types::SafeError>(second).code, types::ErrorCode::ownership_conflict);

  release.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<flow::Chosen>(first.get()));
}

TEST_F(FlowTest, TheImportMustStillBeWhereTheActionExpectsIt) {
  // Against an expected 3: the import is behind at 2, ahead at 4, or at 3 but not open to a
  // selection.
  for (auto [stored_revision, can_select] :
       {std::pair<std::uint64_t, bool>{2, true}, {4, true}, {3, false}}) {
    broker_.on_prepare = [=](const st::SelectionRequest&) -> FakeBroker::Prepared {
      auto source = empty_source(stored_revision);
      source.can_select = can_select;
      return types::ImportResult<st::SourcePreflight>::success({source, std::nullopt});
    };
    EXPECT_EQ(text(choose(3)),
              "This import changed before source selection. Refresh before continuing.");
  }
  // The position is checked before the folder dialog, so the user is not asked for a pick that
  // could not be used.
  EXPECT_TRUE(dialogs_->shown().empty());

  // Another import's source, or a record that breaks its rules, cannot be confirmed.
  broker_.on_prepare = [](const st::SelectionRequest&) -> FakeBroker::Prepared {
    auto source = empty_source(3);
    source.import_ref = "1f8fad5b-d9cb-469f-a165-70867728950e";
    return types::ImportResult<st::SourcePreflight>::success({source, std::nullopt});
  };
  EXPECT_EQ(text(choose(3)), "Source selection information could not be confirmed.");
  broker_.on_prepare = [](const st::SelectionRequest&) -> FakeBroker::Prepared {
    return std::unexpected(std::string("The import service did not respond."));
  };
  EXPECT_EQ(text(choose(3)), "The import service did not respond.");
  const types::SafeError refused{types::ErrorCode::revision_conflict, "Refresh the import.",
                                 types::NextAction::refresh_source, std::nullopt};
  broker_.on_prepare = [&](const st::SelectionRequest&) -> FakeBroker::Prepared {
    return types::ImportResult<st::SourcePreflight>::failure(refused);
  };
  // A refusal by the service is passed on whole, with its code and next action, not turned into a
  // sentence of the flow's own.
  EXPECT_EQ(std::get<types::SafeError>(choose(3)), refused);
}

TEST_F(FlowTest, ClosingTheDialogEndsWithoutASelection) {
  // No answer is scripted, so the dialog closes. That is an ordinary end and not an error: Chosen
  // with an empty receipt.
  auto outcome = choose();
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(outcome));
  EXPECT_FALSE(std::get<flow::Chosen>(outcome).receipt);
  EXPECT_EQ(broker_.prepares, 1);
  EXPECT_TRUE(broker_.commits.empty());
}

TEST_F(FlowTest, AnUnansweredCommitLeavesThePickForTheNextAttempt) {
  broker_.on_commit = [](const st::CommitInput&) -> FakeBroker::Committed {
    return std::unexpected(std::string("The import service did not respond."));
  };
  answer(home_ / "projects/My App");
  // The flow cannot know whether the service stored the selection, so the pick is kept in the
  // registry under its operation.
  EXPECT_EQ(text(choose()), "The import service did not respond.");

  // The same operation again: no dialog, the same selection.
  broker_.on_commit = FakeBroker().on_commit;
  auto outcome = choose();
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(outcome)) << text(outcome);
  EXPECT_EQ(dialogs_->shown().size(), 1u);
  ASSERT_EQ(broker_.commits.size(), 2u);
  // The retry sends the same selection reference and revision, not a new pick of the same folder.
  EXPECT_EQ(broker_.commits[0].selection, broker_.commits[1].selection);
}

TEST_F(FlowTest, AHeldPickMustStillBeTheFolderAndTheNextRevision) {
  const auto unanswered = [](const st::CommitInput&) -> FakeBroker::Committed {
    return std::unexpected(std::string("The import service could not be reached."));
  };
  broker_.on_commit = unanswered;
  answer(home_ / "projects/My App");
  choose();
  // The source moved on to the revision this pick was made for.
  broker_.on_prepare = [](const st::SelectionRequest& r) -> FakeBroker::Prepared {
    auto source = empty_source(r.input.expected_revision);
    // With source revision 1 taken, the next selection must be 2, and the held pick was made as 1.
    source.source_revision = 1;
    source.selection = st::PendingSelection{
        st::SourceMode::github, "26fd2706-8baf-433b-82eb-8c7fada847da", 1, "a/b", false};
    return types::ImportResult<st::SourcePreflight>::success({source, std::nullopt});
  };
  EXPECT_EQ(text(choose()), "This import source changed. Choose it again.");

  // The stale pick is gone: the next attempt asks again instead of failing the same way.
  broker_.on_prepare = FakeBroker().on_prepare;
  answer(home_ / "projects/My App");
  choose();
  EXPECT_EQ(dialogs_->shown().size(), 2u);

  // The folder was replaced since it was picked.
  fs::rename(home_ / "projects/My App", home_ / "projects/Old App");
  // The path is the same but the directory is another one, so comparing paths would not notice the
  // exchange.
  fs::create_directory(home_ / "projects/My App");
  EXPECT_EQ(text(choose()), "The source changed. Inspect and review it again.");
  EXPECT_EQ(broker_.commits.size(), 2u);
  // Dropped as well: the user can pick the new folder, and that one is committed.
  broker_.on_commit = FakeBroker().on_commit;
  answer(home_ / "projects/My App");
  auto outcome = choose();
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(outcome)) << text(outcome);
  EXPECT_EQ(dialogs_->shown().size(), 3u);
  ASSERT_EQ(broker_.commits.size(), 3u);
  EXPECT_NE(broker_.commits[2].selection.selection_ref, broker_.commits[1].selection.selection_ref);
}

TEST_F(FlowTest, AnotherOperationNeverCommitsAnEarlierPick) {
  broker_.on_commit = [](const st::CommitInput&) -> FakeBroker::Committed {
    return std::unexpected(std::string("The import service did not respond."));
  };
  answer(home_ / "projects/My App");
  choose();
  // A new operation on the same import picks afresh, whatever the first one left behind.
  broker_.on_commit = FakeBroker().on_commit;
  answer(home_ / "projects/My App");
  // Same import and same revision; only the operation differs, and that alone brings up the dialog
  // again.
  auto outcome = choose(3, std::nullopt, "5f3b8a12-0c4d-4e6f-9a7b-1c2d3e4f5a6b");
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(outcome)) << text(outcome);
  EXPECT_EQ(dialogs_->shown().size(), 2u);
  ASSERT_EQ(broker_.commits.size(), 2u);
  EXPECT_NE(broker_.commits[0].selection.selection_ref, broker_.commits[1].selection.selection_ref);
}

TEST_F(FlowTest, TheReceiptMustMatchWhatWasCommitted) {
  // The receipt repeats revision 3, where a commit that expected 3 must lead to 4.
  broker_.on_commit = [](const st::CommitInput& c) -> FakeBroker::Committed {
    return types::ImportResult<st::SelectionReceipt>::success(
        {c.import_ref, c.expected_revision, c.selection.selection_revision, c.selection});
  };
  answer(home_ / "projects/My App");
  EXPECT_EQ(text(choose()), "Source selection information could not be confirmed.");

  const types::SafeError refused{types::ErrorCode::request_conflict, "Choose the source again.",
                                 types::NextAction::choose_source, std::nullopt};
  broker_.on_commit = [&](const st::CommitInput&) -> FakeBroker::Committed {
    return types::ImportResult<st::SelectionReceipt>::failure(refused);
  };
  // No new answer is scripted: the commit is reached because the pick is still held after the
  // receipt that did not fit.
  EXPECT_EQ(std::get<types::SafeError>(choose()), refused);
}

TEST_F(FlowTest, AReplayedSelectionStandsWithoutASecondCommit) {
  // An earlier, confirmed pick of the import, which a newer confirmed selection supersedes.
  answer(home_ / "projects/My App");
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(choose(3)));
  const st::CommitInput earlier = broker_.commits.at(0);
  const st::StoredSource earlier_stored{
      kImport,      4,   1, kOperation, earlier.selection, earlier.native_generation, std::nullopt,
      std::nullopt, true};
  ASSERT_TRUE(selections_.resolve_current(earlier_stored));

  const st::PendingSelection replayed{st::SourceMode::local, "36fd2706-8baf-433b-82eb-8c7fada847da",
                                      2, "Other", false};
  // Makes a prepare hook whose reply already carries a receipt. stored_has_it decides whether the
  // stored source holds the replayed selection or still the earlier one, and step sets the
  // receipt's revision: a request expecting 4 gives a source at 5 and a receipt at 4 + step. The
  // inner lambda copies what it uses, because it is called after this one has returned.
  auto replaying = [&](bool stored_has_it, std::uint64_t step = 1) {
    return [=](const st::SelectionRequest& r) -> FakeBroker::Prepared {
      st::StoredSource source{kImport,
                              r.input.expected_revision + 1,
                              2,
                              std::nullopt,
                              stored_has_it ? replayed : earlier.selection,
                              earlier.native_generation,
                              std::nullopt,
                              std::nullopt,
                              true};
      source.source_revision = source.selection->selection_revision;
      return types::ImportResult<st::SourcePreflight>::success(
          {source, st::SelectionReceipt{kImport, r.input.expected_revision + step, 2, replayed}});
    };
  };
  const std::string other_operation = "8c9e6679-7425-40de-944b-e07fc1f90ae7";

  // The stored source does not show the replayed selection. The receipt is returned all the same,
  // but the earlier pick stays usable.
  broker_.on_prepare = replaying(false);
  auto outcome = choose(4, std::nullopt, other_operation);
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(outcome)) << text(outcome);
  EXPECT_EQ(std::get<flow::Chosen>(outcome).receipt->selection, replayed);
  EXPECT_TRUE(selections_.resolve_current(earlier_stored));  // not confirmed: nothing superseded

  // Now the stored source shows it too, which confirms the newer selection and retires the earlier
  // pick.
  broker_.on_prepare = replaying(true);
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(choose(4, std::nullopt, other_operation)));
  EXPECT_FALSE(selections_.resolve_current(earlier_stored));
  EXPECT_EQ(broker_.commits.size(), 1u);

  // A GitHub replay for a local request, or one for another revision, is not this request's.
  EXPECT_EQ(text(choose(4, kLocator, "9c9e6679-7425-40de-944b-e07fc1f90ae7")),
            "Source selection information could not be confirmed.");
  // The receipt now stands at 4, the revision the request started from, instead of 5.
  broker_.on_prepare = replaying(true, 0);
  EXPECT_EQ(text(choose(4, std::nullopt, "ac9e6679-7425-40de-944b-e07fc1f90ae7")),
            "Source selection information could not be confirmed.");
}

TEST_F(FlowTest, AGithubSourceNeedsNoDialog) {
  // The trailing slash is dropped for the label but sent on in the locator as typed.
  auto outcome = choose(3, kLocator + "/");
  ASSERT_TRUE(std::holds_alternative<flow::Chosen>(outcome)) << text(outcome);
  EXPECT_TRUE(dialogs_->shown().empty());
  const st::CommitInput& sent = broker_.commits.at(0);
  EXPECT_EQ(sent.selection.label, "acme/widget");
  EXPECT_EQ(sent.selection.mode, st::SourceMode::github);
  const auto action = sent.to_json()["action"];
  // There is no picked folder behind this selection, so no generation goes with it; the member is
  // present and null.
  EXPECT_TRUE(action["nativeGeneration"].is_null());
  EXPECT_EQ(action["githubLocator"], kLocator + "/");
}

TEST(SelectionCandidate, LabelsOfFoldersAndRepositories) {
  const st::SelectionRequest local{{kImport, kOperation, 1}, std::nullopt};
  EXPECT_EQ(flow::candidate(local, 1, fs::path("/home/me/work/My App")).value().label, "My App");
  // The byte 0xff cannot occur in UTF-8, so this name cannot serve as a label.
  EXPECT_EQ(flow::candidate(local, 1, fs::path("/home/me/bad\xff")).error(),
            registry::SelectionError::unsupported_name);
  EXPECT_EQ(flow::candidate(local, 1, fs::path(std::string("/p/") + std::string(161, 'a'))).error(),
            registry::SelectionError::unsupported_name);
  // Selection revisions start at 1; 0 is refused even with a good name.
  EXPECT_EQ(flow::candidate(local, 0, fs::path("/p/app")).error(),
            registry::SelectionError::unsupported_name);

  const auto github = [](std::string locator) {
    return flow::candidate({{kImport, kOperation, 1}, std::move(locator)}, 2, std::nullopt);
  };
  EXPECT_EQ(github(kLocator).value().label, "acme/widget");
  EXPECT_EQ(github(kLocator + "/").value().label, "acme/widget");
  // The label would be 100 + 1 + 100 = 201 characters. Unlike a long folder name this is not
  // refused: a general label takes its place.
  EXPECT_EQ(github("https://github.com/" + std::string(100, 'o') + "/" + std::string(100, 'n'))
                .value()
                .label,
            "GitHub repository");
  EXPECT_EQ(github(kLocator).value().mode, st::SourceMode::github);
  EXPECT_TRUE(caldermoss::safe_text::uuid(github(kLocator).value().selection_ref));
}

}  // namespace
