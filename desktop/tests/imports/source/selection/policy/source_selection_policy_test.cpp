/*
 * Checks which folders and files the selection policy lets a user pick, using a made-up home
 * inside a temporary folder. The policy is built from environment variables and the given data
 * locations, then asked to authorize a path. The pick helper builds a new policy on each call, so
 * a test arranges directories and variables first and picks afterwards. Other tests keep one
 * policy and change the disk underneath it. The environment belongs to the whole process, so SetUp
 * puts the variables back to a known state before each fixture test.
 */
#include "imports/source/selection/policy/source_selection_policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_access/path.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace policy = caldermoss::imports::source_selection_policy;
namespace file_access = caldermoss::file_access;
namespace types = caldermoss::imports::types;
using Kind = caldermoss::source_fault::SourceFault::Kind;
namespace fs = std::filesystem;

namespace {

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = file_access::canonicalize(temp_.path()).value();
    home_ = root_ / "home";
    data_ = home_ / ".local/share/app.caldermoss";
    fs::create_directories(data_);
    fs::create_directories(home_ / ".aws");
    fs::create_directories(home_ / "projects/app");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("GH_CONFIG_DIR");
  }
  // The third location may be absent, as here. A missing first one makes native_policy fail, which
  // TheEnvironmentRootsMustBeUsable checks.
  policy::NativeLocations places() const { return {data_, data_, std::nullopt}; }
  // Returns nullopt when the path is allowed. A fault from building the policy and one from
  // authorizing the path come back the same way, so PolicyUnavailable can appear for a path that
  // is harmless in itself. An allowed path must also come back in canonical form.
  std::optional<Kind> pick(const fs::path& path) {
    auto built = policy::native_policy(places());
    if (!built)
      return built.error().kind();
    auto picked = built->authorize(path);
    if (!picked)
      return picked.error().kind();
    EXPECT_EQ(picked->path(), file_access::canonicalize(path).value());
    return std::nullopt;
  }
  fs::path dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }

  caldermoss::test_support::TempDir temp_;
  fs::path root_, home_, data_;
};

TEST_F(PolicyTest, PrivatePlacesAndWhatHoldsThemAreRefused) {
  // The baseline: this same path is refused at the end of the test, when the one thing added above
  // it is a .git in the home folder.
  EXPECT_EQ(pick(home_ / "projects/app"), std::nullopt);
  struct Case {
    fs::path picked;
    std::optional<Kind> expected;
  };
  // Refusal works in both directions: the home folder, its parent and "/" contain private places,
  // while data_/projects/x lies inside one. The dir calls run while the list is built, so those
  // folders exist before the first pick. .config/other shows that a neighbour of private folders
  // stays allowed, and a path that does not exist gives AccessDenied instead.
  const std::vector<Case> cases = {
      {home_, Kind::UnsafePath},
      {"/", Kind::UnsafePath},
      {root_, Kind::UnsafePath},
      {data_, Kind::UnsafePath},
      {dir(data_ / "projects/x"), Kind::UnsafePath},
      {dir(home_ / ".aws/profiles"), Kind::UnsafePath},
      {dir(home_ / ".ssh/keys"), Kind::UnsafePath},
      {dir(home_ / ".kube"), Kind::UnsafePath},
      {dir(home_ / ".docker"), Kind::UnsafePath},
      {dir(home_ / ".config/gcloud"), Kind::UnsafePath},
      {dir(home_ / ".azure/cli"), Kind::UnsafePath},
      {dir(home_ / ".gnupg"), Kind::UnsafePath},
      {dir(home_ / ".config/gh"), Kind::UnsafePath},
      {dir(home_ / ".config/other"), std::nullopt},
      {root_ / "missing", Kind::AccessDenied},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick(c.picked), c.expected) << c.picked;

  // A project inside a repository rooted at the home folder is refused with it.
  fs::create_directory(home_ / ".git");
  EXPECT_EQ(pick(home_ / "projects/app"), Kind::UnsafePath);
}

TEST_F(PolicyTest, LocationsThatDoNotExistYetAreStillProtected) {
  auto built = policy::native_policy(places());
  ASSERT_TRUE(built);
  // SetUp does not create .ssh, so it appears only after the policy was built and must be refused
  // by that same policy object.
  fs::create_directories(home_ / ".ssh/deep");
  auto picked = built->authorize(home_ / ".ssh/deep");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().kind(), Kind::UnsafePath);

  // A ".." is refused and not resolved, and a relative path is refused too; both make the policy
  // unavailable instead of guarding a doubtful place.
  EXPECT_EQ(policy::canonical_private(home_ / "a/b/../c").error().kind(), Kind::PolicyUnavailable);
  EXPECT_EQ(policy::canonical_private("relative/x").error().kind(), Kind::PolicyUnavailable);
  fs::create_directory_symlink(home_ / "projects", root_ / "linked");
  // The existing part is resolved through the link, "." is dropped and the missing tail is kept:
  // root_/linked/./not/yet becomes home_/projects/not/yet.
  EXPECT_EQ(policy::canonical_private(root_ / "linked/./not/yet").value(),
            home_ / "projects/not/yet");
}

TEST_F(PolicyTest, LinkedCredentialsProtectTheirTargetAndDanglingOnesStopEverything) {
  const fs::path elsewhere = dir(root_ / "vault");
  caldermoss::test_support::write_file(elsewhere / "netrc", "machine x");
  fs::create_symlink(elsewhere / "netrc", home_ / ".netrc");
  // The vault folder is outside the home and has no special name. It is refused because it holds
  // the file that .netrc links to.
  EXPECT_EQ(pick(elsewhere), Kind::UnsafePath);

  fs::create_symlink(root_ / "nowhere", home_ / ".ssh");
  // projects/app has nothing to do with .ssh, yet it is refused: with a credential link whose
  // target cannot be found, no policy is available.
  EXPECT_EQ(pick(home_ / "projects/app"), Kind::PolicyUnavailable);
}

TEST_F(PolicyTest, TheEnvironmentRootsMustBeUsable) {
  ::setenv("GH_CONFIG_DIR", "relative/gh", 1);
  EXPECT_EQ(pick(home_ / "projects/app"), Kind::DependencyUnavailable);
  ::setenv("GH_CONFIG_DIR", (root_ / "gh").c_str(), 1);
  // Once the variable is absolute, the folder it names becomes a private place, although it lies
  // outside the home.
  EXPECT_EQ(pick(dir(root_ / "gh")), Kind::UnsafePath);
  ::unsetenv("HOME");
  EXPECT_EQ(pick(home_ / "projects/app"), Kind::PolicyUnavailable);
  EXPECT_EQ(policy::native_policy(policy::NativeLocations{std::nullopt, data_, std::nullopt})
                .error()
                .kind(),
            Kind::PolicyUnavailable);
}

TEST_F(PolicyTest, PickedFilesMustBePlainFilesOutsideThePrivatePlaces) {
  auto built = policy::native_policy(places());
  ASSERT_TRUE(built);
  const fs::path env = home_ / "projects/app/.env";
  caldermoss::test_support::write_file(env, "A=1\n");
  // One policy serves the whole test, and files written after it was built are judged as they are
  // at the time of the call.
  EXPECT_EQ(built->authorize_file(env).value(), env);
  fs::create_symlink(env, home_ / "projects/app/linked.env");
  // The link's target was accepted just above and sits in the same folder, so the link itself is
  // what gets refused.
  EXPECT_EQ(built->authorize_file(home_ / "projects/app/linked.env").error().kind(),
            Kind::UnsafePath);
  EXPECT_EQ(built->authorize_file(home_ / "projects/app").error().kind(), Kind::UnsafePath);
  EXPECT_EQ(built->authorize_file(home_ / "projects/none.env").error().kind(), Kind::AccessDenied);
  caldermoss::test_support::write_file(home_ / ".aws/credentials", "x");
  EXPECT_EQ(built->authorize_file(home_ / ".aws/credentials").error().kind(), Kind::UnsafePath);
}

TEST(SelectionFailure, PrivatePlacesGetTheirOwnSentence) {
  const types::SafeError refused = policy::selection_failure(Kind::UnsafePath);
  EXPECT_EQ(refused.message,
            "Choose an existing project outside Forvale\u2019s private data and credential "
            "stores.");
  EXPECT_EQ(refused.code, types::ErrorCode::unsafe_path);
  EXPECT_EQ(refused.next_action, types::NextAction::choose_source);
  const types::SafeError changed = policy::selection_failure(Kind::SourceChanged);
  EXPECT_EQ(changed.message, "The source changed. Inspect and review it again.");
  EXPECT_EQ(changed.code, types::ErrorCode::source_changed);
}

}  // namespace
