/*
 * Checks that preview tools are confined to a private directory below the chosen working
 * directory. Each test opens a temporary workspace as a directory handle and passes it to
 * configure() with a relative working directory, an environment to be edited in place and the
 * project's variable names. Success is judged both by the edited map and by the directories on
 * disk, failure by the returned fault. The incoming map must already hold a search path, since the
 * tool directories are put in front of it.
 */
#include "imports/process/environment/preview/process_preview_environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_preview_environment {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;

struct Workspace {
  Workspace() {
    // Made canonical because the tests compare strings built from this root with the paths that
    // configure() writes.
    root = fs::canonical(temp.path());
    fs::create_directories(root / "app/web");
  }
  SourceDirectory open() const {
    return *SourceDirectory::open_matching(root, file_access::identities_equal);
  }
  test_support::TempDir temp;
  fs::path root;
};

// HOME and the npm cache are given values that must be replaced, and PATH one that must be kept at
// the end of the result.
Environment incoming() {
  return {{"PATH", "/rt/bin:/usr/bin"}, {"HOME", "/t/home"}, {"NPM_CONFIG_CACHE", "/t/npm-cache"}};
}

TEST(PreviewEnvironment, PointsEveryToolBelowTheWorkingDirectoryAndReusesIt) {
  Workspace w;
  const auto root = w.open();
  Environment first = incoming();
  ASSERT_TRUE(configure(root, "app/web", first, {}).has_value());
  const auto cwd = w.root / "app/web";
  const auto tools = cwd / ".caldermoss-preview";
  const std::pair<const char*, const char*> locations[] = {
      {"HOME", "home"},
      {"XDG_CONFIG_HOME", "config"},
      {"XDG_CACHE_HOME", "cache"},
      {"PIP_CACHE_DIR", "cache/pip"},
      {"POETRY_CACHE_DIR", "cache/poetry"},
      {"UV_CACHE_DIR", "cache/uv"},
      {"GOPATH", "go-work"},
      {"GOMODCACHE", "cache/go-mod"},
      {"GOCACHE", "cache/go-build"},
      {"CARGO_HOME", "cargo"},
      {"RUSTUP_HOME", "rustup"},
      {"NPM_CONFIG_CACHE", "cache/npm"},
      {"COREPACK_HOME", "cache/corepack"},
      {"BUN_INSTALL", "bun"},
  };
  for (const auto& [variable, directory] : locations) {
    EXPECT_EQ(first.at(variable), (tools / directory).string()) << variable;
    // lstat does not follow links, so a link to a directory would fail the next check.
    struct stat st {};
    ASSERT_EQ(::lstat((tools / directory).c_str(), &st), 0) << directory;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << directory;
  }
  const auto t = tools.string();
  // The project's own virtual environment comes first, then the six tool directories, then the
  // incoming path, so a tool installed for the preview is found before the system's.
  EXPECT_EQ(first.at("PATH"), (cwd / ".venv/bin").string() + ":" + t + "/bin:" + t +
                                  "/node/node_modules/.bin:" + t + "/python/bin:" + t +
                                  "/go/bin:" + t + "/cargo/bin:" + t + "/bun/bin:/rt/bin:/usr/bin");
  EXPECT_EQ(first.at("PREVIEW_TOOLS"), t);
  EXPECT_EQ(first.at("PIP_REQUIRE_VIRTUALENV"), "true");
  // Fourteen locations plus PATH, PREVIEW_TOOLS and PIP_REQUIRE_VIRTUALENV make 17. The three
  // incoming names are among them, so they are replaced rather than added.
  EXPECT_EQ(first.size(), 17u);
  EXPECT_FALSE(fs::exists(tools / "bin")) << "search-path entries are not made";

  // Starts from a fresh incoming map, because reusing the first would put the tool directories on
  // the path again. The directories now exist, and finding them must not be an error.
  Environment second = incoming();
  ASSERT_TRUE(configure(w.open(), "app/web", second, {}).has_value());
  EXPECT_EQ(second, first);
}

TEST(PreviewEnvironment, TheWorkspaceItselfIsTheWorkingDirectoryForDot) {
  Workspace w;
  Environment environment = incoming();
  ASSERT_TRUE(configure(w.open(), ".", environment, {}).has_value());
  // The dot must not survive as a component of the resulting path.
  EXPECT_EQ(environment.at("PREVIEW_TOOLS"), (w.root / ".caldermoss-preview").string());
}

TEST(PreviewEnvironment, ProjectVariablesMayNotMoveAToolLocation) {
  Workspace w;
  // Case is ignored, so npm_config_cache collides with NPM_CONFIG_CACHE. AppData, LocalAppData and
  // USERPROFILE are refused too, although configure() does not set them in the first test.
  for (const char* name : {"home", "Bun_Install", "npm_config_cache", "AppData", "preview_tools",
                           "USERPROFILE", "LocalAppData", "pip_require_virtualenv", "GOCACHE"}) {
    Environment environment = incoming();
    const std::vector<std::string> names = {"API_KEY", name};
    auto result = configure(w.open(), ".", environment, names);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), SourceFault(Kind::PolicyUnavailable)) << name;
  }
  EXPECT_FALSE(fs::exists(w.root / ".caldermoss-preview")) << "refused before anything is made";
  Environment environment = incoming();
  // PATH is the exception: configure() rewrites it, yet a project may name it.
  const std::vector<std::string> path = {"PATH"};
  EXPECT_TRUE(configure(w.open(), ".", environment, path).has_value());
}

TEST(PreviewEnvironment, AToolDirectoryThatIsNotADirectoryIsRefused) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& cwd);
  };
  const Case cases[] = {
      {"a file in its place",
       [](const fs::path& cwd) { test_support::write_file(cwd / ".caldermoss-preview", "x"); }},
      {"a link to a directory in its place",
       [](const fs::path& cwd) {
         fs::create_directory(cwd / "elsewhere");
         // The target is a real directory beside it, so the refusal must come from the link
         // itself.
         fs::create_directory_symlink(cwd / "elsewhere", cwd / ".caldermoss-preview");
       }},
      {"a file as one of its tool directories",
       [](const fs::path& cwd) {
         // The two upper levels are proper directories, which makes the check reach a nested one.
         fs::create_directories(cwd / ".caldermoss-preview/cache");
         test_support::write_file(cwd / ".caldermoss-preview/cache/pip", "x");
       }},
  };
  for (const auto& c : cases) {
    Workspace w;
    c.plant(w.root);
    Environment environment = incoming();
    auto result = configure(w.open(), ".", environment, {});
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), SourceFault(Kind::UnsafePath)) << c.what;
  }
}

TEST(PreviewEnvironment, AnEnvironmentWithoutSearchPathIsRefused) {
  Workspace w;
  Environment environment = {{"HOME", "/t"}};
  EXPECT_EQ(configure(w.open(), ".", environment, {}).error(),
            SourceFault(Kind::PolicyUnavailable));
}

TEST(PreviewEnvironment, AWorkingDirectoryOutsideTheWorkspaceIsRefused) {
  Workspace w;
  Environment environment = incoming();
  EXPECT_FALSE(configure(w.open(), "../x", environment, {}).has_value());
  // The link leads to app/web, which is inside the workspace and exists. It is still refused, so a
  // link may not stand in for a component even when its target would be acceptable.
  fs::create_directory_symlink(w.root / "app", w.root / "linked");
  EXPECT_FALSE(configure(w.open(), "linked/web", environment, {}).has_value());
}

}  // namespace
}  // namespace caldermoss::imports::process_preview_environment
