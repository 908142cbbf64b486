#include "imports/source/copy/git/facts.hpp"

#include "reader_fixture.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::reader_fixture {
namespace {

using source_copy_git::committed_facts;
using source_copy_git::CopyGitFacts;
using source_copy_git::inspect_worktree;
using source_fault::SourceLimit;
using source_review_input::SourceRefOption;

class FactsTest : public RepositoryTest {
 protected:
  std::expected<CopyGitFacts, SourceFault> facts(std::optional<std::string> ref = std::nullopt,
                                                 const InspectionControl& c = control()) {
    // Opened afresh: a change to the repository since the last reader is not a source change.
    auto opened = open();
    if (!opened)
      return std::unexpected(opened.error());
    return committed_facts(**opened, ref, c);
  }
  std::string rev(const std::string& what) {
    return std::string(text::trim(git({"rev-parse", what})));
  }
  std::string head() { return rev("HEAD"); }
};

TEST_F(FactsTest, AOneCommitRepositoryNamesItsBranchAndItsBlobsAsGitDoes) {
  git_fixture::make_repository(repo_, {{"README.md", "hello\n"}, {"src/main.c", "int x;\n"}});
  fs::permissions(repo_ / "src/main.c", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("../README.md", repo_ / "src/readme-link");
  git_fixture::commit_files(repo_, {{".env", "TOKEN=abc\n"}});
  auto found = facts();
  ASSERT_TRUE(found) << found.error().user_text();
  EXPECT_EQ(found->selected_ref, "refs/heads/main");
  EXPECT_EQ(found->commit, head());
  EXPECT_EQ(found->tree, rev("HEAD^{tree}"));
  ASSERT_EQ(found->files.size(), 4u);
  for (const auto& [path, file] : found->files) {
    if (path == "src/readme-link")
      continue;
    EXPECT_EQ(file.object_id, std::string(text::trim(git({"hash-object", path})))) << path;
    EXPECT_EQ(file.size, fs::file_size(repo_ / path)) << path;
  }
  EXPECT_EQ(found->files.at("src/main.c").mode, source_git_records::kModeExecutable);
  EXPECT_EQ(found->files.at("src/readme-link").mode, source_git_records::kModeLink);
  EXPECT_EQ(found->links,
            (std::map<std::string, std::string>{{"src/readme-link", "../README.md"}}));
  EXPECT_EQ(found->sensitive_paths, std::set<std::string>{".env"});
  EXPECT_EQ(
      found->ref_options,
      (std::vector<SourceRefOption>{{SourceRefOption::Kind::branch, "refs/heads/main", head()}}));
  EXPECT_GT(found->history_bytes, 0u);
  EXPECT_FALSE(found->refs_truncated);
  EXPECT_FALSE(found->worktree_inspected);
  EXPECT_TRUE(found->tracked_paths.empty());
}

TEST_F(FactsTest, ADetachedHeadSelectsTheCommitItself) {
  git_fixture::make_repository(repo_, {{"a", "1"}});
  git({"checkout", "--quiet", "--detach"});
  auto found = facts();
  ASSERT_TRUE(found) << found.error().user_text();
  EXPECT_EQ(found->selected_ref, head());
}

TEST_F(FactsTest, ARefTheNameTestRefusesRunsNoGit) {
  git_fixture::make_repository(repo_, {{"a", "1"}});
  for (const char* ref :
       {"main..other", "main@{1}", "a b", "x~1", "-delete", "refs/heads/.hidden", "topic.lock"}) {
    auto found = facts(std::string(ref));
    ASSERT_FALSE(found) << ref;
    EXPECT_EQ(found.error().kind(), Kind::EvidenceIncomplete) << ref;
  }
  EXPECT_TRUE(tree_.git_calls().empty());
}

TEST_F(FactsTest, AnEmptyRepositoryAsksForAFirstCommit) {
  git_fixture::make_repository(repo_);
  test_support::write_file(repo_ / "staged.txt", "s\n");
  git({"add", "staged.txt"});
  auto unborn = facts();
  ASSERT_FALSE(unborn);
  EXPECT_EQ(unborn.error().kind(), Kind::GitHeadUnborn);
  EXPECT_TRUE(unborn.error().user_text().starts_with(
      "This Git repository has no first commit yet. Commit your files and check again"));

  // A reflog, or a commit lying around, means something is wrong rather than new.
  fs::create_directory(git_dir() / "logs");
  EXPECT_EQ(facts().error().kind(), Kind::DependencyUnavailable);
  fs::remove(git_dir() / "logs");
  git({"commit-tree", "-m", "stray", std::string(text::trim(git({"write-tree"})))});
  EXPECT_EQ(facts().error().kind(), Kind::DependencyUnavailable);
}

TEST_F(FactsTest, TreeLimitsAndShapesAreEnforcedWhileParsing) {
  git_fixture::make_repository(repo_, {{"a/b/c/d", "1"}, {"e", "2"}, {"f", "3"}});
  struct Case {
    std::function<void(InspectionLimits&)> set;
    std::optional<SourceFault> expected;
  } cases[] = {
      {[](InspectionLimits& l) { l.max_depth = 3; }, std::nullopt},
      {[](InspectionLimits& l) { l.max_depth = 2; },
       SourceFault::bound_exceeded(SourceLimit::Depth, 2, 3)},
      {[](InspectionLimits& l) { l.max_entries = 3; }, std::nullopt},
      {[](InspectionLimits& l) { l.max_entries = 2; },
       SourceFault::bound_exceeded(SourceLimit::Entries, 2, 3)},
      {[](InspectionLimits& l) { l.max_total_bytes = 2; },
       SourceFault::bound_exceeded(SourceLimit::TotalBytes, 2, 3)},
      {[](InspectionLimits& l) { l.max_file_bytes = 0; },
       SourceFault::file_too_large("a/b/c/d", 0, 1)},
  };
  auto& r = reader();
  for (const auto& c : cases) {
    InspectionLimits limits;
    c.set(limits);
    auto files = source_copy_git::tree_files(r, head(), control(limits));
    if (!c.expected) {
      EXPECT_TRUE(files) << files.error().user_text();
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error(), *c.expected);
    }
  }
}

TEST_F(FactsTest, ASubmoduleInTheTreeIsRefusedEvenAlone) {
  git_fixture::make_repository(repo_);
  git({"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",vendor/lib"});
  git({"commit", "--quiet", "-m", "sub"});
  auto found = facts();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), Kind::SubmoduleUnavailable);
}

TEST_F(FactsTest, RefOptionsOfferCommitsOfBranchesAndTagsUpToTwoHundred) {
  git_fixture::make_repository(repo_, {{"a", "1"}});
  const auto commit_id = head();
  for (int i = 0; i < 250; ++i)
    test_support::write_file(git_dir() / "refs/heads" / ("b" + std::to_string(1000 + i)),
                             commit_id + "\n");
  auto found = facts();
  ASSERT_TRUE(found) << found.error().user_text();
  EXPECT_TRUE(found->refs_truncated);
  EXPECT_EQ(found->ref_options.size(), 200u);
}

TEST_F(FactsTest, TagsArePeeledToTheirCommitAndOtherTargetsLeftOut) {
  git_fixture::make_repository(repo_, {{"a", "1"}});
  git({"tag", "-a", "-m", "release", "v1"});
  git({"tag", "-a", "-m", "outer", "v1-outer", "v1"});
  git({"tag", "tree-tag", "HEAD^{tree}"});
  git({"tag", "-a", "-m", "blob", "blob-tag", "HEAD:a"});
  // A branch whose name looks like a credential is left out without failing.
  git({"branch", "ghp_abcdefghijklmnopqrstuvwxyz0123456789"});
  auto found = facts();
  ASSERT_TRUE(found) << found.error().user_text();
  EXPECT_EQ(found->ref_options, (std::vector<SourceRefOption>{
                                    {SourceRefOption::Kind::branch, "refs/heads/main", head()},
                                    {SourceRefOption::Kind::tag, "refs/tags/v1", head()}}));
}

TEST_F(FactsTest, HistoryUpToTheLimitIsAccepted) {
  git_fixture::make_repository(repo_, {{"a", "1"}});
  auto found = facts();
  ASSERT_TRUE(found);
  InspectionLimits limits;
  limits.max_history_bytes = found->history_bytes;
  EXPECT_TRUE(facts(std::nullopt, control(limits)));
  limits.max_history_bytes = found->history_bytes - 1;
  EXPECT_EQ(facts(std::nullopt, control(limits)).error(),
            SourceFault::bound_exceeded(SourceLimit::HistoryBytes, found->history_bytes - 1,
                                        found->history_bytes));
}

TEST_F(FactsTest, TheWorktreeIsInspectedOnlyForTheVersionHeadNames) {
  git_fixture::make_repository(repo_, {{".gitignore", "*.log\n"}, {"a", "1"}});
  git({"branch", "other"});
  git_fixture::commit_files(repo_, {{"b", "2"}});
  test_support::write_file(repo_ / "run.log", "x");
  git({"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '2') + ",vendor/sub"});

  auto other = facts("other");
  ASSERT_TRUE(other) << other.error().user_text();
  ASSERT_TRUE(inspect_worktree(reader(), "other", *other, control()));
  EXPECT_FALSE(other->worktree_inspected);
  EXPECT_TRUE(other->index.empty());

  auto current = facts("main");
  ASSERT_TRUE(current);
  ASSERT_TRUE(inspect_worktree(reader(), "main", *current, control()));
  EXPECT_TRUE(current->worktree_inspected);
  EXPECT_EQ(current->tracked_paths, (std::set<std::string>{".gitignore", "a", "b", "vendor/sub"}));
  EXPECT_EQ(current->gitlink_paths, std::set<std::string>{"vendor/sub"});
  EXPECT_EQ(current->ignored_paths, std::set<std::string>{"run.log"});
}

TEST_F(FactsTest, AnIndexWithAConflictIsRefused) {
  git_fixture::make_repository(repo_, {{"a", "base\n"}});
  git({"checkout", "--quiet", "-b", "side"});
  git_fixture::commit_files(repo_, {{"a", "side\n"}});
  git({"checkout", "--quiet", "main"});
  git_fixture::commit_files(repo_, {{"a", "main\n"}});
  try {
    git({"merge", "--quiet", "side"});
  } catch (const std::runtime_error&) {
    // The conflict is what this test wants.
  }
  auto found = facts();
  ASSERT_TRUE(found) << found.error().user_text();
  auto inspected = inspect_worktree(reader(), std::nullopt, *found, control());
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().kind(), Kind::EvidenceIncomplete);
}

TEST(GitRecords, RefAndIndexListingsAreReadStrictly) {
  const std::string a(40, 'a'), b(40, 'b');
  struct Case {
    std::string listing;
    bool accepted;
  } refs[] = {
      {"refs/heads/main " + a + " commit  \n", true},
      {"refs/heads/main " + a + " commit\n", false},  // four fields
      {"refs/heads/main " + a + " commit  \nrefs/heads/main " + a + " commit  \n", false},
      {"refs/heads/a..b " + a + " commit  \n", false},
      {"refs/tags/t " + a + " tag " + b + " weird\n", false},
      {"refs/heads/main " + a.substr(1) + " commit  \n", false},
      {"refs/tags/t " + a + " tag " + b + " tree\n", true},  // skipped, not refused
  };
  for (const auto& c : refs)
    EXPECT_EQ(source_git_records::refs(c.listing).has_value(), c.accepted) << c.listing;

  auto index = source_git_records::index(std::string("100644 " + a + " 0\tsrc/a.c") + '\0' +
                                         "160000 " + b + " 0\tvendor" + '\0');
  ASSERT_TRUE(index);
  EXPECT_EQ(index->at("vendor").mode, source_git_records::kModeGitlink);
  EXPECT_EQ(source_git_records::index("100644 " + a + " 2\tsrc/a.c").error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_EQ(source_git_records::index("100600 " + a + " 0\tsrc/a.c").error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_EQ(source_git_records::index("100644 " + a + " 0\t../a.c").error().kind(),
            Kind::UnsafePath);
}

}  // namespace
}  // namespace caldermoss::imports::reader_fixture
