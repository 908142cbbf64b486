// Updates as the real `app` sets them up, its update host faked over HTTPS by the test override.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app_harness/app_harness.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"

namespace caldermoss::app_harness {
namespace {

using UpdatesInApp = AgentServiceTest;

// lstat looks at the path itself, so a symbolic link is not followed to its target. The mask drops
// the file type but keeps the setuid, setgid and sticky bits, so a match with 0700 also means
// those are clear. The result of lstat is not checked: for a missing path the zeroed struct gives
// mode 0, which fails both comparisons below.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(UpdatesInApp, StartUpOpensThePreferencesAndBindsTheNotesCommand) {
  test_support::HttpsFixture host;
  Sandbox box;
  const auto override_file = box.root() / "update-config.json";
  // The override has to exist before the child starts, since the child learns its path from the
  // environment it is started with.
  update_fixture::write_override(override_file, host.base_url(), host.ca_file());
  Child child({}, box.env(true, {"CALDERMOSS_TEST_UPDATE_CONFIG=" + override_file.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // The preferences file is written by another process, so it is looked at only after this wait.
  wait_healthy(*bridge, 1);

  const auto preferences = box.data_dir() / "app-updates" / "preferences.json";
  EXPECT_EQ(mode_of(preferences.parent_path()), 0700u);
  EXPECT_EQ(mode_of(preferences), 0600u);
  // The whole text is compared, so spacing, member order and a trailing newline count as well as
  // the values.
  EXPECT_EQ(
      test_support::read_file(preferences),
      R"({"schemaVersion":1,"revision":1,"autoDownload":false,"deferredVersion":null,)"
      R"("automaticDownloadSuppressedVersion":null,"lastAttemptAt":null,"lastCheckedAt":null,)"
      R"("actualCheckResult":"never","failureCode":null})");

  // No release is on offer yet, and nothing was asked of the update host.
  const auto notes = bridge->call("get_app_update_release_notes",
                                  {{"input", {{"releaseId", std::string(64, 'a')}}}});
  // Getting this particular error, and not just a failed call, is what shows that the command is
  // bound.
  EXPECT_EQ(notes["error"], "UPDATE_PREPARATION_INVALID") << notes.dump();
  EXPECT_TRUE(host.requests().empty());
  stop_cleanly(child);
}

}  // namespace
}  // namespace caldermoss::app_harness
