/*
 * Pins down how a launch state of the managed runtime becomes the environment entries handed to
 * the agent service, and how the preview search path inside them is put together. The helpers
 * supply one valid launch material and wrap it as a finished setup; the table cases change a copy
 * of it, so each case differs from the valid one in a single respect. runtime_environment gives
 * either the ordered entries or an error text, while preview_search_path gives either a path or
 * nothing, and the last check shows how the first treats a missing path.
 */
#include "sidecar/supervisor/runtime_environment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace caldermoss::sidecar {
namespace {

using runtime::contracts::RuntimeLaunchMaterial;
using runtime::manager::SidecarRuntimeLaunch;

RuntimeLaunchMaterial material() {
  RuntimeLaunchMaterial m;
  m.root = "/rt/v1";
  m.bundle_version = "1.0.0";
  m.build_id = "development-source";
  m.python = "/rt/v1/python/bin/python3";
  m.git = "/rt/v1/git/bin/git";
  m.gh = "/rt/v1/gh/bin/gh";
  m.path_entries = {"/rt/v1/node/bin", "/rt/v1/python/bin"};
  m.library_paths = {"/rt/v1/lib"};
  m.cache_roots = {"/rt/v1/cache"};
  return m;
}

SidecarRuntimeLaunch ready(RuntimeLaunchMaterial m) {
  return SidecarRuntimeLaunch{std::move(m), true, std::nullopt};
}

TEST(RuntimeEnvironment, PendingGivesOnlyTheStateAndReadyGivesTheMaterial) {
  auto pending = runtime_environment(SidecarRuntimeLaunch{}, "/usr/bin");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (EnvironmentEntries{{"CALDERMOSS_RUNTIME_SETUP_STATE", "pending"}}));

  auto with = runtime_environment(ready(material()), "/usr/local/bin");
  ASSERT_TRUE(with);
  // The comparison is on the whole sequence, so order counts: the state first, the preview path
  // second, then what launch_environment gives, in its own order. Moving an entry breaks this test
  // even when the values stay the same.
  EnvironmentEntries expected{
      {"CALDERMOSS_RUNTIME_SETUP_STATE", "ready"},
      {"CALDERMOSS_PREVIEW_PATH",
       "/rt/v1/git/bin:/rt/v1/gh/bin:/rt/v1/node/bin:/rt/v1/python/bin:/usr/local/bin:/usr/bin:"
       "/bin"}};
  for (auto& entry : runtime::contracts::launch_environment(material()))
    expected.push_back(entry);
  EXPECT_EQ(*with, expected);

  // Marked ready but carrying no material: the flag alone is not enough, and the result is an
  // error instead of a pending environment.
  auto without =
      runtime_environment(SidecarRuntimeLaunch{std::nullopt, true, std::nullopt}, std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "The managed artifact runtime is not ready.");
}

TEST(RuntimeEnvironment, PathsThatAreNotUtf8FailOnlyInLists) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so one such byte at the end spoils the whole
  // path.
  const std::string bad = "/rt/v1/\xff";
  struct Case {
    const char* name;
    std::function<void(RuntimeLaunchMaterial&)> change;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"search path", [&](auto& m) { m.path_entries.push_back(bad); },
       "Managed runtime launch paths are invalid."},
      {"library", [&](auto& m) { m.library_paths.push_back(bad); },
       "Managed runtime library paths are invalid."},
      {"cache", [&](auto& m) { m.cache_roots.push_back(bad); },
       "Managed runtime cache paths are invalid."},
      {"single path", [&](auto& m) { m.python = bad; }, nullptr},
  };
  for (const auto& c : cases) {
    RuntimeLaunchMaterial m = material();
    c.change(m);
    auto env = runtime_environment(ready(m), "/usr/bin");
    if (c.error) {
      ASSERT_FALSE(env) << c.name;
      EXPECT_EQ(env.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(env) << c.name;
    EXPECT_NE(std::find(env->begin(), env->end(),
                        std::pair<std::string, std::string>{"CALDERMOSS_RUNTIME_PYTHON", bad}),
              env->end())
        << "passed as its bytes";
  }
}

TEST(PreviewSearchPath, OrdersTheToolsFirstAndAddsTheSystemDirectoriesOnce) {
  struct Case {
    const char* name;
    std::function<void(RuntimeLaunchMaterial&)> change;
    std::optional<std::string_view> inherited;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"git and gh share a directory",
       [](auto& m) {
         // Both tools now have the parent /rt/v1/git/bin, which must appear once in the result.
         m.gh = "/rt/v1/git/bin/gh";
         m.path_entries = {"/rt/v1/node/bin"};
       },
       std::nullopt, "/rt/v1/git/bin:/rt/v1/node/bin:/usr/bin:/bin"},
      {"inherited system directories are not repeated, runtime entries are",
       [](auto& m) {
         // The doubled node entry comes out twice, while /bin and /usr/bin, already inherited,
         // keep their inherited order and are not appended again.
         m.path_entries = {"/rt/v1/node/bin", "/rt/v1/node/bin"};
       },
       "/bin:/usr/bin",
       "/rt/v1/git/bin:/rt/v1/gh/bin:/rt/v1/node/bin:/rt/v1/node/bin:/bin:/usr/bin"},
      {"an entry with a colon", [](auto& m) { m.path_entries = {"/rt/a:b"}; }, std::nullopt,
       std::nullopt},
      {"an inherited entry that is not UTF-8", [](auto&) {}, "/opt/\xfe", std::nullopt},
      {"git without a directory", [](auto& m) { m.git = "git"; }, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RuntimeLaunchMaterial m = material();
    c.change(m);
    EXPECT_EQ(preview_search_path(m, c.inherited), c.expected) << c.name;
  }
  // One that cannot be made leaves the variable empty rather than failing the launch.
  RuntimeLaunchMaterial colon = material();
  colon.path_entries = {"/rt/a:b"};
  auto env = runtime_environment(ready(colon), std::nullopt);
  ASSERT_TRUE(env);
  // Index 1 is the slot right after the setup state; the entry stays in place with an empty value
  // instead of being left out.
  EXPECT_EQ((*env)[1], (std::pair<std::string, std::string>{"CALDERMOSS_PREVIEW_PATH", ""}));
}

}  // namespace
}  // namespace caldermoss::sidecar
