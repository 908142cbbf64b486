/*
 * Tests what is worked out before a cleanup deletes anything: the JSON form of an action, the
 * profile's places, the installation root and the deletion list around Git LFS. Variables and the
 * executable path are passed in through `environment`, so no test depends on the variables of its
 * own process. Where results are compared with paths on disk, the temporary directory is
 * canonicalized first, because the expectations are exact paths and a link above it would make
 * them differ.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "maintenance/files/messages.hpp"
#include "maintenance/plan/plan.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance::plan {
namespace {

namespace fs = std::filesystem;

// Well formed, so a failure in a test that uses it has another cause. The expected paths use it
// unchanged as a directory name or with a suffix such as `.cookies`.
constexpr std::string_view kId = "com.tallowbrink.caldermoss.forvale";

// The map moves into the closure, so the returned Environment owns its variables and stays usable
// after the caller's map is gone. A name that is not in the map reads as unset, not as an empty
// string.
Environment environment(std::map<std::string, std::string> vars, fs::path exe) {
  Environment env;
  env.variable = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end())
      return std::nullopt;
    return it->second;
  };
  env.executable = std::move(exe);
  return env;
}

TEST(Action, ReadsTheStringOrTheUnitObjectAndWritesTheString) {
  EXPECT_EQ(read_action(json::Value("reset_and_erase")), Action::reset_and_erase);
  EXPECT_EQ(read_action(json::Value::parse(R"({"uninstall":null})")), Action::uninstall);
  EXPECT_EQ(write_action(Action::reset), json::Value("reset"));

  // Each text is valid JSON and breaks a different rule: an unknown name, a payload other than
  // null, two keys in one object, and a value that is neither string nor object.
  for (const char* bad :
       {R"("erase")", R"({"reset":1})", R"({"reset":null,"uninstall":null})", R"(3)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_action(json::Value::parse(bad)).has_value());
  }
  // Names are matched with their case, so `Reset` does not pass for `reset`. The message is
  // compared in full, so a new action has to be added here as well.
  auto unknown = read_action(json::Value("Reset"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message,
            "unknown variant, expected one of `reset`, `reset_and_erase`, `uninstall`");
}

TEST(ProfileCurrent, MalformedIdentifiersAreRefusedBeforeAnythingIsRead) {
  // No variables at all: a valid identifier would fail with the cleanup text instead.
  const Environment empty = environment({}, "/opt/caldermoss/bin/app");
  // The identifier ends up as a path component, which is why a slash is among the refused
  // characters. The others are an empty text, no dot at all, a dot at either end, a space and a
  // letter outside ASCII.
  for (const char* id : {"", "caldermoss", ".com.example", "com.example.", "com.exa mple",
                         "com/example.app", "com.example..", "com.ex\xc3\xa9mple"}) {
    SCOPED_TRACE(id);
    auto profile = Profile::current(id, empty);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error(), texts::kUnexpectedEntry);
  }
  // With the same empty environment a valid identifier gets as far as the missing HOME and fails
  // with the other text, which shows that the identifier is checked first.
  auto no_home = Profile::current(kId, empty);
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error(), texts::kCleanup);
}

TEST(ProfileCurrent, MapsThePlacesToTheXdgDirectories) {
  test_support::TempDir home;
  const fs::path h = fs::canonical(home.path());
  auto profile = Profile::current(kId, environment({{"HOME", h.string()}}, "/opt/cm/bin/app"));
  ASSERT_TRUE(profile.has_value()) << profile.error();
  const std::string id(kId);
  EXPECT_EQ(profile->data, h / ".local/share" / id);
  EXPECT_EQ(profile->local_data, profile->data);
  // The order is part of the expectation: the arrays are compared element by element, and the
  // checks further down pick out index 0 (cache), 5 (configuration) and 7 (saved state).
  const std::array<fs::path, kLibraryPlaceCount> expected = {
      h / ".cache" / id,
      h / ".local/share/webkit" / id,
      h / ".local/state" / id,
      h / ".cache/http-storages" / id,
      h / ".cache/http-storages" / (id + ".cookies"),
      h / ".config" / id,
      h / ".local/share/cookies" / (id + ".cookies"),
      h / ".local/state" / (id + ".saved-state"),
  };
  EXPECT_EQ(profile->library, expected);
  // The root is two levels above the executable: `/opt/cm/bin/app` gives `/opt/cm`, and the
  // runtime's fixed path is appended to it. The test creates nothing there, so the path is derived
  // without having to exist.
  EXPECT_EQ(profile->embedded_runtime, "/opt/cm/share/caldermoss/runtime-bundles/embedded");

  // Explicit XDG variables win; relative ones are ignored as the XDG rules say.
  auto xdg = Profile::current(kId, environment({{"HOME", h.string()},
                                                {"XDG_DATA_HOME", (h / "d").string()},
                                                {"XDG_CACHE_HOME", "relative/cache"},
                                                {"XDG_CONFIG_HOME", (h / "c").string()},
                                                {"XDG_STATE_HOME", (h / "s").string()}},
                                               "/opt/cm/bin/app"));
  ASSERT_TRUE(xdg.has_value()) << xdg.error();
  EXPECT_EQ(xdg->data, h / "d" / id);
  // The relative value counts as unset, so the cache falls back to `.cache` below HOME while the
  // other three follow their variables.
  EXPECT_EQ(xdg->library[0], h / ".cache" / id);
  EXPECT_EQ(xdg->library[5], h / "c" / id);
  EXPECT_EQ(xdg->library[7], h / "s" / (id + ".saved-state"));
}

TEST(ProfileCurrent, ResolvesALinkedBaseDirectoryOnceButNotThePlaceItself) {
  test_support::TempDir root;
  const fs::path r = fs::canonical(root.path());
  fs::create_directories(r / "home");
  fs::create_directories(r / "elsewhere/cache");
  fs::create_symlink(r / "elsewhere/cache", r / "home/.cache");
  // The place below the resolved base is a link itself: it keeps its own name, so the run sees
  // and refuses the link.
  fs::create_directories(r / "foreign");
  fs::create_symlink(r / "foreign", r / "elsewhere/cache" / std::string(kId));

  auto profile =
      Profile::current(kId, environment({{"HOME", (r / "home").string()}}, "/opt/cm/bin/app"));
  ASSERT_TRUE(profile.has_value()) << profile.error();
  // Only `home/.cache` is replaced by its target. Had the last component been resolved too, this
  // would be `r / "foreign"`, and a cleanup would no longer see that a link stands there.
  EXPECT_EQ(profile->library[0], r / "elsewhere/cache" / std::string(kId));
  EXPECT_TRUE(fs::is_symlink(profile->library[0]));
}

TEST(ProfileCurrent, NeedsAnExecutableBelowAnInstallation) {
  test_support::TempDir home;
  // HOME is valid, so the executable is the only cause of failure. None of these paths has a
  // directory two levels up: even `/app` lies directly in the file system's root.
  for (const char* exe : {"", "app", "/app"}) {
    SCOPED_TRACE(exe);
    auto profile = Profile::current(kId, environment({{"HOME", home.path().string()}}, exe));
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error(), texts::kCleanup);
  }
}

TEST(InstallationPlan, FindsOnlyACompleteInstallation) {
  test_support::TempDir temp;
  const fs::path root = fs::canonical(temp.path()) / "opt" / "caldermoss";
  const fs::path embedded = root / "share/caldermoss/runtime-bundles/embedded";
  fs::create_directories(embedded);
  fs::create_directories(root / "bin");
  test_support::write_file(root / "bin/app", "app");

  // Outside an installation there is nothing to check.
  EXPECT_EQ(installation::plan(root / "share/caldermoss/runtime").value(), std::nullopt);
  // Ending in `embedded` is not enough; the folders above it must match as well. An empty result
  // is a success and differs from the error below, which stands for an installation that looks
  // right but is incomplete.
  EXPECT_EQ(installation::plan("/build/ci/embedded").value(), std::nullopt);
  // Without the utility it is not a complete installation.
  EXPECT_EQ(installation::plan(embedded).error(), texts::kUnexpectedEntry);
  test_support::write_file(root / "bin/caldermoss-utility", "utility");
  // The utility is all that was added since the refusal above. The root is four levels above
  // `embedded`.
  EXPECT_EQ(installation::plan(embedded).value(), root);
  // Reached through a link, it is not removed through it.
  fs::create_directory_symlink(root, root.parent_path() / "linked");
  // The installation is complete by now, so the link in the path is the only reason for the
  // refusal.
  EXPECT_EQ(
      installation::plan(root.parent_path() / "linked/share/caldermoss/runtime-bundles/embedded")
          .error(),
      texts::kUnexpectedEntry);
}

TEST(PreserveGitLfs, ReplacesManagedToolsByItsOtherEntries) {
  test_support::TempDir temp;
  const fs::path data = fs::canonical(temp.path());
  const fs::path tools = data / "managed-tools";
  const std::vector<fs::path> list = {data / "secret-vault", tools, data / "run-contexts"};

  auto deletion = list;
  // The list is edited in place, so each stage starts from a fresh copy of `list`.
  ASSERT_TRUE(managed_tools::preserve_git_lfs(data, deletion).has_value());
  EXPECT_EQ(deletion, list);  // no managed tools at all

  fs::create_directories(tools / "node");
  deletion = list;
  ASSERT_TRUE(managed_tools::preserve_git_lfs(data, deletion).has_value());
  EXPECT_EQ(deletion, list);  // no Git LFS: the whole directory goes

  fs::create_directories(tools / "git-lfs");
  // Neither spelling may show up in the list below, so the name is compared without regard to
  // case.
  fs::create_directories(tools / "GIT-LFS");
  test_support::write_file(tools / "lock.json", "{}");
  deletion = list;
  ASSERT_TRUE(managed_tools::preserve_git_lfs(data, deletion).has_value());
  // `managed-tools` itself has to leave the list, or deleting it would take Git LFS along. Its
  // other entries are appended at the end in name order, `lock.json` before `node`; directory
  // iteration promises no order, so the result has to be sorted.
  EXPECT_EQ(deletion, (std::vector<fs::path>{data / "secret-vault", data / "run-contexts",
                                             tools / "lock.json", tools / "node"}));

  // A link among the tools makes the whole call fail, instead of being listed or skipped.
  fs::create_directory_symlink(data, tools / "elsewhere");
  deletion = list;
  EXPECT_EQ(managed_tools::preserve_git_lfs(data, deletion).error(), texts::kUnexpectedEntry);
}

}  // namespace
}  // namespace caldermoss::maintenance::plan
