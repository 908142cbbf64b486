/*
 * Builds small folder trees under a temporary path and checks which ones tree::check() accepts and
 * which it stops with the unexpected-entry text. The cases cover the kind of the root, where a Git
 * store may sit, what its config may contain, linked worktrees and mounted volumes. The names of
 * the two roots matter, because the accepted position of a store differs between task-worktrees
 * and project-previews.
 */
#include "maintenance/tree/tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "maintenance/files/messages.hpp"
#include "mount_probe.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

const std::string kUnexpected(texts::kUnexpectedEntry);

class TreeTest : public ::testing::Test {
 protected:
  // A minimal Git store: enough of the layout to be recognised as one.
  static void store(const fs::path& at, const std::string& config = "[core]\n\tbare = false\n") {
    fs::create_directories(at / "objects");
    fs::create_directories(at / "refs");
    write_file(at / "HEAD", "ref: refs/heads/main\n");
    write_file(at / "config", config);
  }
  test_support::TempDir temp_;
  fs::path tasks_ = temp_.path() / "task-worktrees";
  fs::path previews_ = temp_.path() / "project-previews";
};

TEST_F(TreeTest, RootKinds) {
  // An absent root is an error, not an empty success, so a caller has to test for existence first
  // if absence is fine.
  EXPECT_EQ(tree::check(temp_.path() / "absent").error(), kUnexpected);
  write_file(temp_.path() / "plain", "x");
  EXPECT_TRUE(tree::check(temp_.path() / "plain").has_value());
  fs::create_directories(tasks_);
  fs::create_symlink(tasks_, temp_.path() / "link");
  // The link is refused as a root even though the directory it points to would pass.
  EXPECT_EQ(tree::check(temp_.path() / "link").error(), kUnexpected);
  // Links inside are neither followed nor refused.
  fs::create_symlink("/", tasks_ / "to-root");
  EXPECT_TRUE(tree::check(tasks_).has_value());
}

TEST_F(TreeTest, OwnedStoresPassAndForeignOnesStop) {
  struct Case {
    const char* what;
    fs::path store;
    std::string config;
    bool passes;
  };
  // Under the task root a store passes at p1/w1/.git or in w1.cleanup/checkout/.git; p1/.git is
  // one level too high and p1/w1/x/.git one too deep. The "repo" case shows that a store is
  // recognised by its contents, not by the name .git. The worktree key is caught in mixed case and
  // behind blanks, U+3000 included.
  const Case cases[] = {
      {"task checkout", tasks_ / "p1" / "w1" / ".git", "[core]\n", true},
      {"task checkout set aside", tasks_ / "p1" / "w1.cleanup" / "checkout" / ".git", "", true},
      {"preview checkout", previews_ / "preview-1" / ".git", "[core]\r\n", true},
      {"project depth", tasks_ / "p1" / ".git", "[core]\n", false},
      {"too deep", tasks_ / "p1" / "w1" / "x" / ".git", "[core]\n", false},
      {"includeIf", tasks_ / "p1" / "w1" / ".git", "[includeIf \"gitdir:/x\"]\n", false},
      {"indented worktree key", tasks_ / "p1" / "w1" / ".git", "[core]\n \t WorkTree = /x\n",
       false},
      {"worktree after CR", tasks_ / "p1" / "w1" / ".git", "[core]\r\n\u3000worktree=/x\r\n",
       false},
      {"bare repository", tasks_ / "p1" / "w1" / "repo", "[core]\n", false},
      {"preview without prefix", previews_ / "other" / ".git", "[core]\n", false},
      {"not valid UTF-8", tasks_ / "p1" / "w1" / ".git", "[core]\n\xff\n", false},
  };
  for (const Case& c : cases) {
    // Both roots are rebuilt for every case, so a refused store from an earlier one cannot decide
    // the next result.
    fs::remove_all(tasks_);
    fs::remove_all(previews_);
    fs::create_directories(tasks_);
    fs::create_directories(previews_);
    store(c.store, c.config);
    const fs::path root = c.store.native().starts_with(tasks_.native()) ? tasks_ : previews_;
    auto checked = tree::check(root);
    if (c.passes)
      EXPECT_TRUE(checked.has_value()) << c.what;
    else
      EXPECT_EQ(checked ? "" : checked.error(), kUnexpected) << c.what;
  }
}

TEST_F(TreeTest, LinkedWorktreesStopTheRun) {
  const fs::path git = tasks_ / "p1" / "w1" / ".git";
  store(git);
  fs::create_directories(git / "worktrees");
  EXPECT_TRUE(tree::check(tasks_).has_value());  // empty: nothing lives elsewhere

  fs::create_directories(git / "worktrees" / "other");
  EXPECT_EQ(tree::check(tasks_).error(), kUnexpected);
  // Cleared so that the refusal below can come only from the p2 directory.
  fs::remove_all(git / "worktrees");

  // The administrative directory of a linked worktree, wherever it sits.
  fs::create_directories(tasks_ / "p2" / "Worktrees" / "w");
  // This is refused although p2 holds no store and the folder name is written with a capital W.
  write_file(tasks_ / "p2" / "Worktrees" / "w" / "gitdir", "/elsewhere/.git\n");
  EXPECT_EQ(tree::check(tasks_).error(), kUnexpected);
}

TEST_F(TreeTest, ConfigSizeLimit) {
  const fs::path git = tasks_ / "p1" / "w1" / ".git";
  store(git);
  // The limit is inclusive: 1048576 bytes (1 MiB) pass and one byte more is refused.
  write_file(git / "config", std::string(1048576, '#'));
  EXPECT_TRUE(tree::check(tasks_).has_value());
  write_file(git / "config", std::string(1048577, '#'));
  EXPECT_EQ(tree::check(tasks_).error(), kUnexpected);
  // owned_store() has two ways to say no: false for a store under the root that it does not
  // accept, and an error for a path outside the root. Callers must test both.
  auto owned = tree::owned_store(tasks_, git);
  ASSERT_TRUE(owned.has_value());
  EXPECT_FALSE(*owned);
  EXPECT_EQ(tree::owned_store(previews_, git).error(), kUnexpected);  // not under the root
}

TEST_F(TreeTest, AMountedVolumeIsRefused) {
  fs::create_directories(tasks_ / "p1" / "volume");
  const fs::path tasks = tasks_;
  const int status = testing::with_mount(tasks_ / "p1" / "volume", [&] {
    auto checked = tree::check(tasks);
    return !checked && checked.error() == kUnexpected;
  });
  // Tested before the comparison with 0, so a machine that cannot make a private mount skips the
  // test instead of failing it.
  if (status == testing::kNoPrivateMount)
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace caldermoss::maintenance
