/*
 * Checks how a granted checkout is opened and how it is later compared with its grant. The fixture
 * builds a real repository in a data directory and records its path, device, inode and head
 * commit, and each test then alters the disk or the record. checkout settles the path, the
 * identity and the repository's own .git; unchanged takes the directory it opened and asks Git
 * about the head first and tracked files second. When the record is taken matters: before a change
 * that should be noticed, after one that should be accepted.
 */
#include "previews/docker/source/docker_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "git_fixture/git_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_source {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using test_support::write_file;

// Each call starts a new budget with default limits and a token that can't be stopped, so one
// check does not eat into the next.
InspectionControl control() {
  return *InspectionControl::create(std::stop_token{}, source_fault::InspectionLimits{});
}

// The kind returned for an opened directory is a filler; the expectation above it has already
// failed the test by then.
Kind fault_of(const std::expected<SourceDirectory, SourceFault>& opened) {
  EXPECT_FALSE(opened);
  return opened ? Kind::AccessDenied : opened.error().kind();
}

// A preview checkout in an application data directory, committed once, and the workspace record
// the grant holds for it.
class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved here, so the link one test makes on purpose is the
    // one that counts.
    base_ = fs::canonical(temp_.path());
    data_ = base_ / "data";
    path_ = data_ / "project-previews" / "preview-1";
    scratch_ = base_ / "scratch";
    fs::create_directories(scratch_);
    fs::permissions(scratch_, fs::perms::owner_all);
    git_fixture::make_repository(path_, {{"app.txt", "one\n"}, {"Dockerfile", "FROM x\n"}});
    // Must follow the commit, because the record includes the head revision.
    workspace_ = granted(path_);
    // The runtime points at the fixture's own Git, whose calls tree_ logs for the tests to count.
    // If the capture fails, the fatal assertion in SetUp keeps the test body from running.
    auto runtime = NativeImportRuntime::capture_paths(tree_.root(), tree_.git(), tree_.gh(),
                                                      {tree_.library()});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }

  // stat follows links, so the identity recorded is that of the directory a link leads to. If stat
  // fails, the ids keep their initial values.
  Workspace granted(const fs::path& path) const {
    Workspace w;
    w.path = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      w.device_id = std::to_string(info.st_dev);
      w.file_id = std::to_string(info.st_ino);
    }
    try {
      w.revision = git_fixture::git(path, {"rev-parse", "HEAD"});
      // Git ends the revision with a newline, which would make it unequal to any head.
      w.revision.pop_back();
    } catch (const std::exception&) {
      // Not a repository with a commit: the test is about the directory alone.
    }
    return w;
  }

  // Opens the checkout afresh, so changes made earlier in a test are seen through a current
  // handle. A fault stays apart from false, which means that the comparison ran and found a
  // difference.
  std::expected<bool, SourceFault> unchanged_now() {
    auto opened = checkout(workspace_, data_);
    if (!opened)
      return std::unexpected(opened.error());
    auto scratch = SourceDirectory::open_matching(scratch_, file_access::identities_equal);
    return unchanged(workspace_, *opened, runtime_, slot_, control(), *scratch);
  }

  // Counts calls, not occurrences: each comparison adds 0 or 1, however often the argument appears
  // in one call.
  std::size_t git_calls_with(const std::string& argument) const {
    std::size_t n = 0;
    for (const auto& call : tree_.git_calls())
      n += std::find(call.args.begin(), call.args.end(), argument) != call.args.end();
    return n;
  }

  // Members are destroyed in reverse order, so the directories declared first outlast the runtime
  // and the process slot.
  test_support::TempDir temp_;
  git_fixture::RuntimeTree tree_;
  fs::path base_, data_, path_, scratch_;
  Workspace workspace_;
  NativeImportRuntime runtime_;
  GitProcess slot_;
};

TEST_F(CheckoutTest, OnlyAPreviewDirectoryDirectlyInTheDataDirectoryIsOpened) {
  ASSERT_TRUE(checkout(workspace_, data_));

  struct Case {
    const char* name;
    fs::path path;
  };
  const Case refused[] = {
      {"another root", base_ / "other/project-previews/preview-1"},
      {"nested deeper", data_ / "project-previews/preview-1/preview-2"},
      {"capital P", data_ / "project-previews/Preview-1"},
      {"no hyphen", data_ / "project-previews/previews"},
      {"relative", fs::path("project-previews/preview-1")},
  };
  for (const auto& c : refused) {
    // Each directory really exists and is recorded with its true identity, so the path is the sole
    // reason left to refuse it. The relative one is made under base_ and gets its relative path
    // back below.
    fs::create_directories(c.path.is_absolute() ? c.path : base_ / c.path);
    Workspace w = granted(c.path.is_absolute() ? c.path : base_ / c.path);
    w.path = c.path;
    EXPECT_EQ(fault_of(checkout(w, data_)), Kind::UnsafePath) << c.name;
  }

  // The bare prefix is a name like any other.
  const auto bare = data_ / "project-previews/preview-";
  git_fixture::make_repository(bare);
  EXPECT_TRUE(checkout(granted(bare), data_));
}

TEST_F(CheckoutTest, ACheckoutThatIsNotTheGrantedDirectoryIsRefusedAsChanged) {
  // Reached through a link.
  const auto real = data_ / "project-previews/preview-real";
  fs::rename(path_, real);
  fs::create_directory_symlink(real, path_);
  // Device and inode come from the real directory and match through the link, so the refusal is
  // due to the link itself.
  Workspace linked = granted(real);
  linked.path = path_;
  EXPECT_EQ(fault_of(checkout(linked, data_)), Kind::SourceChanged);
  // Puts the plain directory back, so the next part does not start from a link.
  fs::remove(path_);
  fs::rename(real, path_);

  // Removed and made again with the same content: a new inode.
  const Workspace before = granted(path_);
  // The old directory is moved, not deleted. Its inode stays in use and can't be given to the new
  // one, which would make the two look the same.
  fs::rename(path_, base_ / "moved");
  fs::create_directories(path_);
  fs::copy(base_ / "moved", path_, fs::copy_options::recursive);
  EXPECT_EQ(fault_of(checkout(before, data_)), Kind::SourceChanged);

  Workspace other_device = granted(path_);
  // One more digit makes another device, such as 2049 turning into 20490, while path and inode
  // still match.
  other_device.device_id += "0";
  EXPECT_EQ(fault_of(checkout(other_device, data_)), Kind::SourceChanged);
}

TEST_F(CheckoutTest, TheCheckoutMustHoldARepositoryOfItsOwn) {
  // With commondir, Git takes objects and references from another directory, so the checkout would
  // not stand on its own.
  write_file(path_ / ".git/commondir", "../elsewhere\n");
  EXPECT_EQ(fault_of(checkout(workspace_, data_)), Kind::UnsafePath);

  fs::remove_all(path_ / ".git");
  // A .git file instead of a directory sends Git elsewhere, as in a linked worktree.
  write_file(path_ / ".git", "gitdir: /somewhere/else\n");
  EXPECT_FALSE(checkout(granted(path_), data_));
}

TEST_F(CheckoutTest, TrackedChangesCountButUntrackedFilesDoNot) {
  write_file(path_ / "untracked.txt", "new\n");
  EXPECT_EQ(unchanged_now(), true);
  // The private Git view goes away again.
  EXPECT_TRUE(fs::is_empty(scratch_));

  // The new text has the same length as the old, so the file's size does not give the change away.
  write_file(path_ / "app.txt", "two\n");
  EXPECT_EQ(unchanged_now(), false);
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST_F(CheckoutTest, AnotherHeadIsChangedWithoutComparingFiles) {
  // The new commit leaves the work tree clean; what differs is the head, against the revision
  // recorded in SetUp. One rev-parse settles it. The one in granted ran through the fixture helper
  // and is not part of the count.
  git_fixture::commit_files(path_, {{"app.txt", "moved\n"}});
  EXPECT_EQ(unchanged_now(), false);
  EXPECT_EQ(git_calls_with("rev-parse"), 1U);
  EXPECT_EQ(git_calls_with("diff"), 0U);
}

TEST_F(CheckoutTest, NothingTheRepositoryConfiguresStartsAProgram) {
  // Every command configured below creates this file, so its absence at the end shows that none of
  // them ran.
  const auto marker = base_ / "ran";
  const std::string touch = "touch '" + marker.string() + "'";
  write_file(path_ / ".gitattributes", "* filter=evil\n");
  // Committing the attributes keeps the tree unchanged, and doing it before the filter is
  // configured keeps the commit itself from running the filter.
  git_fixture::commit_files(path_, {{".gitattributes", "* filter=evil\n"}}, "attributes");
  {
    std::ofstream config(path_ / ".git/config", std::ios::app);
    config << "[filter \"evil\"]\n\tclean = " << touch << "\n\tsmudge = " << touch
           << "\n\tprocess = " << touch << "\n\trequired = true\n[core]\n\tfsmonitor = " << touch
           << "\n\tpager = " << touch << "\n[diff]\n\texternal = " << touch << "\n";
  }
  // The commit moved the head, so the first record would answer false before any file was
  // compared.
  workspace_ = granted(path_);
  // A newer modification time makes Git look at the file's content again.
  fs::last_write_time(path_ / "app.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));

  ::setenv("CALDERMOSS_DOCKER_SOURCE_PROBE", "leaked", 1);
  // The probe variable is set in this process during the call, so finding it in a logged
  // environment would mean that the parent's variables are passed on.
  EXPECT_EQ(unchanged_now(), true);
  ::unsetenv("CALDERMOSS_DOCKER_SOURCE_PROBE");
  EXPECT_FALSE(fs::exists(marker));

  const auto calls = tree_.git_calls();
  // The head query and the file comparison. The exact count also keeps the loop from passing over
  // an empty log.
  ASSERT_EQ(calls.size(), 2U);
  for (const auto& call : calls) {
    EXPECT_FALSE(call.environment.contains("CALDERMOSS_DOCKER_SOURCE_PROBE"));
    // Without HOME and with the global file set to /dev/null, Git finds no configuration of the
    // user's.
    EXPECT_FALSE(call.environment.contains("HOME"));
    EXPECT_EQ(call.environment.at("GIT_CONFIG_GLOBAL"), "/dev/null");
    EXPECT_EQ(call.environment.at("GIT_CONFIG_NOSYSTEM"), "1");
  }
}

TEST_F(CheckoutTest, ACheckoutReplacedAfterOpeningIsAFault) {
  auto opened = checkout(workspace_, data_);
  ASSERT_TRUE(opened);
  // The open handle still refers to the moved directory, while the path now names a new one with
  // the same app.txt. That must be a fault: an answer of true or false would be about the wrong
  // directory.
  fs::rename(path_, base_ / "moved");
  git_fixture::make_repository(path_, {{"app.txt", "one\n"}});
  auto scratch = SourceDirectory::open_matching(scratch_, file_access::identities_equal);
  auto answer = unchanged(workspace_, *opened, runtime_, slot_, control(), *scratch);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::SourceChanged);
}

}  // namespace
}  // namespace caldermoss::previews::docker_source
