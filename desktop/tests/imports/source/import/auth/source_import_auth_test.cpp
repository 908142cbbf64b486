/*
 * Tests how the GitHub auth roots are built, from values passed in and from the process
 * environment. Absent values are allowed, but one unacceptable path refuses the whole set with
 * `DependencyUnavailable`.
 */
#include "imports/source/import/auth/source_import_auth.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace auth = caldermoss::imports::source_import_auth;
using Kind = caldermoss::source_fault::SourceFault::Kind;
using Roots = auth::NativeGithubAuthRoots;

namespace {

TEST(GithubAuthRoots, KeepsOnlyCleanAbsolutePaths) {
  auto roots = Roots::from_native_values("/home/me", std::nullopt, "/home/me/.config/gh/");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->home, std::filesystem::path("/home/me"));
  EXPECT_FALSE(roots->xdg_config_home);
  // The trailing slash is kept: `path` equality would tell the two forms apart.
  EXPECT_EQ(roots->gh_config_dir, std::filesystem::path("/home/me/.config/gh/"));
  EXPECT_TRUE(Roots::from_native_values(std::nullopt, std::nullopt, std::nullopt));

  // An empty string is refused, not treated as absent. The last case needs its explicit length of
  // 4, or the view would stop at the NUL and hold just `/a`.
  for (std::string_view bad :
       {std::string_view("relative/home"), std::string_view(""), std::string_view("/home/../root"),
        std::string_view("/home/./me"), std::string_view("/a/.."), std::string_view("/a\0b", 4)}) {
    auto refused = Roots::from_native_values(std::nullopt, bad, std::nullopt);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), Kind::DependencyUnavailable);
  }
}

TEST(GithubAuthRoots, CapturesThisProcessEnvironment) {
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_CONFIG_HOME", "/home/tester/.cfg", 1);
  ::unsetenv("GH_CONFIG_DIR");
  // Reads the live environment, so all three variables must be set or cleared first.
  auto roots = Roots::capture();
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, (Roots{"/home/tester", "/home/tester/.cfg", std::nullopt}));

  ::setenv("GH_CONFIG_DIR", "gh", 1);
  auto refused = Roots::capture();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::DependencyUnavailable);
}

}  // namespace
