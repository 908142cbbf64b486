/*
 * Fills a launch record with recognisable values, turns it into environment variables and compares
 * the complete list, so a swapped, missing or extra variable fails the test.
 */
#include "runtime/contracts/launch_material.hpp"

#include <gtest/gtest.h>

namespace caldermoss::runtime::contracts {
namespace {

TEST(LaunchEnvironment, MapsEveryFieldToItsVariable) {
  RuntimeLaunchMaterial m;
  m.root = "/rt";
  m.bundle_version = "1.4.2";
  m.build_id = "b1";
  m.python = "/rt/py";
  m.node = "/rt/node";
  m.chromium = "/rt/chrome";
  m.git = "/rt/git";
  m.gh = "/rt/gh";
  // Lists are passed as JSON arrays in one variable. The space and quotes in the second entry show
  // that entries are escaped rather than joined with a separator.
  m.path_entries = {"/rt/bin", "/rt/sbin \"q\""};
  // An empty list still produces its variable, with the value [].
  m.library_paths = {};
  m.font_config = "/rt/fonts.conf";
  m.task_tool_catalog = "/rt/catalog.json";
  m.python_bootstrap = "/rt/sitecustomize.py";
  m.cache_roots = {"/rt/cache"};
  using Env = std::vector<std::pair<std::string, std::string>>;
  // A vector of pairs, so the order of the variables is checked as well as their values.
  const Env expected{
      {"CALDERMOSS_RUNTIME_ROOT", "/rt"},
      {"CALDERMOSS_RUNTIME_BUNDLE_VERSION", "1.4.2"},
      {"CALDERMOSS_RUNTIME_BUILD_ID", "b1"},
      {"CALDERMOSS_RUNTIME_PYTHON", "/rt/py"},
      {"CALDERMOSS_RUNTIME_NODE", "/rt/node"},
      {"CALDERMOSS_ARTIFACT_RENDERER_CHROMIUM", "/rt/chrome"},
      {"CALDERMOSS_RUNTIME_GIT", "/rt/git"},
      {"CALDERMOSS_RUNTIME_GH", "/rt/gh"},
      {"CALDERMOSS_RUNTIME_PATH_ENTRIES", R"(["/rt/bin","/rt/sbin \"q\""])"},
      {"CALDERMOSS_RUNTIME_LIBRARY_PATHS", "[]"},
      {"CALDERMOSS_RUNTIME_FONT_CONFIG", "/rt/fonts.conf"},
      {"CALDERMOSS_RUNTIME_TASK_TOOL_CATALOG", "/rt/catalog.json"},
      {"CALDERMOSS_RUNTIME_PYTHON_BOOTSTRAP", "/rt/sitecustomize.py"},
      {"CALDERMOSS_RUNTIME_CACHE_ROOTS", R"(["/rt/cache"])"},
      {"CALDERMOSS_RUNTIME_REPAIR_OCCURRED", "0"},
  };
  EXPECT_EQ(launch_environment(m), expected);
  // The flag was left at its default above and gave 0. It is read through back(), which relies on
  // this variable being the last.
  m.repair_occurred = true;
  EXPECT_EQ(launch_environment(m).back().second, "1");
}

}  // namespace
}  // namespace caldermoss::runtime::contracts
