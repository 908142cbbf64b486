/*
 * Checks how an approved GitHub import gets its copy, from single replies up to the whole
 * approval. The agent service is a poster function given by the test, which takes a path, a body
 * and a timeout and returns a reply or a transport error. A copy is first reserved, then the
 * pinned commit is fetched into the reserved workspace, and only a fetch whose shutdown is
 * confirmed leads to a review of the tree. An answer that is missing or malformed counts as an
 * unconfirmed shutdown, while a refusal with a code becomes the fault chosen for that code and
 * step.
 */
#include "imports/source/copy/github/source_copy_github.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "../worker/copy_fixture.hpp"
#include "git_fixture/git_fixture.hpp"
#include "github_fixture/github_fixture.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy_github {
namespace {

namespace fs = std::filesystem;
using file_access::SourceDirectory;
using source_actions::NativeCopyImports;
using source_copy_git_execution::GitWorkspace;
using source_copy_git_execution::OwnedCopyDirectories;
using types::ErrorCode;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

// The plan, the reservation and the workspace all have to name the same operation, generation and
// nonce, so the values come from one place.
const std::string kOperation = copy_fixture::kOperation;
const std::string kGeneration = copy_fixture::kGeneration;
const std::string kNonce = copy_fixture::kNonce;
const std::string kImport = copy_fixture::kImport;

InspectionControl control() {
  return InspectionControl::create(std::stop_token{}, {}).value();
}

// A copy plan for a project at <parent>/tools.
json::Value plan(const fs::path& parent = "/projects") {
  return json::Value::parse(copy_fixture::plan(parent / "tools").dump());
}

// These four members are the whole of a valid reservation: a fifth is refused below. PrepareTest
// passes its own projects directory, so that the copy lands inside the temporary directory.
json::Value reservation_json(const fs::path& parent = "/projects") {
  return json::Value{{"operationRef", kOperation},
                     {"nativeGeneration", kGeneration},
                     {"nonce", kNonce},
                     {"plan", plan(parent)}};
}

types::SafeError refusal(ErrorCode code) {
  types::SafeError e;
  e.code = code;
  e.message = "Refused.";
  return e;
}

// Both directories are opened by path on each call, with nothing kept in between. If the tree is
// swapped, the next call opens the new directory, and it is up to the caller to notice the
// difference.
struct Copy : OwnedCopyDirectories {
  explicit Copy(fs::path r) : root(std::move(r)) {}
  fs::path root;
  std::expected<SourceDirectory, SourceFault> scratch() const override {
    return SourceDirectory::open_matching(root, file_access::identities_equal);
  }
  std::expected<SourceDirectory, SourceFault> tree() const override {
    return SourceDirectory::open_matching(root / "tree", file_access::identities_equal);
  }
};

TEST(GithubCopy, AReservationIsReadOnlyWhenItMatchesItsPlan) {
  // Sets or adds one member on a valid reservation, so each case is wrong in one respect only.
  auto with = [](const char* member, json::Value value) {
    auto v = reservation_json();
    v[member] = std::move(value);
    return v;
  };
  // The two nonces break separate rules: 64 upper-case letters have the right length but the wrong
  // case, and 63 lower-case letters have the right case but are one short.
  struct Case {
    const char* what;
    json::Value reply;
  } cases[] = {
      {"another operation", with("operationRef", "2b4e28ba-2fa1-41d2-883f-0016d3cca427")},
      {"upper-case nonce", with("nonce", std::string(64, 'A'))},
      {"short nonce", with("nonce", std::string(63, 'a'))},
      {"extra member", with("extra", 1)},
      {"bad generation", with("nativeGeneration", "not-a-uuid")},
      {"a plan without its paths", with("plan",
                                        [] {
                                          auto p = plan();
                                          p.erase("projectPath");
                                          return p;
                                        }())},
  };
  int posts = 0;
  for (const auto& c : cases) {
    const ImportPoster post =
        [&](std::string_view, const json::Value&,
            std::chrono::seconds) -> std::expected<ServiceReply, std::string> {
      ++posts;
      return ServiceReply{c.reply.dump(), std::nullopt};
    };
    auto reserved = reserve(post, json::Value::object());
    ASSERT_FALSE(reserved) << c.what;
    // The service did answer, but a reply that cannot be matched to its plan tells no more about
    // the reservation than silence, so the fault is the same as for the unreachable service below.
    EXPECT_EQ(reserved.error().kind(), Kind::ShutdownUnconfirmed) << c.what;
  }
  // This poster also checks the request: the reservation goes to its own path and waits five
  // seconds at most.
  const ImportPoster good =
      [&](std::string_view path, const json::Value&,
          std::chrono::seconds timeout) -> std::expected<ServiceReply, std::string> {
    EXPECT_EQ(path, kReservePath);
    EXPECT_EQ(timeout, 5s);
    return ServiceReply{reservation_json().dump(), std::nullopt};
  };
  ASSERT_TRUE(reserve(good, json::Value::object()));
  const ImportPoster unreachable = [](std::string_view, const json::Value&, std::chrono::seconds)
      -> std::expected<ServiceReply, std::string> { return std::unexpected("no answer"); };
  EXPECT_EQ(reserve(unreachable, {}).error().kind(), Kind::ShutdownUnconfirmed);
}

TEST(GithubCopy, RefusalsBecomeTheFaultsOfTheirCodes) {
  // One code can give different faults in the two steps. For example, request_conflict is a
  // destination conflict while reserving but means GitHub is unavailable while fetching. A failed
  // git, a cancellation and too deep a history keep their meaning in both.
  struct Case {
    ErrorCode code;
    Kind reservation;
    Kind fetch;
  } cases[] = {
      {ErrorCode::request_conflict, Kind::CopyDestinationConflict, Kind::GithubUnavailable},
      {ErrorCode::access_denied, Kind::CopyDestinationUnavailable, Kind::GithubUnavailable},
      {ErrorCode::copy_git_failed, Kind::CopyGitFailed, Kind::CopyGitFailed},
      {ErrorCode::not_found, Kind::DependencyUnavailable, Kind::GithubUnavailable},
      {ErrorCode::interrupted, Kind::DependencyUnavailable, Kind::GithubUnavailable},
      {ErrorCode::cancelled, Kind::Cancelled, Kind::Cancelled},
      {ErrorCode::copy_history_depth_exceeded, Kind::CopyHistoryDepthExceeded,
       Kind::CopyHistoryDepthExceeded},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reservation_fault(c.code).kind(), c.reservation) << named_enum::to_string(c.code);
    EXPECT_EQ(fetch_fault(c.code).kind(), c.fetch) << named_enum::to_string(c.code);
  }
}

// Holds a workspace that is ready for a fetch and a copy whose reservation was already read, so
// the tests can call acquire alone. The posters record each request for later checks.
class AcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()) / "copy";
    // Creating the tree also creates the root above it. Both must exist before the workspace,
    // which opens them through copy_.
    fs::create_directories(root_ / "tree");
    fs::permissions(root_, fs::perms::owner_all);
    // The workspace is created with the same operation, generation and nonce that the reservation
    // below carries.
    auto workspace = GitWorkspace::create(copy_, kOperation, kGeneration, kNonce, control());
    ASSERT_TRUE(workspace) << workspace.error().user_text();
    workspace_.emplace(std::move(*workspace));
    copy_github_.repository_id = "42";
    copy_github_.owner = "Acme";
    copy_github_.name = "tools";
    copy_github_.selected_commit = std::string(40, 'c');
    copy_github_.reservation = *GithubCopyReservation::read(reservation_json().dump());
    // The locator is in lower case while the owner is not. The expected request shows that the
    // source path is taken from the locator, with .git added.
    copy_github_.locator = "https://github.com/acme/tools";
  }
  // The result and the code are captured by value, so the poster can be used after this call has
  // returned. When a code is given, it wins and the result is not sent. The recorded lists grow
  // over the whole test, so the second request is at index 1.
  ImportPoster answering(json::Value result, std::optional<ErrorCode> code = std::nullopt) {
    return [this, result, code](
               std::string_view path, const json::Value& body,
               std::chrono::seconds timeout) -> std::expected<ServiceReply, std::string> {
      paths_.emplace_back(path);
      bodies_.push_back(body);
      timeouts_.push_back(timeout);
      if (code)
        return ServiceReply{std::nullopt, refusal(*code)};
      return ServiceReply{result.dump(), std::nullopt};
    };
  }

  test_support::TempDir dir_;
  fs::path root_;
  // Built from dir_, which is therefore declared above. The copy directory itself need not exist
  // yet, because only its parent is made canonical here.
  Copy copy_{fs::canonical(dir_.path()) / "copy"};
  std::optional<GitWorkspace> workspace_;
  CopyGithub copy_github_;
  std::vector<std::string> paths_;
  std::vector<json::Value> bodies_;
  std::vector<std::chrono::seconds> timeouts_;
};

TEST_F(AcquireTest, TheFetchNamesThePinnedCommitAndTheWorkspace) {
  auto post = answering(json::Value{{"shutdownConfirmed", true}});
  ASSERT_TRUE(copy_github_.acquire(post, *workspace_, kOperation, control()));
  ASSERT_EQ(paths_, std::vector<std::string>{std::string(kFetchPath)});
  // A fetch may take 910 seconds, against the five allowed for a reservation.
  EXPECT_EQ(timeouts_[0], 910s);
  const auto& body = bodies_[0];
  // Comparing the dumped text catches an extra member as well as a changed one. The base is null
  // here because no pull request base has been set.
  EXPECT_EQ(body.dump(), json::Value({{"destinationPath", (root_ / "tree").string()},
                                      {"nativeGeneration", kGeneration},
                                      {"nonce", kNonce},
                                      {"operationRef", kOperation},
                                      {"remote",
                                       {{"authConfigDirectory", nullptr},
                                        {"baseSha", nullptr},
                                        {"repositoryId", "42"},
                                        {"selectedSha", std::string(40, 'c')},
                                        {"sourceOperationId", kOperation}}},
                                      {"sourcePath", "https://github.com/acme/tools.git"},
                                      {"workspacePath", root_.string()}})
                             .dump());
  EXPECT_EQ(copy_github_.publishing()["mode"], "local_only");

  // Setting a base changes both outputs: the second request names its commit, and publishing goes
  // from local_only to the source's pull request with the observed base.
  copy_github_.base = source_github_check::GithubBase{"main", std::string(40, 'b')};
  ASSERT_TRUE(copy_github_.acquire(post, *workspace_, kOperation, control()));
  EXPECT_EQ(bodies_[1]["remote"]["baseSha"], std::string(40, 'b'));
  const auto publishing = copy_github_.publishing();
  EXPECT_EQ(publishing["mode"], "existing_source_pr");
  EXPECT_EQ(publishing["access"], "write");
  EXPECT_EQ(publishing["observedBaseSha"], std::string(40, 'b'));
}

TEST_F(AcquireTest, OnlyAConfirmedShutdownCountsAsAFetch) {
  // An answer counts only if it is exactly a true shutdownConfirmed. False, an additional member
  // and a transport error all leave the shutdown unconfirmed, while a refusal with a code is
  // mapped to its own fault.
  struct Case {
    ImportPoster post;
    Kind expected;
  } cases[] = {
      {answering(json::Value{{"shutdownConfirmed", false}}), Kind::ShutdownUnconfirmed},
      {answering(json::Value{{"shutdownConfirmed", true}, {"more", 1}}), Kind::ShutdownUnconfirmed},
      {answering({}, ErrorCode::not_found), Kind::GithubUnavailable},
      {answering({}, ErrorCode::cancelled), Kind::Cancelled},
      {[](std::string_view, const json::Value&, std::chrono::seconds)
           -> std::expected<ServiceReply, std::string> { return std::unexpected("timed out"); },
       Kind::ShutdownUnconfirmed},
  };
  for (const auto& c : cases) {
    auto acquired = copy_github_.acquire(c.post, *workspace_, kOperation, control());
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().kind(), c.expected);
  }
  // None of the failed fetches removed the workspace's record, so the copy can still be recognised
  // afterwards.
  EXPECT_TRUE(fs::exists(root_ / "git-workspace.json"));

  // A tree swapped while the agent service fetched is not the workspace's any more.
  fs::rename(root_ / "tree", root_ / "tree.old");
  fs::create_directory(root_ / "tree");
  // The service confirms the shutdown this time, so the new tree is the only thing left that can
  // make acquire fail.
  const ImportPoster swapped = answering(json::Value{{"shutdownConfirmed", true}});
  EXPECT_EQ(copy_github_.acquire(swapped, *workspace_, kOperation, control()).error().kind(),
            Kind::SourceChanged);
}

// The whole preparation behind a GitHub approval, through the source actions: a local GitHub
// answers the check, real Git fills the tree where the agent service would fetch.
class PrepareTest : public ::testing::Test {
 protected:
  // Sets up the home and projects directories, the upstream repository and the local GitHub, in an
  // order where later steps use earlier results. The commit must exist before the references can
  // name it, and the local GitHub must exist before the runtime tree can take its certificate
  // file.
  void SetUp() override {
    const auto base = fs::canonical(dir_.path());
    home_ = base / "home";
    projects_ = base / "projects";
    upstream_ = base / "upstream";
    fs::create_directories(home_);
    fs::create_directories(projects_);
    // The optional keeps an unset HOME apart from an empty one, so TearDown can restore either.
    saved_home_ =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    git_fixture::make_repository(upstream_, {{"a.txt", "a\n"}, {"src/main.c", "int main;\n"}});
    commit_ = git_fixture::git(upstream_, {"rev-parse", "HEAD"});
    // Git ends its output with a newline, which would break comparisons with the commit. The
    // position after the last other character is where the cut starts, so "abc" and a newline is
    // cut from index 3.
    commit_.erase(commit_.find_last_not_of('\n') + 1);
    fake_.repository("acme", "tools", 200,
                     github_fixture::repository_json("42", "Acme", "tools", "main", false));
    fake_.references("acme", "tools", {{commit_, "refs/heads/main"}});
    tree_.emplace(fake_.ca_file());
    // The HTTP client that the action passes is ignored here and post() takes its place, while the
    // rest of the preparation runs as it is.
    services_.prepare_github = [this](const NativeCopyImports& service,
                                      std::unique_ptr<source_copy_manager::ReviewHolding>& review,
                                      source_actions::EntryGithubCheck& check,
                                      const source_actions::GithubApproval& approval,
                                      const source_actions::NativeImportRuntime& runtime,
                                      const source_worker_http::NativeImportHttp&,
                                      const InspectionControl& control) {
      return prepare_github(service, review, check, approval, runtime, post(), control);
    };
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  // The revision of 3 matches the one given in the action step, and it comes back as
  // expectedRevision in the reservation request.
  source_types::StoredSource stored() const {
    source_types::StoredSource s;
    s.import_ref = kImport;
    s.revision = 3;
    s.source_revision = 2;
    s.selection =
        source_types::PendingSelection{source_types::SourceMode::github,
                                       "9a8b7c6d-5e4f-4a3b-9c1d-0e1f2a3b4c5d", 1, "tools", false};
    s.suggested_github_locator = fake_.locator("acme", "tools");
    return s;
  }

  // The agent service as these tests script it: the reservation answer, then a fetch of the
  // upstream repository into the tree it is given.
  ImportPoster post() {
    return [this](std::string_view path, const json::Value& body,
                  std::chrono::seconds) -> std::expected<ServiceReply, std::string> {
      // Requests are recorded before they are answered, so a refused one is also in the lists.
      paths_.emplace_back(path);
      bodies_.push_back(body);
      if (path == kReservePath) {
        if (reservation_refusal_)
          return ServiceReply{std::nullopt, refusal(*reservation_refusal_)};
        // A scripted reply takes the place of the valid reservation, which otherwise plans the
        // project under this test's projects directory.
        return ServiceReply{reservation_reply_.value_or(reservation_json(projects_)).dump(),
                            std::nullopt};
      }
      // Any path other than the reservation's is handled as the fetch. The destination comes from
      // the request, so a wrong one would leave the reserved tree empty.
      const fs::path destination = body["destinationPath"].get<std::string>();
      git_fixture::git(destination, {"init", "-q", "-b", "main"});
      git_fixture::git(destination, {"pull", "-q", upstream_.string(), "main"});
      return ServiceReply{json::Value{{"shutdownConfirmed", fetch_confirmed_}}.dump(),
                          std::nullopt};
    };
  }

  std::expected<source_actions::ActionResult, SourceFault> perform(const std::string& action,
                                                                   json::Value payload) {
    source_actions::SourceAction step{kImport, kOperation,         3,
                                      action,  std::move(payload), std::nullopt};
    // The runtime is captured again for each action, because it is moved into the call.
    auto runtime = source_actions::NativeImportRuntime::capture_paths(
        tree_->root(), tree_->git(), tree_->gh(), {tree_->library()});
    EXPECT_TRUE(runtime);
    // The service and its entry stay the same from one action to the next, which is how an
    // approval finds the inspection made before it.
    return source_actions::perform_source_action(service_, *entry(), services_, stored(), step,
                                                 std::move(*runtime), client_);
  }

  // Inspects, then approves the committed content of the version shown.
  std::expected<source_actions::ActionResult, SourceFault> approve(
      const std::string& choice = "committed") {
    // The approval has to name an inspection that was shown, so one is made first. If it fails,
    // its fault is returned and no approval is tried.
    auto inspected = perform("inspect", json::Value::object());
    EXPECT_TRUE(inspected) << inspected.error().user_text();
    if (!inspected)
      return std::unexpected(inspected.error());
    shown_ = std::string(inspected->inspection.binding().inspection_ref);
    return perform("approve_source",
                   json::Value{{"inspectionRef", shown_},
                               {"contentChoice", choice},
                               {"prBase", nullptr},
                               {"entryRefs", json::Value::array()},
                               {"projectName", "tools"},
                               {"workspaceRootId", "1a8b7c6d-5e4f-4a3b-9c1d-0e1f2a3b4c5d"}});
  }

  source_copy_manager::EntryHandle entry() { return *service_.entry(kImport); }
  // Null when the entry has no review or one of another type. The entry keeps ownership, so the
  // pointer is good only while that review stays in place.
  source_actions::EntryReview* held() {
    return dynamic_cast<source_actions::EntryReview*>(entry()->review.value.get());
  }
  fs::path operation() const { return projects_ / (".caldermoss-copy-" + kOperation + ".pending"); }

  test_support::TempDir dir_;
  test_support::TempDir data_;
  fs::path home_, projects_, upstream_;
  std::optional<std::string> saved_home_;
  std::string commit_;
  github_fixture::GithubFake fake_;
  std::optional<git_fixture::RuntimeTree> tree_;
  // Declared before service_, whose initializer uses both this and data_.
  std::shared_ptr<source_registry::SourceSelections> selections_ =
      std::make_shared<source_registry::SourceSelections>(
          [] { return std::optional<std::string>(kGeneration); });
  NativeCopyImports service_{selections_, data_.path() / "imports"};
  source_actions::ActionServices services_;
  source_worker_http::NativeImportHttp client_{nullptr, 0};
  // These three script the agent service: a refusal wins over a reply, an unset reply means a
  // valid reservation, and the flag decides whether the fetch is confirmed.
  std::optional<ErrorCode> reservation_refusal_;
  std::optional<json::Value> reservation_reply_;
  bool fetch_confirmed_ = true;
  std::vector<std::string> paths_;
  std::vector<json::Value> bodies_;
  std::string shown_;  // the version inspection the approval names
};

TEST_F(PrepareTest, AnApprovalReviewsTheFetchedCommitAndKeepsTheReservation) {
  auto approved = approve();
  ASSERT_TRUE(approved) << approved.error().user_text();
  ASSERT_TRUE(approved->receipt);
  EXPECT_NE(approved->inspection.ready(), nullptr);

  // The reservation must come first, because the fetch writes into the directory it names.
  ASSERT_EQ(paths_, (std::vector<std::string>{std::string(kReservePath), std::string(kFetchPath)}));
  EXPECT_EQ(bodies_[0].dump(),
            json::Value({{"expectedRevision", 3},
                         {"importRef", kImport},
                         {"inspectionRef", shown_},
                         {"nativeGeneration", kGeneration},
                         {"operationId", kOperation},
                         {"projectName", "tools"},
                         {"workspaceRootId", "1a8b7c6d-5e4f-4a3b-9c1d-0e1f2a3b4c5d"}})
                .dump());
  EXPECT_EQ(bodies_[1]["destinationPath"], (operation() / "tree").string());
  // The fetch asks for the commit that the local GitHub reported, not for a branch that could move
  // in the meantime.
  EXPECT_EQ(bodies_[1]["remote"]["selectedSha"], commit_);
  EXPECT_TRUE(fs::is_directory(operation() / "home"));
  EXPECT_TRUE(fs::is_directory(operation() / "tmp"));

  // The entry's review is of the fetched tree and holds what the copy will need.
  auto* review = held();
  // The review held by the entry is looked at, not only the returned result, since later steps of
  // the copy work from the entry.
  ASSERT_NE(review, nullptr);
  ASSERT_TRUE(review->github_copy());
  const auto& reserved = *review->github_copy();
  EXPECT_EQ(reserved.operation_ref, kOperation);
  EXPECT_EQ(reserved.native_generation, kGeneration);
  EXPECT_EQ(reserved.selected_commit, commit_);
  ASSERT_TRUE(reserved.root);
  EXPECT_EQ(reserved.root->path(), operation());
  // The approval named no pull request base, so the copy is kept local.
  EXPECT_EQ(review->github_publishing(),
            R"({"integration":"review_before_merge","mode":"local_only"})");
  // The review is bound to the fetched tree inside the reserved directory and not to the upstream
  // repository.
  EXPECT_EQ(review->boundary_root(), operation() / "tree");
  ASSERT_NE(review->git_facts(), nullptr);
  EXPECT_EQ(review->git_facts()->commit, commit_);
  EXPECT_TRUE(review->git_facts()->files.contains("src/main.c"));
  // A successful approval is done with the check.
  EXPECT_EQ(entry()->github_check.value, nullptr);
}

TEST_F(PrepareTest, ARefusedOrUnreadableReservationMakesNoCopy) {
  // Only the nonce is wrong, with the right length but in upper case, so the reply parses as JSON
  // and fails as a reservation.
  auto wrong = reservation_json(projects_);
  wrong["nonce"] = std::string(64, 'A');
  struct Case {
    const char* what;
    std::optional<ErrorCode> refusal;
    std::optional<json::Value> reply;
    Kind fault;
  } cases[] = {
      {"a conflict", ErrorCode::request_conflict, std::nullopt, Kind::CopyDestinationConflict},
      {"no access", ErrorCode::access_denied, std::nullopt, Kind::CopyDestinationUnavailable},
      {"an unknown import", ErrorCode::not_found, std::nullopt, Kind::DependencyUnavailable},
      {"an invalid reservation", std::nullopt, wrong, Kind::ShutdownUnconfirmed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reservation_refusal_ = c.refusal;
    reservation_reply_ = c.reply;
    // The service is shared by all cases, so the list is emptied to show the requests of this case
    // alone.
    paths_.clear();
    auto approved = approve();
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().kind(), c.fault);
    // The reservation is the only request: after a refusal or an invalid reply no fetch is tried
    // and, as checked next, no directory is made.
    EXPECT_EQ(paths_, std::vector<std::string>{std::string(kReservePath)});
    EXPECT_FALSE(fs::exists(operation()));
    // Nothing was reserved, so there is nothing to hand back.
    ASSERT_NE(held(), nullptr);
    EXPECT_FALSE(held()->github_copy());
  }
}

TEST_F(PrepareTest, AFetchNotConfirmedStoppedLeavesTheReservedCopyUnread) {
  // The scripted fetch still pulls the real commit into the tree. Only the confirmation is
  // missing, so the tests below show that a filled tree is not enough.
  fetch_confirmed_ = false;
  auto approved = approve();
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().kind(), Kind::ShutdownUnconfirmed);
  // The workspace stays on disk, since the service may still be writing to it.
  EXPECT_TRUE(fs::exists(operation() / "git-workspace.json"));
  auto* review = held();
  ASSERT_NE(review, nullptr);
  // The reservation is kept so that the copy can still be found by its operation. It has no
  // selected commit, because that is recorded only for a fetch that counted.
  ASSERT_TRUE(review->github_copy());
  EXPECT_EQ(review->github_copy()->operation_ref, kOperation);
  EXPECT_FALSE(review->github_copy()->selected_commit);
  EXPECT_FALSE(review->review().inspection());
  EXPECT_FALSE(review->approved());
}

TEST_F(PrepareTest, OnlyTheCommittedContentOfARepositoryCanBeApproved) {
  auto approved = approve("selected_files");
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().kind(), Kind::EvidenceIncomplete);
  // The choice is refused before the service is asked, so no reservation is left behind.
  EXPECT_TRUE(paths_.empty());
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_github
