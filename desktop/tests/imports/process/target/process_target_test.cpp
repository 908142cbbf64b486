/*
 * Checks when held opens the working directory a grant names and when it refuses. Places lays out
 * a data directory with a source copy, a worktree and a preview, and fills a grant that matches
 * the source copy; task() and previewing() copy that grant and add a target read from the disk as
 * it is at the call. Tests then break either the grant or the disk. A target in the wrong place or
 * with malformed names gives UnsafePath, while one that no longer matches what was recorded gives
 * SourceChanged.
 */
#include "imports/process/target/process_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "digest/digest.hpp"
#include "git_fixture/git_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_target {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using file_access::StageIdentity;
using process_types::PreviewCheckoutTarget;
using process_types::PreviewTarget;
using process_types::TaskProviderTarget;
using test_support::write_file;

constexpr const char* kTask = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kWorktree = "223e4567-e89b-42d3-a456-426614174001";
constexpr const char* kPreview = "323e4567-e89b-42d3-a456-426614174002";
constexpr const char* kSession = "423e4567-e89b-42d3-a456-426614174003";
constexpr const char* kProject = "project-1";
const std::string kMarker = R"({"kind":"project_import_copy","version":1})";

InspectionControl control() {
  return *InspectionControl::create(std::stop_token{}, {});
}

StageIdentity identity_of(const fs::path& path) {
  return StageIdentity::capture(
      *SourceDirectory::open_matching(path, file_access::identities_equal));
}

std::string head_of(const fs::path& repo) {
  auto id = git_fixture::git(repo, {"rev-parse", "HEAD"});
  id.pop_back();
  return id;
}

ProcessWorkspace workspace_at(const fs::path& path) {
  return {path.string(), identity_of(path), head_of(path), "."};
}

// An application data directory with the grant's source copy, a coding agent's worktree and a
// preview working tree in their places.
struct Places {
  Places() {
    data = fs::canonical(temp.path()) / "data";
    source = data / "copies/demo";
    fs::create_directories(source / ".git");
    write_file(source / ".git/HEAD", "ref: refs/heads/main\n");
    write_file(source / ".git/caldermoss-import-copy.json", kMarker);
    grant.source.copy.workspace = {source, identity_of(source)};
    grant.source.copy.gitDirectoryIdentity = identity_of(source / ".git");
    grant.source.copy.markerDigest = digest::sha256_hex(kMarker).value();
    grant.source.copy.managedBranch = "main";
    grant.projectId = kProject;

    worktree = data / "task-worktrees" / kProject / kWorktree;
    git_fixture::make_repository(worktree, {{"a.txt", "a\n"}});
    preview = data / "project-previews/preview-1";
    git_fixture::make_repository(preview, {{"index.html", "<p>\n"}});
  }

  ProcessCommon task(const std::function<void(TaskProviderTarget&)>& change = {}) const {
    TaskProviderTarget t{"codex_cli", kTask,        "run-1",
                         kWorktree,   std::nullopt, workspace_at(worktree)};
    // The change is made after the path, identity and revision were read from the worktree, so a
    // case alters one fact of an otherwise matching target.
    if (change)
      change(t);
    ProcessCommon g = grant;
    g.target.value = t;
    return g;
  }
  ProcessCommon previewing(const fs::path& path) const {
    ProcessCommon g = grant;
    g.target.value = PreviewTarget{
        std::nullopt, kPreview, kSession,
        fs::exists(path / ".git") ? workspace_at(path)
                                  : ProcessWorkspace{path.string(), identity_of(path), "", "."}};
    return g;
  }
  std::expected<SourceDirectory, SourceFault> held(const ProcessCommon& g) const {
    // Qualified, since the plain name would find this member and not the function under test.
    return process_target::held(g, data, control());
  }

  test_support::TempDir temp;
  fs::path data, source, worktree, preview;
  ProcessCommon grant;
};

TEST(ProcessTarget, OpensACodingAgentsWorktreeOnItsRevisionAndBranch) {
  Places p;
  auto opened = p.held(p.task());
  ASSERT_TRUE(opened.has_value()) << opened.error().user_text();
  EXPECT_EQ(opened->path(), p.worktree);
  EXPECT_TRUE(p.held(p.task([](auto& t) { t.branch = "main"; })).has_value());
  // With no branch in the target the checked-out one does not matter; once one is named, it has to
  // be the one HEAD points to.
  EXPECT_EQ(p.held(p.task([](auto& t) { t.branch = "other"; })).error(),
            SourceFault(Kind::SourceChanged));
}

TEST(ProcessTarget, ACodingAgentTargetOutsideItsOwnPlaceIsUnsafe) {
  Places p;
  // Each case breaks one field of a target that is accepted as it stands. The run id of 256
  // characters is one over the longest accepted, and the last worktree id is a well-formed UUID,
  // but the workspace path still ends in kWorktree.
  const std::pair<const char*, std::function<void(TaskProviderTarget&)>> cases[] = {
      {"provider with a trailing space", [](auto& t) { t.provider = "codex_cli "; }},
      {"provider in capitals", [](auto& t) { t.provider = "Codex_CLI"; }},
      {"unknown provider", [](auto& t) { t.provider = "gemini_cli"; }},
      {"task id not a UUID", [](auto& t) { t.taskId = "task-1"; }},
      {"worktree id not a UUID", [](auto& t) { t.worktreeId = "wt"; }},
      {"run id too long", [](auto& t) { t.runId = std::string(256, 'r'); }},
      {"run id with a tab", [](auto& t) { t.runId = "run\t1"; }},
      {"run id with a C1 control", [](auto& t) { t.runId = "run\xc2\x85"; }},
      {"another worktree's path",
       [](auto& t) { t.worktreeId = "523e4567-e89b-42d3-a456-426614174009"; }},
  };
  for (const auto& [what, change] : cases) {
    auto result = p.held(p.task(change));
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error(), SourceFault(Kind::UnsafePath)) << what;
  }
  ProcessCommon climbing = p.task();
  // The project id is a path segment between task-worktrees and the worktree id, so two dots there
  // would lead out of task-worktrees into the data directory.
  climbing.projectId = "..";
  EXPECT_EQ(p.held(climbing).error(), SourceFault(Kind::UnsafePath));
}

TEST(ProcessTarget, RunIdsAreBoundedTextWithoutControls) {
  EXPECT_TRUE(valid_run_id(std::string(255, 'r')));
  // Bytes above 0x7f are accepted as part of a printable character: c3 a9 is the UTF-8 form of
  // U+00E9. The similar pair c2 85 below is the control U+0085 and is refused, as is 0xff, which
  // is not UTF-8 at all.
  EXPECT_TRUE(valid_run_id("run \xc3\xa9"));
  for (const std::string& bad :
       {std::string(), std::string(256, 'r'), std::string("a\tb"), std::string("a\x7f"),
        std::string("a\xc2\x85"), std::string("a\xff")}) {
    EXPECT_FALSE(valid_run_id(bad)) << bad.size();
  }
}

TEST(ProcessTarget, APreviewMustLieDirectlyInProjectPreviewsUnderAPreviewName) {
  Places p;
  EXPECT_TRUE(p.held(p.previewing(p.preview)).has_value());
  // Each is a real repository with matching identity and revision, so what refuses it is the
  // place: no dash and suffix after the name, a capital letter, one level too deep, the wrong
  // parent.
  for (const char* relative : {"project-previews/preview", "project-previews/Preview-2",
                               "project-previews/x/preview-3", "task-worktrees/preview-4"}) {
    const auto path = p.data / relative;
    git_fixture::make_repository(path, {{"a", "a"}});
    EXPECT_EQ(p.held(p.previewing(path)).error(), SourceFault(Kind::UnsafePath)) << relative;
  }
}

TEST(ProcessTarget, TheWorkspaceMayNotBeTheSourceCopyItself) {
  Places p;
  write_file(p.preview / ".git/caldermoss-import-copy.json", kMarker);
  ProcessCommon g = p.previewing(p.preview);
  // The preview is made to pass as the source copy: it has the same marker bytes, so the digest in
  // the grant still fits, and both identities are replaced. What is left to refuse is that source
  // and workspace are one directory.
  g.source.copy.workspace = {p.preview, identity_of(p.preview)};
  g.source.copy.gitDirectoryIdentity = identity_of(p.preview / ".git");
  EXPECT_EQ(p.held(g).error(), SourceFault(Kind::UnsafePath));
}

TEST(ProcessTarget, ASourceNoLongerHeldEndsTheCheck) {
  Places p;
  // One added space changes the marker's digest. The worktree and its target still match, so the
  // altered source copy alone is enough to refuse.
  write_file(p.source / ".git/caldermoss-import-copy.json", kMarker + " ");
  EXPECT_EQ(p.held(p.task()).error(), SourceFault(Kind::SourceChanged));
}

TEST(ProcessTarget, TheWorkingTreeMustStillBeTheRecordedOne) {
  Places p;
  const std::pair<const char*, std::function<void(ProcessCommon&)>> cases[] = {
      {"another revision",
       [](ProcessCommon& g) {
         std::get<TaskProviderTarget>(g.target.value).workspace.revision = std::string(40, 'a');
       }},
      {"another identity",
       [](ProcessCommon& g) {
         std::get<TaskProviderTarget>(g.target.value).workspace.identity =
             StageIdentity::from(1, 2);
       }},
      {"a working directory that climbs out",
       [](ProcessCommon& g) {
         std::get<TaskProviderTarget>(g.target.value).workspace.cwd = "../x";
       }},
  };
  for (const auto& [what, change] : cases) {
    ProcessCommon g = p.task();
    change(g);
    EXPECT_EQ(p.held(g).error(), SourceFault(Kind::SourceChanged)) << what;
  }
}

TEST(ProcessTarget, HeadIsReadThroughHandlesOnly) {
  Places p;
  const std::string commit = head_of(p.worktree);
  // Detached: accepted at the revision unless a branch is expected.
  write_file(p.worktree / ".git/HEAD", commit + "\n");
  EXPECT_TRUE(p.held(p.task()).has_value());
  EXPECT_EQ(p.held(p.task([](auto& t) { t.branch = "main"; })).error(),
            SourceFault(Kind::SourceChanged));
  // Packed only.
  git_fixture::git(p.worktree, {"symbolic-ref", "HEAD", "refs/heads/main"});
  // Packing moves refs/heads/main from its own file into packed-refs. The assertion makes sure the
  // loose file is gone, so the branch accepted afterwards was resolved from packed-refs.
  git_fixture::git(p.worktree, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(p.worktree / ".git/refs/heads/main"));
  EXPECT_TRUE(p.held(p.task([](auto& t) { t.branch = "main"; })).has_value());
  // A linked worktree, however well it matches otherwise.
  const auto grant = p.task();
  // The grant was taken before this write, because task() runs git in the worktree, and a
  // commondir file changes where git looks for refs.
  write_file(p.worktree / ".git/commondir", "..\n");
  EXPECT_EQ(p.held(grant).error(), SourceFault(Kind::UnsafePath));
}

TEST(ProcessTarget, APreviewCheckoutStartsFromItsEmptyDirectory) {
  Places p;
  const auto checkout = p.data / "project-previews/preview-checkout";
  fs::create_directories(checkout);
  const auto grant = [&](const std::string& cwd) {
    ProcessCommon g = p.grant;
    // The directory has no repository, so the revision given here matches no HEAD, and held
    // accepts it all the same.
    g.target.value = PreviewCheckoutTarget{
        std::nullopt, kPreview, kSession,
        ProcessWorkspace{checkout.string(), identity_of(checkout), std::string(40, 'a'), cwd}};
    return g;
  };
  auto opened = p.held(grant("."));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->path(), checkout);
  EXPECT_EQ(p.held(grant("sub")).error(), SourceFault(Kind::SourceChanged));
  // An empty hidden file is enough to make the directory count as not empty. The grant below reads
  // the identity again, so a stale identity is not what refuses it.
  write_file(checkout / ".hidden", "");
  EXPECT_EQ(p.held(grant(".")).error(), SourceFault(Kind::SourceChanged));
}

}  // namespace
}  // namespace caldermoss::imports::process_target
