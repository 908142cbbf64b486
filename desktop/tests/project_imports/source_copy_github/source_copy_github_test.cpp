/*
 * Checks the two exchanges of a GitHub copy with the agent service: reserving the destination, and
 * fetching the pinned commit into it. An ImportPoster stands in for the service and returns a
 * reply, a refusal or a transport error, while the fetch tests use real directories and a real
 * GitWorkspace. Those tests build the workspace and the reservation from the same operation,
 * generation and nonce before they call acquire. Failures are compared by fault kind, since one
 * refusal code can give different faults in the two steps.
 */
#include "project_imports/source_copy_github/source_copy_github.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "test_support/test_support.hpp"

namespace caldermoss::project_imports::source_copy_github {
namespace {

namespace fs = std::filesystem;
using source_copy_git_execution::GitWorkspace;
using source_copy_git_execution::OwnedCopyDirectories;
using source_fs::SourceDirectory;
using types::ErrorCode;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

const std::string kOperation = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kGeneration = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
const std::string kNonce(64, 'a');

InspectionControl control() {
  return InspectionControl::create(source_fault::make_cancel_flag(), {}).value();
}

const std::string kImport = "3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// A copy plan for a project at <parent>/tools.
json::Value plan(const fs::path& parent = "/projects") {
  // The pending directory lies beside the project, under the same parent, and the copy is staged
  // in its tree subdirectory. By default the project is /projects/tools and the stage is
  // /projects/.caldermoss-copy-1b4e28ba-2fa1-41d2-883f-0016d3cca427.pending/tree.
  const auto operation = parent / (".caldermoss-copy-" + kOperation + ".pending");
  return json::Value{{"kind", "import_copy"},
                     {"operationId", kOperation},
                     {"importRef", kImport},
                     {"projectId", "9a8b7c6d-5e4f-4a3b-9c1d-0e1f2a3b4c5d"},
                     {"workspaceGrantId", "0a8b7c6d-5e4f-4a3b-9c1d-0e1f2a3b4c5d"},
                     {"workspaceRootId", "1a8b7c6d-5e4f-4a3b-9c1d-0e1f2a3b4c5d"},
                     {"projectName", "tools"},
                     {"projectPath", (parent / "tools").string()},
                     {"operationPath", operation.string()},
                     {"stagingPath", (operation / "tree").string()},
                     {"sourceRevision", 2},
                     {"markerNonce", "550e8400-e29b-41d4-a716-446655440000"},
                     {"phase", "reserved"},
                     {"source", nullptr},
                     {"createdAt", "2026-12-27T14:00:00Z"}};
}

json::Value reservation_json(const fs::path& parent = "/projects") {
  // operationRef has to repeat the plan's operationId. Both come from kOperation here, and the
  // first bad case below changes just one of them.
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

// The directories are opened by path when asked for, not at construction, so a Copy can be made
// before they exist, and a tree replaced later under the same name is the one that gets opened.
struct Copy : OwnedCopyDirectories {
  explicit Copy(fs::path r) : root(std::move(r)) {}
  fs::path root;
  std::expected<SourceDirectory, SourceFault> scratch() const override {
    return SourceDirectory::open_matching(root, source_fs::identities_equal);
  }
  std::expected<SourceDirectory, SourceFault> tree() const override {
    return SourceDirectory::open_matching(root / "tree", source_fs::identities_equal);
  }
};

TEST(GithubCopy, AReservationIsReadOnlyWhenItMatchesItsPlan) {
  // Alters one member of a valid reservation, or adds it when the name is new, so that a case is
  // refused for that member alone.
  auto with = [](const char* member, json::Value value) {
    auto v = reservation_json();
    v[member] = std::move(value);
    return v;
  };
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
  // A reply that cannot be accepted ends in the same fault as no answer at all, which the end of
  // this test checks.
  for (const auto& c : cases) {
    const ImportPoster post =
        [&](std::string_view, const json::Value&,
            std::chrono::seconds) -> std::expected<ServiceReply, std::string> {
      ++posts;
      return ServiceReply{c.reply.dump(), std::nullopt};
    };
    auto reserved = reserve(post, json::Value::object());
    ASSERT_FALSE(reserved) << c.what;
    EXPECT_EQ(reserved.error().kind(), Kind::ShutdownUnconfirmed) << c.what;
  }
  // The unaltered reservation is accepted, which shows that the refusals above come from the
  // altered members. This poster also holds reserve to its path and its 5 second limit.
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
  // The code alone does not decide the fault. request_conflict is a destination conflict while
  // reserving but GithubUnavailable while fetching; cancelled and the two codes about the Git copy
  // itself map alike in both steps.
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

class AcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical path has symbolic links in the temporary directory resolved. copy_ is built
    // from the same form, and the request body is compared with this string exactly.
    root_ = fs::canonical(dir_.path()) / "copy";
    fs::create_directories(root_ / "tree");
    fs::permissions(root_, fs::perms::owner_all);
    auto workspace = GitWorkspace::create(copy_, kOperation, kGeneration, kNonce, control());
    ASSERT_TRUE(workspace) << workspace.error().user_text();
    workspace_.emplace(std::move(*workspace));
    copy_github_.repository_id = "42";
    // The owner and the locator differ in case, Acme and acme. The sourcePath expected below is
    // the locator with .git added, so it keeps the lower case.
    copy_github_.owner = "Acme";
    copy_github_.name = "tools";
    copy_github_.selected_commit = std::string(40, 'c');
    copy_github_.reservation = *GithubCopyReservation::read(reservation_json().dump());
    copy_github_.locator = "https://github.com/acme/tools";
  }
  // Makes a poster that records what it was asked and then replies: with a refusal when code is
  // set, whatever result holds, and otherwise with result as JSON. The result is captured by
  // value, so one poster can answer several posts, but this is captured too, so the poster must
  // not outlive the fixture.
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
  EXPECT_EQ(timeouts_[0], 910s);
  const auto& body = bodies_[0];
  // Comparing the dumped text also catches a member too many. With no base set, baseSha is sent as
  // null, not left out.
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
  // Without a base the mode is local_only; setting one below turns it into existing_source_pr and
  // sends the base commit as baseSha.
  EXPECT_EQ(copy_github_.publishing()["mode"], "local_only");

  copy_github_.base = source_github_check::GithubBase{"main", std::string(40, 'b')};
  ASSERT_TRUE(copy_github_.acquire(post, *workspace_, kOperation, control()));
  EXPECT_EQ(bodies_[1]["remote"]["baseSha"], std::string(40, 'b'));
  const auto publishing = copy_github_.publishing();
  EXPECT_EQ(publishing["mode"], "existing_source_pr");
  EXPECT_EQ(publishing["access"], "write");
  EXPECT_EQ(publishing["observedBaseSha"], std::string(40, 'b'));
}

TEST_F(AcquireTest, OnlyAConfirmedShutdownCountsAsAFetch) {
  // A fetch counts only if the reply is exactly shutdownConfirmed true. A true beside an unknown
  // member is treated like false or no answer, while a refusal gives the fault of its code.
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
  // The failed fetches leave the workspace record in place.
  EXPECT_TRUE(fs::exists(root_ / "git-workspace.json"));

  // A tree swapped while the agent service fetched is not the workspace's any more.
  fs::rename(root_ / "tree", root_ / "tree.old");
  // The old tree was moved aside, not deleted: while both exist, the new directory cannot have the
  // old one's file identity, so the swap is certain to show.
  fs::create_directory(root_ / "tree");
  // The reply itself is good, so the fault has to come from the changed tree.
  const ImportPoster swapped = answering(json::Value{{"shutdownConfirmed", true}});
  EXPECT_EQ(copy_github_.acquire(swapped, *workspace_, kOperation, control()).error().kind(),
            Kind::SourceChanged);
}

}  // namespace
}  // namespace caldermoss::project_imports::source_copy_github
