// The saved-workflow update and the project view against the development agent service, with the
// native import work played by a recording stand-in: what is sent, in which order, and what the
// page is answered.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "imports/source/selection/policy/source_selection_policy.hpp"
#include "imports/workflow_commands/workflow_commands.hpp"
#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::workflow_commands {
namespace {

using workflow_fixture::Json;
namespace fx = workflow_fixture;
using source_fault::SourceFault;

// Shown when the service did answer but its reply does not fit the action, as with a revision
// older than the one the action was made at.
constexpr const char* kUnconfirmed = "Import information could not be confirmed.";

// The failure text reads the error only when the reading failed, since the streamed part of an
// expectation is evaluated on failure. Tests pass replies that the contract accepts.
contract::WorkflowReply reply_of(const Json& value) {
  auto read = contract::read_reply(fx::reparse(value));
  EXPECT_TRUE(read) << read.error().path << ": " << read.error().message;
  return *read;
}

// A reply whose review was approved at revision 5 for `operation`.
Json approved_reply(const std::string& operation) {
  // The revision is repeated in six parts of a reply, so all of them move to 5 together; changing
  // one alone would leave a reply that disagrees with itself.
  Json r = fx::reply_with_selection();
  for (Json* part : {&r["view"]["status"], &r["view"]["exploration"], &r["view"]["source"],
                     &r["view"]["sourceOptions"], &r["view"]["analysis"], &r["source"]})
    (*part)["revision"] = 5;
  r["view"]["sourceOptions"]["inspection"] = {{"inspectionRef", fx::kOther}};
  r["view"]["sourceOptions"]["review"] = {{"reviewRef", fx::kOther}};
  // The completion id ties the approval to the operation that asked for it. The approval test
  // passes the id of its own action.
  r["sourceCompletionId"] = operation;
  return r;
}

// Plays the native side with no files or processes. Questions are answered from the public flags,
// while the larger pieces of work append a word to calls, so a test can compare what was started
// and in which order.
class RecordingNative final : public NativeImports {
 public:
  // Does nothing and leaves no entry in calls, so an exact list of calls says nothing about this
  // one. The same holds for the questions and for the environment methods.
  void reconcile_terminal(const contract::WorkflowReply&, bool) override {}
  bool is_checking(std::string_view) const override { return checking; }
  bool source_check_active(std::string_view) const override { return check_active; }
  bool source_reconciliation_needed(std::string_view) const override { return needs_settling; }
  // Recorded in its own flag instead of calls, because showing a view may set it without any work
  // being started.
  void note_source_reconciliation(std::string_view) override { noted = true; }
  bool inspection_available(std::string_view, const json::Value&) const override {
    return inspection_held;
  }
  bool source_stop_requested(std::string_view) const override { return stop_requested; }
  std::expected<bool, std::string> has_current_review(std::string_view) const override {
    return current_review;
  }
  std::expected<void, std::string> project_environment_sources(
      json::Value&, const std::optional<std::string>&) override {
    return {};
  }
  void stop(std::string_view) override { calls.push_back("stop"); }
  // Answers run_reply for whatever action it is given, so a test that goes on from the outcome
  // sets that reply first.
  SourceRunOutcome run_source(const action::WorkflowAction& a, const exchange::Snapshot&) override {
    calls.push_back("run " + a.action);
    return SourceRun{reply_of(run_reply), reread};
  }
  ReconcileOutcome reconcile_source(std::string_view, const exchange::Snapshot&) override {
    // With settled filled in, its reply is the outcome; left empty, there was nothing to settle.
    // The call is recorded either way.
    calls.push_back("reconcile");
    if (settled)
      return reply_of(*settled);
    return NothingToSettle{};
  }
  std::expected<void, std::variant<Busy, SourceFault>> verify_copy(const action::WorkflowAction&,
                                                                   const json::Value&) override {
    // Recorded before the outcome is chosen, so a refused check also shows in calls. A busy import
    // is reported ahead of a fault when both are set.
    calls.push_back("verify");
    if (busy)
      return std::unexpected(Busy{});
    if (fault)
      return std::unexpected(*fault);
    return {};
  }
  void after_activation(const action::WorkflowAction&, const contract::WorkflowReply&) override {
    calls.push_back("after activation");
  }
  EnvironmentOutcome project_environment(const json::Value& environment) override {
    return environment;
  }
  std::expected<void, std::string> suspend_import(std::string_view) override {
    calls.push_back("suspend");
    return {};
  }

  // The defaults describe an import with nothing in its way: its inspection is held, its review is
  // current, and no stop, check or settling is pending. A test changes just the flag it is about.
  bool checking = false, check_active = false, needs_settling = false, noted = false;
  bool inspection_held = true, stop_requested = false, current_review = true, reread = false;
  bool busy = false;
  std::optional<SourceFault> fault;
  std::optional<Json> settled;
  Json run_reply = fx::reply();
  std::vector<std::string> calls;
};

// Runs the update against a scripted agent service, with native_ in place of the native work.
// script() sets the replies, update() performs one action, and sent() and native_.calls show what
// came of it.
class SavedWorkflow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start_healthy()); }

  void script(const Json& routes) { service_.routes(routes.dump()); }
  // A count of 0 leaves "times" out, and the route then answers as often as it is asked. With a
  // count the route is used up, and the next one for the same path takes over.
  static Json route(const char* path, const Json& body, int times = 0) {
    Json r{{"method", "POST"}, {"path", path}, {"status", 200}, {"body", body}};
    if (times > 0)
      r["times"] = times;
    return r;
  }
  // Each action is made at revision 3 with kOperation unless a parameter replaces them, because
  // the parameters are written last. Replies below revision 3 are therefore stale for it.
  static Json action(const char* kind, Json parameters = Json::object()) {
    Json a{{"importRef", fx::kImport},
           {"expectedRevision", 3},
           {"operationId", fx::kOperation},
           {"action", kind}};
    for (const auto& [k, v] : parameters.items())
      a[k] = v;
    return a;
  }
  ViewStep update(const Json& value) {
    // Reading the action checks its common form only; parameters that do not belong to its kind
    // are refused later, by the update itself.
    auto read = action::read_action(fx::reparse(value));
    EXPECT_TRUE(read);
    // The picker acts as a dialog closed without a choice. A fresh snapshot is taken for each
    // update, so it belongs to the running launch of the service.
    const source_flow::FolderPicker no_dialog = [] { return source_flow::NoFolder{}; };
    return update_saved_workflow(*read, exchange::Snapshot::take(*service_.supervisor()),
                                 selections_, native_, no_dialog);
  }
  // "path body" of each import request, in order.
  std::vector<std::string> sent() const {
    // Other requests in the log, which are not for imports, are dropped so that they cannot upset
    // the exact comparisons. A request without a body gives the path followed by a space.
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) {
      if (r.contains("path") && r["path"].get<std::string>().starts_with("/project-imports"))
        out.push_back(r["path"].get<std::string>() + " " + r.value("body", std::string()));
    }
    return out;
  }
  static std::string get_line() {
    return "/project-imports/workflow/get " + Json{{"importRef", fx::kImport}}.dump();
  }
  // Lines are compared as text, so the expected body must match in key order and spacing as well
  // as in values.
  static std::string action_line(const Json& a) {
    return "/project-imports/workflow/action " + a.dump();
  }

  sidecar::testing::ScriptedAgentService service_;
  source_registry::SourceSelections selections_;
  RecordingNative native_;
};

TEST_F(SavedWorkflow, AnActionOfNoNativeConcernIsForwardedAndItsReplyChecked) {
  Json other = fx::reply(4);
  other["view"]["status"]["importRef"] = fx::kOther;
  script(Json::array({route("/project-imports/workflow/action", fx::envelope(fx::reply(4)), 1),
                      route("/project-imports/workflow/action", fx::envelope(fx::reply(2)), 1)}));
  // The action is made at 3. The first reply, at 4, is shown, and the second, at 2, is refused
  // with kUnconfirmed.
  const Json retry = action("retry_exploration", {{"includePreviewSetup", true}});
  auto shown = update(retry);
  ASSERT_TRUE(shown && shown->is_success()) << (shown ? "" : shown.error());
  EXPECT_EQ(shown->result()->revision(), 4u);
  // A reply older than the revision the action was made at is not shown.
  EXPECT_EQ(update(retry).error(), kUnconfirmed);
  // The second request also went out: it is the reply that is refused, not the action.
  EXPECT_EQ(sent(), std::vector<std::string>(2, action_line(retry)));
  // An unknown parameter is refused even when it is null, with the same text that the command
  // input uses.
  EXPECT_EQ(update(action("retry", {{"x", nullptr}})).error(),
            "The import input was not accepted.");
}

TEST_F(SavedWorkflow, AnApprovalStartsTheCopyUnlessAStopWasRequested) {
  script(Json::array({route("/project-imports/workflow/action", fx::envelope(fx::reply(6))),
                      route("/project-imports/workflow/get", fx::envelope(fx::reply(6)))}));
  // The name has outer and double spaces on purpose, to show that it is tidied before it is sent
  // on.
  const Json approve = action("approve_source", {{"inspectionRef", fx::kOther},
                                                 {"contentChoice", "committed"},
                                                 {"prBase", nullptr},
                                                 {"entryRefs", Json::array()},
                                                 {"projectName", " Big  Widget "},
                                                 {"workspaceRootId", fx::kUi}});
  // The native run answers that the review was approved at revision 5 by this very operation, and
  // that is what lets the copy follow.
  native_.run_reply = approved_reply(fx::kOperation);
  auto shown = update(approve);
  ASSERT_TRUE(shown && shown->is_success()) << (shown ? "" : shown.error());
  // The approval itself is not forwarded, as the native side ran it. The start_copy that follows
  // carries revision 5 from that run and not the page's 3, keeps the operation id, and has "Big
  // Widget" as its name. The view is read last.
  EXPECT_EQ(sent(), (std::vector<std::string>{action_line({{"importRef", fx::kImport},
                                                           {"expectedRevision", 5},
                                                           {"operationId", fx::kOperation},
                                                           {"action", "start_copy"},
                                                           {"projectName", "Big Widget"},
                                                           {"workspaceRootId", fx::kUi}}),
                                              get_line()}));

  // The approval still runs, but a stop asked for meanwhile keeps the copy from starting. Two
  // requests came from the first update, so a total of three leaves one for the second, and that
  // one is the get.
  native_.stop_requested = true;
  ASSERT_TRUE(update(approve));
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent().back(), get_line());
  EXPECT_EQ(native_.calls, (std::vector<std::string>{"run approve_source", "run approve_source"}));
}

TEST_F(SavedWorkflow, InterruptedSourceWorkIsSettledBeforeTheNextSourceAction) {
  script(Json::array({route("/project-imports/workflow/get", fx::envelope(fx::reply(4))),
                      route("/project-imports/workflow/action", fx::envelope(fx::reply(5)))}));
  // The note is left standing for the whole test, so both updates below go through settling first.
  native_.needs_settling = true;
  native_.settled = fx::reply(4);
  // The settled state is shown; the inspection is not run.
  auto shown = update(action("inspect", {{"selectedRef", nullptr}}));
  ASSERT_TRUE(shown && shown->is_success());
  // No "run inspect" follows the settling: the user sees the settled state and has to ask for the
  // inspection again.
  EXPECT_EQ(native_.calls, std::vector<std::string>{"reconcile"});
  EXPECT_EQ(sent(), std::vector<std::string>{get_line()});

  // A reconcile goes on from the settled revision.
  ASSERT_TRUE(update(action("reconcile")));
  // The page made its action at 3 and settling moved the workflow to 4. Forwarding the old 3 would
  // name a revision that has passed, so the number is replaced and the rest of the action stays as
  // it was.
  Json forwarded = action("reconcile");
  forwarded["expectedRevision"] = 4;
  // Index 0 is the get of the first update, so the forwarded action is the first request of the
  // second one.
  EXPECT_EQ(sent()[1], action_line(forwarded));
}

TEST_F(SavedWorkflow, ChoosingASourceCommitsItOrEndsWithTheCurrentView) {
  // Choosing takes two steps: source-prepare asks the service about the choice, and a second
  // request commits it. A null replay means the operation was not done before.
  script(Json::array({route("/project-imports/workflow/source-prepare",
                            fx::envelope({{"source", fx::stored_source()}, {"replay", nullptr}})),
                      route("/project-imports/workflow/get", fx::envelope(fx::reply(4)))}));
  // The dialog closed without a folder: nothing is committed, the current view is shown.
  auto shown = update(action("choose_local"));
  ASSERT_TRUE(shown && shown->is_success()) << (shown ? "" : shown.error());
  const std::string prepare = "/project-imports/workflow/source-prepare ";
  // A prepare and a get, with no commit between them. The closed dialog is not an error, and the
  // user is shown the view as it stands.
  EXPECT_EQ(sent(), (std::vector<std::string>{prepare + Json({{"expectedRevision", 3},
                                                              {"importRef", fx::kImport},
                                                              {"mode", "local"},
                                                              {"operationId", fx::kOperation}})
                                                            .dump(),
                                              get_line()}));

  const std::string locator = "https://github.com/acme/widget";
  const Json github = action("github", {{"githubLocator", locator}});
  Json other = github;
  // A new choice is a new operation, so it gets an id other than the one used for the folder
  // above.
  other["operationId"] = fx::kOther;
  shown = update(other);
  ASSERT_TRUE(shown && shown->is_success()) << (shown ? "" : shown.error());
  const std::vector<std::string> lines = sent();
  // The first choice left two lines. A GitHub source needs no dialog, so this one adds three:
  // prepare, commit and get.
  ASSERT_EQ(lines.size(), 5u);
  // The locator goes along with the prepare request already, unlike the local mode, where no
  // folder is known at that point.
  EXPECT_EQ(lines[2], prepare + Json({{"expectedRevision", 3},
                                      {"githubLocator", locator},
                                      {"importRef", fx::kImport},
                                      {"mode", "github"},
                                      {"operationId", fx::kOther}})
                                    .dump());
  // The path holds no space, so what follows the first one is the body.
  const Json select = Json::parse(lines[3].substr(lines[3].find(' ') + 1));
  EXPECT_EQ(select["input"]["action"]["githubLocator"], locator);
  EXPECT_EQ(select["input"]["action"]["label"], "acme/widget");
  EXPECT_EQ(lines[4], get_line());
}

TEST_F(SavedWorkflow, ACopyStartsOnlyFromACurrentReview) {
  // Two separate reasons lead to the same text: the review is no longer current, or it is current
  // but a stop was requested. Both are found on the native side.
  native_.current_review = false;
  EXPECT_EQ(
      update(action("start_copy", {{"projectName", "W"}, {"workspaceRootId", fx::kUi}})).error(),
      "Check the selected source and confirm where to copy it.");
  native_.current_review = true;
  native_.stop_requested = true;
  EXPECT_EQ(
      update(action("start_copy", {{"projectName", "W"}, {"workspaceRootId", fx::kUi}})).error(),
      "Check the selected source and confirm where to copy it.");
  // Both refusals happen before any request, so the agent service never hears of the copy.
  EXPECT_TRUE(sent().empty());
}

TEST_F(SavedWorkflow, FinishingAndPublishingReverifyTheCopyFirst) {
  // The copy names the import and source revision 0. Without this part there is nothing to verify,
  // which is what the "no copy" case relies on.
  Json copied = fx::reply();
  copied["copy"] = {
      {"kind", "owned_import_copy"}, {"importRef", fx::kImport}, {"sourceRevision", 0}};
  // Activated means that the project is already open. Publishing needs that state, and finishing
  // has nothing left to do in it.
  Json activated = copied;
  activated["view"]["status"]["status"] = "activated";
  activated["view"]["status"]["stopRequested"] = false;
  // Raised to 4 in all six places, while the finish action is still made at 3, so the import has
  // changed since the page last saw it.
  Json moved = copied;
  for (Json* part :
       {&moved["view"]["status"], &moved["view"]["exploration"], &moved["view"]["source"],
        &moved["view"]["sourceOptions"], &moved["view"]["analysis"], &moved["source"]})
    (*part)["revision"] = 4;

  // One refusal: the workflow the service reports, the action, how the native side is prepared,
  // and the three parts of the error that the page gets.
  struct Case {
    const char* what;
    Json workflow;
    const char* kind;
    std::function<void(RecordingNative&)> set;
    std::string code;
    std::string message;
    std::string next;
  };
  namespace errors = types::native_errors;
  // The same kind of action can fail for different reasons, and the state decides the wording.
  // Changed files give source_changed in both cases, but the message before opening differs from
  // the one for a project already open.
  const std::vector<Case> cases{
      {"publication before opening",
       copied,
       "authorize_publication",
       {},
       "invalid_scope",
       std::string(errors::kOpenVerifiedCopyFirst),
       "open_project"},
      {"a moved workflow",
       moved,
       "finish",
       {},
       "revision_conflict",
       std::string(errors::kImportChanged),
       "review_project"},
      {"no copy",
       fx::reply(),
       "finish",
       {},
       "evidence_incomplete",
       std::string(errors::kVerifiedCopyUnavailable),
       "resolve_blocker"},
      {"a busy import", copied, "finish", [](RecordingNative& n) { n.busy = true; },
       "ownership_conflict", std::string(errors::kImportSettling), "review_project"},
      {"edited files before opening", copied, "finish",
       [](RecordingNative& n) { n.fault = SourceFault(SourceFault::Kind::SourceChanged); },
       "source_changed", std::string(errors::kCopyChangedBeforeOpen), "resolve_blocker"},
      {"edited files before publishing", activated, "authorize_publication",
       [](RecordingNative& n) { n.fault = SourceFault(SourceFault::Kind::GitAttributesMismatch); },
       "source_changed", std::string(errors::kCopyChangedSinceImport), "resolve_blocker"},
      {"an unconfirmed Git check", copied, "finish",
       [](RecordingNative& n) { n.fault = SourceFault(SourceFault::Kind::ShutdownUnconfirmed); },
       "evidence_incomplete", std::string(errors::kPreviousGitCheckUnconfirmed), "resolve_blocker"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, since a busy flag or fault left from the one before would
    // decide the next.
    native_ = RecordingNative{};
    // An empty std::function throws when it is called, so the cases without preparation have to be
    // passed over.
    if (c.set)
      c.set(native_);
    script(Json::array({route("/project-imports/workflow/get", fx::envelope(c.workflow))}));
    const Json a = std::string(c.kind) == "finish" ? action("finish")
                                                   : action(c.kind, {{"baseBranch", "main"}});
    auto answered = update(a);
    // There are two levels of result. The step itself succeeded, and what it carries is an error
    // meant for the page; a failed step would mean that no such answer could be given.
    ASSERT_TRUE(answered) << c.what << ": " << answered.error();
    ASSERT_FALSE(answered->is_success()) << c.what;
    const types::SafeError& e = *answered->error();
    EXPECT_EQ(named_enum::to_string(e.code), c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(named_enum::to_string(e.next_action), c.next) << c.what;
  }
  // Covers all the cases above together: they read the workflow and sent nothing else, so a
  // refused action cannot have changed it.
  for (const auto& line : sent())
    EXPECT_EQ(line, get_line());  // nothing was forwarded

  // Already open: the current view, nothing verified or forwarded.
  native_ = RecordingNative{};
  script(Json::array({route("/project-imports/workflow/get", fx::envelope(activated))}));
  auto shown = update(action("finish"));
  ASSERT_TRUE(shown && shown->is_success());
  // An open project finishes without "verify" and without "after activation", so repeating the
  // action does not start native work again.
  EXPECT_TRUE(native_.calls.empty());
}

TEST_F(SavedWorkflow, CancellingStopsNativeWorkOnlyForAnImportThatIsNotOpen) {
  // Both cancels are made alike, and only the status in the reply differs. The first route is used
  // once and says activated, so the second cancel gets the reply of an import that is not open.
  Json activated = fx::reply(4);
  activated["view"]["status"]["status"] = "activated";
  script(Json::array({route("/project-imports/workflow/action", fx::envelope(activated), 1),
                      route("/project-imports/workflow/action", fx::envelope(fx::reply(4)), 1),
                      route("/project-imports/workflow/get", fx::envelope(fx::reply(4)))}));
  ASSERT_TRUE(update(action("cancel")));
  EXPECT_TRUE(native_.calls.empty());
  ASSERT_TRUE(update(action("cancel")));
  // The stop comes first and the suspension after it. The native work is touched only once the
  // service's reply has shown that the import is not open.
  EXPECT_EQ(native_.calls, (std::vector<std::string>{"stop", "suspend"}));
}

TEST_F(SavedWorkflow, TheViewLosesWhatTheNativeSideCannotBackAnyMore) {
  // The service claims that the source can be approved and shows an operation still under way,
  // while the native side holds no inspection and runs no check.
  Json approvable = approved_reply(fx::kOperation);
  approvable["view"]["sourceOptions"]["review"] = nullptr;
  approvable["view"]["sourceOptions"]["canApprove"] = true;
  approvable["view"]["sourceOptions"]["canInspect"] = true;
  approvable["sourceOperation"] = {{"operationId", fx::kOperation}};
  native_.inspection_held = false;
  auto shown = project_view(reply_of(approvable), selections_, native_);
  ASSERT_TRUE(shown && shown->is_success());
  const contract::WorkflowView& view = *shown->result();
  // The service's flag was true, but with no held inspection behind it there is nothing to
  // approve, so the view drops it.
  EXPECT_FALSE(view.source_options.flag(review_view::ReviewOptions::kCanApprove));
  // A running import whose source check no longer runs must be settled first.
  EXPECT_TRUE(native_.noted);
  EXPECT_EQ(view.status.status, types::Status::needs_attention);
  EXPECT_EQ(view.status.summary, types::native_errors::kSourceCheckInterrupted);

  // Without the interruption the summary tells the user to check the version again.
  approvable.erase("sourceOperation");
  shown = project_view(reply_of(approvable), selections_, native_);
  // The inspection is still missing, so the view keeps asking for action. With no operation open,
  // the cause is the version itself and the next step is refreshing the source.
  EXPECT_EQ(shown->result()->status.summary, kRecheckVersion);
  EXPECT_EQ(shown->result()->status.next_action, types::NextAction::refresh_source);
}

TEST_F(SavedWorkflow, EachActionWaitsAsLongAsItsKindMayTake) {
  Json slow = route("/project-imports/workflow/action", fx::envelope(fx::reply(4)));
  slow["delayMs"] = 5500;  // past the five seconds of a plain request
  Json late_get = route("/project-imports/workflow/get", fx::envelope(fx::reply(4)));
  // One second is too long for the short limit set below and well within the normal one, so the
  // same route serves both halves of the test.
  late_get["delayMs"] = 1000;
  script(Json::array({slow, late_get}));
  auto snapshot = exchange::Snapshot::take(*service_.supervisor());
  // The limit travels with the snapshot: 200 ms against a delay of 1000 ms ends in the timeout
  // text.
  snapshot.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(get(fx::kImport, snapshot, selections_, native_).error(),
            "The import service did not respond.");
  // A retry may take fifteen seconds; the view is read afterwards.
  snapshot.timeout = exchange::kTimeout;
  // The reply takes 5.5 seconds. The snapshot's limit is back to that of a plain request, which
  // would give up before then, so success shows that the action's own limit was used.
  auto retry = action::read_action(fx::reparse(action("retry")));
  auto shown = update_saved_workflow(*retry, snapshot, selections_, native_,
                                     [] { return source_flow::NoFolder{}; });
  ASSERT_TRUE(shown && shown->is_success()) << (shown ? "" : shown.error());
}

TEST_F(SavedWorkflow, AFolderReplacedAfterItsChoiceMustBeChosenAgain) {
  test_support::TempDir temp;
  // Resolved once, so the path that is authorized and the one renamed later are the same real
  // folder.
  const std::filesystem::path folder = std::filesystem::canonical(temp.path()) / "widget";
  std::filesystem::create_directory(folder);
  script(Json::array({route("/project-imports/workflow/source-prepare",
                            fx::envelope({{"source", fx::stored_source()}, {"replay", nullptr}})),
                      route("/project-imports/workflow/get", fx::envelope(fx::reply(4)))}));
  // Picks the folder as a dialog would, authorizing it through the selection policy at the moment
  // of the choice. value() throws if the policy refuses it.
  const source_flow::FolderPicker pick = [&]() -> source_flow::PickOutcome {
    auto policy = source_selection_policy::SourceSelectionPolicy::create({});
    return source_flow::PickedFolder{policy->authorize(folder).value()};
  };
  auto chosen = update_saved_workflow(*action::read_action(fx::reparse(action("choose_local"))),
                                      exchange::Snapshot::take(*service_.supervisor()), selections_,
                                      native_, pick);
  ASSERT_TRUE(chosen && chosen->is_success()) << (chosen ? "" : chosen.error());
  // Index 0 is the prepare request and index 1 the commit, whose action holds the refs that were
  // made for this pick.
  const Json committed = Json::parse(sent()[1].substr(sent()[1].find(' ') + 1))["input"]["action"];

  // The agent service now reports that pick as the import's source.
  Json r = fx::reply_with_selection();
  // The ref has to be the committed one, since that is how the view finds the pick again in
  // selections_. An invented ref would name a folder that was never chosen here.
  const Json selection{{"mode", "local"},
                       {"selectionRef", committed["selectionRef"]},
                       {"selectionRevision", 1},
                       {"label", "widget"},
                       {"reviewed", false}};
  r["view"]["source"]["selection"] = selection;
  r["source"]["selection"] = selection;
  // The generation is taken over as well, so the selection counts as made by this run of the
  // native side.
  r["source"]["nativeGeneration"] = committed["nativeGeneration"];
  r["view"]["sourceOptions"]["canInspect"] = true;
  // Gives back the two things that must change together: whether the source is still selected, and
  // whether it may be inspected.
  const auto availability = [&](const Json& value) {
    auto shown = project_view(reply_of(value), selections_, native_);
    EXPECT_TRUE(shown && shown->is_success());
    const contract::WorkflowView& view = *shown->result();
    return std::pair(view.source.availability,
                     view.source_options.flag(review_view::ReviewOptions::kCanInspect));
  };
  using source_types::Availability;
  EXPECT_EQ(availability(r), std::pair(Availability::selected, true));

  // The path exists again after these two lines, but it leads to a different directory. Looking
  // for the path alone would not notice, so the view has to recognize the folder itself.
  std::filesystem::rename(folder, folder.parent_path() / "old");
  std::filesystem::create_directory(folder);
  EXPECT_EQ(availability(r), std::pair(Availability::reselect_required, false));
  // Once copied, the picked folder no longer matters.
  r["view"]["copied"] = true;
  EXPECT_EQ(availability(r), std::pair(Availability::selected, true));
}

TEST_F(SavedWorkflow, ARequestAfterARestartOfTheAgentServiceIsNotSent) {
  // The route would answer if asked, so the empty list at the end shows that the request was held
  // back and not merely left unanswered.
  script(Json::array({route("/project-imports/workflow/get", fx::envelope(fx::reply()))}));
  auto snapshot = exchange::Snapshot::take(*service_.supervisor());
  snapshot.generation += 1;  // as if the command began before a relaunch
  EXPECT_EQ(get(fx::kImport, snapshot, selections_, native_).error(),
            "The import service could not be reached.");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace caldermoss::imports::workflow_commands
