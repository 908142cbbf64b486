/*
 * Checks how a captured runtime becomes the variables handed to child processes. The fixture
 * builds a small runtime on disk together with material naming its files, and capture() turns that
 * material into the object under test. Tests then alter the tree, the material or the arguments,
 * and compare either the complete variable map or the exact fault. Changes to the material must
 * come before capture(), while changes to the files come after it, to show that they are noticed
 * when an environment is built. The search path builder is also tested alone, with plain paths
 * that the test does not create.
 */
#include "imports/process/environment/process_environment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_environment {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using test_support::write_file;

// Modes are set outright after writing, so the result does not depend on the umask of whoever runs
// the tests. Of the directories made, just the immediate parent gets its mode fixed.
void executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
  ::chmod(path.parent_path().c_str(), 0755);
}

// A managed runtime with Git, gh, Node and a browser, and material naming it.
struct Runtime {
  Runtime() {
    executable(tree.root() / "node/bin/node", "#!/bin/sh\n");
    executable(tree.root() / "browser/chrome", "#!/bin/sh\n");
    material.root = tree.root();
    material.git = tree.git();
    material.gh = tree.gh();
    material.node = tree.root() / "node/bin/node";
    material.chromium = tree.root() / "browser/chrome";
    material.path_entries = {tree.root() / "node/bin", tree.root() / "tools/bin"};
    material.library_paths = {tree.library()};
  }
  // Captures afresh on each call, so a test may edit the material first. EXPECT is used because
  // the ASSERT macros need a function that returns void.
  VerificationRuntime capture() const {
    auto runtime = VerificationRuntime::capture_tools(material);
    EXPECT_TRUE(runtime.has_value());
    return std::move(*runtime);
  }

  // Declared before the material so that it is built first and destroyed last; the material's
  // paths point into it.
  git_fixture::RuntimeTree tree;
  RuntimeLaunchMaterial material;
};

TEST(VerificationRuntime, TheBaseEnvironmentIsExactlyItsFifteenVariables) {
  Runtime r;
  ::setenv("CALDERMOSS_SHOULD_NOT_LEAK", "1", 1);
  auto environment = r.capture().environment("/work/home", "/work/tmp");
  ::unsetenv("CALDERMOSS_SHOULD_NOT_LEAK");
  ASSERT_TRUE(environment.has_value());
  const auto root = r.tree.root().string();
  // Comparing the complete map is what proves the host variable set above stays out: one extra
  // name would break the equality.
  const Environment expected = {
      {"PATH", root + "/node/bin:" + root + "/tools/bin:/usr/bin:/bin"},
      {"HOME", "/work/home"},
      {"XDG_CONFIG_HOME", "/work/home"},
      {"TMPDIR", "/work/tmp"},
      {"TMP", "/work/tmp"},
      {"TEMP", "/work/tmp"},
      {"LC_ALL", "C"},
      {"LANG", "C"},
      {"NO_COLOR", "1"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_EXEC_PATH", root + "/source-control/libexec/git-core"},
      {"GIT_LFS_SKIP_SMUDGE", "1"},
      {"NODE_OPTIONS", "--openssl-config=/work/tmp/openssl.cnf"},
  };
  EXPECT_EQ(*environment, expected);
}

TEST(VerificationRuntime, ThePreviewEnvironmentAddsSearchPathBrowserCertificatesAndCache) {
  Runtime r;
  auto environment = r.capture().preview_environment("/work/home", "/work/tmp", {},
                                                     fs::path("/lfs"), "/usr/local/bin:/usr/bin");
  ASSERT_TRUE(environment.has_value());
  const auto root = r.tree.root().string();
  // Starting from the base map and changing four entries shows that the preview differs from it in
  // nothing else.
  auto base = *r.capture().environment("/work/home", "/work/tmp");
  // Order is Git's directory, gh's directory, the runtime entries, the LFS directory, then the
  // inherited path. tools/bin appears twice because it holds gh and is also a runtime entry, and
  // that repeat is kept. The inherited path already has /usr/bin, so just /bin is appended.
  base["PATH"] = root + "/source-control/bin:" + root + "/tools/bin:" + root + "/node/bin:" + root +
                 "/tools/bin:/lfs:/usr/local/bin:/usr/bin:/bin";
  base["CHROME_PATH"] = root + "/browser/chrome";
  base["GIT_SSL_CAINFO"] = root + "/native-artifact-media/ssl/cacert.pem";
  base["NPM_CONFIG_CACHE"] = "/work/tmp/npm-cache";
  EXPECT_EQ(*environment, base);
  EXPECT_FALSE(environment->contains("GIT_SSL_NO_VERIFY"))
      << "present at all, it turns Git's certificate checks off";
}

TEST(VerificationRuntime, TheProjectsVariableNamesDecideBrowserAndCache) {
  Runtime r;
  const auto runtime = r.capture();
  // The spelling differs from CHROME_PATH in case alone and still counts as the project's own
  // variable, so the default browser is withheld rather than the request refused.
  const std::vector<std::string> chrome = {"Chrome_Path"};
  auto without_browser = runtime.preview_environment("/h", "/t", chrome, std::nullopt, "/usr/bin");
  ASSERT_TRUE(without_browser.has_value());
  EXPECT_FALSE(without_browser->contains("CHROME_PATH"));
  for (const char* name : {"npm_config_cache", "Npm_Config_Cache", "NPM_CONFIG_CACHE"}) {
    // The harmless name comes first, so a check that looked at just the first entry would miss the
    // cache name.
    const std::vector<std::string> names = {"API_KEY", name};
    auto refused = runtime.preview_environment("/h", "/t", names, std::nullopt, "/usr/bin");
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), SourceFault(Kind::PolicyUnavailable)) << name;
  }
}

TEST(VerificationRuntime, AMissingBrowserIsLeftOutAndAChangedRuntimeFileRefusesBoth) {
  Runtime r;
  const auto runtime = r.capture();
  // Removed after capture, so the browser's presence has to be checked when the preview
  // environment is built.
  fs::remove(r.tree.root() / "browser/chrome");
  auto preview = runtime.preview_environment("/h", "/t", {}, std::nullopt, "/usr/bin");
  ASSERT_TRUE(preview.has_value());
  EXPECT_FALSE(preview->contains("CHROME_PATH"));

  // Same path and mode but different contents, again after capture. Unlike the browser, a changed
  // Node is a refusal, not an omission.
  executable(r.tree.root() / "node/bin/node", "#!/bin/sh\necho changed\n");
  EXPECT_FALSE(runtime.environment("/h", "/t").has_value());
  EXPECT_FALSE(runtime.preview_environment("/h", "/t", {}, std::nullopt, "/usr/bin").has_value());
}

TEST(VerificationRuntime, ARuntimeEntryHoldingAColonRefusesBothEnvironments) {
  Runtime r;
  // A colon separates search path entries, so a:b would be read as two directories. Capture still
  // succeeds; the refusal comes when an environment is built.
  r.material.path_entries.push_back(r.tree.root() / "a:b");
  const auto runtime = r.capture();
  EXPECT_EQ(runtime.environment("/h", "/t").error(), SourceFault(Kind::PolicyUnavailable));
  EXPECT_EQ(runtime.preview_environment("/h", "/t", {}, std::nullopt, "/usr/bin").error(),
            SourceFault(Kind::PolicyUnavailable));
}

TEST(VerificationRuntime, NonUtf8DirectoriesAreRefused) {
  Runtime r;
  const auto runtime = r.capture();
  // The byte 0xff cannot occur in valid UTF-8. Home and temporary directory are tried separately,
  // so each needs its own check.
  EXPECT_EQ(runtime.environment("/h\xff", "/t").error(), SourceFault(Kind::UnsafePath));
  EXPECT_EQ(runtime.environment("/h", "/t\xff").error(), SourceFault(Kind::UnsafePath));
}

TEST(PreviewPath, OrdersEntriesAndDropsOnlyTheNamedDuplicates) {
  struct Case {
    const char* what;
    fs::path git, gh;
    std::vector<fs::path> runtime;
    std::optional<fs::path> extra;
    std::optional<std::string> inherited;
    std::string expected;
  };
  // Take the inherited value "::/opt/x:": splitting gives three empty entries and /opt/x, the
  // empty ones go, and both system directories are appended. With "/bin:/opt/x:/usr/bin" both are
  // already there, so the inherited order stands and nothing is added.
  const Case cases[] = {
      {"git and gh share a directory",
       "/rt/bin/git",
       "/rt/bin/gh",
       {},
       {},
       {},
       "/rt/bin:/usr/bin:/bin"},
      {"same directory written differently",
       "/rt/bin/git",
       "/rt//bin/gh",
       {},
       {},
       {},
       "/rt/bin:/usr/bin:/bin"},
      {"a repeated runtime entry is kept",
       "/rt/git/git",
       "/rt/gh/gh",
       {"/rt/n", "/rt/n"},
       fs::path("/lfs"),
       {},
       "/rt/git:/rt/gh:/rt/n:/rt/n:/lfs:/usr/bin:/bin"},
      {"system directories inherited are not added again",
       "/rt/git/git",
       "/rt/gh/gh",
       {},
       {},
       "/bin:/opt/x:/usr/bin",
       "/rt/git:/rt/gh:/bin:/opt/x:/usr/bin"},
      {"empty inherited entries are dropped",
       "/rt/git/git",
       "/rt/gh/gh",
       {},
       {},
       "::/opt/x:",
       "/rt/git:/rt/gh:/opt/x:/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    RuntimeLaunchMaterial material;
    material.git = c.git;
    material.gh = c.gh;
    material.path_entries = c.runtime;
    auto path = preview_path(material, c.inherited, c.extra);
    ASSERT_TRUE(path.has_value()) << c.what;
    EXPECT_EQ(*path, c.expected) << c.what;
  }
  RuntimeLaunchMaterial bare;
  // A bare name gives no directory to put on the path. It is made absolute below so that the next
  // call gets as far as the extra entry with the colon.
  bare.git = "git";
  bare.gh = "/rt/gh";
  EXPECT_EQ(preview_path(bare, {}, {}).error(), SourceFault(Kind::DependencyUnavailable));
  bare.git = "/rt/git";
  EXPECT_EQ(preview_path(bare, {}, fs::path("/a:b")).error(), SourceFault(Kind::PolicyUnavailable));
}

}  // namespace
}  // namespace caldermoss::imports::process_environment
