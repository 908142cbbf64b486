/*
 * Builds real directory trees in a temporary folder, runs discover on a path in them, and checks
 * which boundary or fault comes back. A result is a repository, a proposal for a repository found
 * further up, or a plain folder. A proposal turns into a repository through confirm, which takes
 * the proposal's own reference. Some cases run the git program, so git must be found on PATH.
 * Expected paths are compared exactly, which is why the fixture builds them on a canonical root.
 */
#include "imports/source/selection/boundary/source_boundary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_access/path.hpp"
#include "process/process.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace boundary = caldermoss::imports::source_boundary;
namespace source_fault = caldermoss::source_fault;
namespace file_access = caldermoss::file_access;
using Kind = source_fault::SourceFault::Kind;
using BoundaryKind = boundary::SourceBoundary::Kind;
namespace fs = std::filesystem;

namespace {

source_fault::InspectionControl control(std::uint64_t depth = 64, std::stop_token stop = {}) {
  source_fault::InspectionLimits limits;
  limits.max_depth = depth;
  return source_fault::InspectionControl::create(std::move(stop), limits).value();
}

// HOME is set to the parent of the repository, which keeps the developer's own ~/.gitconfig out of
// the result. The ASSERT returns from this function alone, so after a failed init the calling test
// still goes on.
void git_init(const fs::path& dir) {
  caldermoss::process::LaunchOptions options;
  options.executable = caldermoss::process::find_program("git", std::getenv("PATH")).value();
  options.argv = {"git", "init", "-q", dir.string()};
  options.environment = {"HOME=" + dir.parent_path().string(), "PATH=/usr/bin:/bin"};
  auto run = caldermoss::process::run(std::move(options));
  ASSERT_TRUE(run && run->status.success());
}

class BoundaryTest : public ::testing::Test {
 protected:
  // The temporary path may itself lead through a link, as on systems where /tmp is one; without
  // canonicalizing, the exact path comparisons below could fail.
  void SetUp() override { root_ = file_access::canonicalize(temp_.path()).value(); }
  fs::path dir(const std::string& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }
  void put(const fs::path& path, const std::string& text = "x") {
    caldermoss::test_support::write_file(path, text);
  }
  // If discover succeeds, the EXPECT records the failure and Cancelled is returned as a filler. No
  // caller expects Cancelled, so its own comparison fails as well.
  Kind fault_of(const fs::path& path, std::uint64_t depth = 64) {
    auto found = boundary::discover(path, control(depth));
    EXPECT_FALSE(found) << path;
    return found ? Kind::Cancelled : found.error().kind();
  }

  caldermoss::test_support::TempDir temp_;
  fs::path root_;
};

TEST_F(BoundaryTest, RepositoryRootGivesItsThreeDirectories) {
  const fs::path repo = dir("repo");
  git_init(repo);
  auto found = boundary::discover(repo, control());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->kind(), BoundaryKind::repository);
  // Order and repetition both count here: .git appears twice, so equal entries are not folded into
  // one.
  EXPECT_EQ(found->control_paths(control()).value(),
            (std::vector<fs::path>{repo, repo / ".git", repo / ".git"}));
  EXPECT_TRUE(found->repository()->revalidate());
}

TEST_F(BoundaryTest, FolderInsideARepositoryIsProposedAndConfirmedByItsReference) {
  const fs::path repo = dir("repo");
  git_init(repo);
  const fs::path picked = dir("repo/a/b/c");
  auto found = boundary::discover(picked, control());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->kind(), BoundaryKind::proposal);
  const auto& proposal = *found->proposal();
  EXPECT_EQ(proposal.picked().path(), picked);
  // The proposal's control path is the repository above, not the folder that was picked.
  EXPECT_EQ(found->control_paths(control()).value(), std::vector<fs::path>{repo});

  // A well-formed id that is not this proposal's reference. The refusal does not use the proposal
  // up, since the same object is confirmed successfully next.
  auto wrong = proposal.confirm("00000000-0000-4000-8000-000000000000", control());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Kind::EvidenceIncomplete);

  auto confirmed = proposal.confirm(proposal.reference(), control());
  ASSERT_TRUE(confirmed);
  ASSERT_EQ(confirmed->kind(), BoundaryKind::repository);
  EXPECT_EQ(confirmed->repository()->root().path(), repo);

  // The repository has gone by the time the user confirms.
  fs::remove_all(repo / ".git");
  // The reference worked a moment ago and is unchanged, so SourceChanged shows that confirm looks
  // at the disk again instead of relying on what discovery saw.
  auto gone = proposal.confirm(proposal.reference(), control());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::SourceChanged);
}

TEST_F(BoundaryTest, LinkedOrOddGitMetadataIsRefused) {
  put(dir("worktree") / ".git", "gitdir: /elsewhere/.git/worktrees/w\n");
  EXPECT_EQ(fault_of(root_ / "worktree"), Kind::ExternalGitMetadata);

  // The same file above the picked folder is proposed, and confirming it fails the same way.
  auto found = boundary::discover(dir("worktree/src"), control());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->kind(), BoundaryKind::proposal);
  auto confirmed = found->proposal()->confirm(found->proposal()->reference(), control());
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().kind(), Kind::ExternalGitMetadata);

  // Here .git is a real directory; the commondir file inside it is what points elsewhere.
  put(dir("common/.git") / "commondir", "../main/.git\n");
  EXPECT_EQ(fault_of(root_ / "common"), Kind::ExternalGitMetadata);

  // The link's target exists and is a directory, so the refusal is about .git being a link, not
  // about a broken one. It is UnsafePath, unlike the two cases above.
  fs::create_directory_symlink(dir("target"), dir("linked") / ".git");
  EXPECT_EQ(fault_of(root_ / "linked"), Kind::UnsafePath);
}

// HEAD, objects and config together make the bare layout. Removing config leaves two of the three,
// and the same folder is then accepted as a plain one.
TEST_F(BoundaryTest, BareLayoutIsRefusedButTwoOfItsNamesAreAPlainFolder) {
  const fs::path bare = dir("bare");
  put(bare / "HEAD", "ref: refs/heads/main\n");
  dir("bare/objects");
  put(bare / "config", "[core]\n");
  EXPECT_EQ(fault_of(bare), Kind::DependencyUnavailable);

  fs::remove(bare / "config");
  auto found = boundary::discover(bare, control());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->kind(), BoundaryKind::folder);
  EXPECT_EQ(found->control_paths(control()).value(), std::vector<fs::path>{bare});
}

TEST_F(BoundaryTest, TheUpwardWalkStopsAtTheDepthLimit) {
  const fs::path picked = dir("a/b/c");
  // The picked folder lies at least three levels below the file-system root, so limits of 1 and 0
  // both run out before the upward walk is finished.
  EXPECT_EQ(fault_of(picked, 1), Kind::LimitExceeded);
  EXPECT_EQ(fault_of(picked, 0), Kind::LimitExceeded);
  // With room to reach the file-system root, a folder with no repository above it is a folder.
  auto found = boundary::discover(picked, control());
  // This holds as long as the temporary folder does not lie inside a repository; a .git further up
  // would give a proposal instead.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind(), BoundaryKind::folder);
}

TEST_F(BoundaryTest, RootCancelAndChangesAreRefused) {
  EXPECT_EQ(fault_of("/"), Kind::UnsafePath);

  std::stop_source flag;
  // The stop is requested before discover starts, so the outcome does not depend on timing.
  flag.request_stop();
  auto cancelled = boundary::discover(dir("x"), control(64, flag.get_token()));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), Kind::Cancelled);

  // A folder replaced after discovery is no longer the one examined.
  const fs::path picked = dir("replaced");
  auto found = boundary::discover(picked, control());
  ASSERT_TRUE(found);
  // The path reads the same before and after, so the refusal has to come from comparing the
  // directory itself and not its name.
  fs::remove(picked);
  dir("replaced");
  auto paths = found->control_paths(control());
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind(), Kind::SourceChanged);
}

TEST(BoundaryLabel, FinalComponentWithinItsLimit) {
  EXPECT_EQ(boundary::label("/home/me/My Project").value(), "My Project");
  // A trailing slash is ignored, although fs::path::filename would be empty for this path.
  EXPECT_EQ(boundary::label("/home/me/site/").value(), "site");
  // A character outside the basic plane takes two UTF-16 units.
  const std::string emoji = "\U0001F600";
  // 2 units for the emoji plus 158 letters make exactly 160, the longest label accepted. With 159
  // letters the total is 161 and the label is refused below.
  EXPECT_TRUE(boundary::label("/p/" + emoji + std::string(158, 'a')));
  // Besides the two labels of 161 units, the list holds a path with no final component, a byte
  // that is never valid in UTF-8, and a control character.
  for (std::string bad :
       {std::string("/p/") + emoji + std::string(159, 'a'),
        std::string("/p/") + std::string(161, 'a'), std::string("/"), std::string("/p/bad\xff"),
        std::string("/p/a\tb"), std::string("/p/sk-abcdefghijklmnop")}) {
    auto label = boundary::label(bad);
    ASSERT_FALSE(label) << bad;
    EXPECT_EQ(label.error().kind(), Kind::UnsafePath);
  }
  EXPECT_TRUE(boundary::label("/p/" + std::string(160, 'a')));
}

}  // namespace
