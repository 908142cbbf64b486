/*
 * Checks two path rules with tables of strings: joining a relative path to a root, and judging
 * whether a link's target stays inside it. Nothing is created on disk.
 */
#include <gtest/gtest.h>

#include "runtime/manifest/manifest.hpp"

namespace caldermoss::runtime::manifest {
namespace {

TEST(RuntimeConfinedPath, JoinsNamesAndRefusesEscapes) {
  const std::filesystem::path root = "/r";
  struct Case {
    const char* relative;
    const char* joined;  // nullptr when refused
  };
  // Empty and "." parts vanish from the result. Any ".." is refused, even in "a/.." which would
  // only lead back to the root.
  const Case cases[] = {
      {"a/b", "/r/a/b"}, {"./a/b", "/r/a/b"}, {"a/./b", "/r/a/b"},       {"a//b/", "/r/a/b"},
      {"", "/r"},        {".", "/r"},         {".hidden", "/r/.hidden"}, {"a/../b", nullptr},
      {"..", nullptr},   {"a/..", nullptr},   {"/a", nullptr},           {"//a", nullptr},
  };
  for (const auto& c : cases) {
    auto joined = confined_path(root, c.relative);
    if (c.joined == nullptr) {
      ASSERT_FALSE(joined) << c.relative;
      EXPECT_EQ(joined.error(), error::codes::path_invalid);
    } else {
      ASSERT_TRUE(joined) << c.relative;
      EXPECT_EQ(*joined, std::filesystem::path(c.joined)) << c.relative;
    }
  }
}

TEST(RuntimeLinkTarget, StaysInsideTheRootWhenWalkedFromTheLinksDirectory) {
  struct Case {
    const char* link;
    const char* target;
    bool confined;
  };
  // Depth is counted from the link's directory and must not drop below zero at any step. From
  // "a/b/c", three ".." steps reach the root and "x" is fine; from the root, "a/../../b" goes 1,
  // 0, -1 and is refused.
  const Case cases[] = {
      {"bin/tool", "../lib/tool", true},
      {"bin/tool", "../../x", false},
      {"tool", "../x", false},
      {"tool", "lib/tool", true},
      {"tool", "a/../b", true},
      {"tool", "a/../../b", false},
      {"tool", "./x", true},
      {"a/b/c/tool", "../../../x", true},
      {"./bin/tool", "../x", true},
      {"bin//tool", "../x", true},
      {"tool", "/usr/bin/tool", false},
      {"tool", "", false},
      {"/bin/tool", "x", false},
      {"bin/tool", "..", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(symlink_target_is_confined(c.link, c.target), c.confined)
        << c.link << " -> " << c.target;
}

}  // namespace
}  // namespace caldermoss::runtime::manifest
