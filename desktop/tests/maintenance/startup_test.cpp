#include "maintenance/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/context.hpp"
#include "maintenance/texts.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

class TempDir : public ::testing::Test {
 protected:
  static void touch(const std::filesystem::path& p) { std::ofstream(p) << "1"; }
  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  caldermoss::test_support::TempDir temp_;
  std::filesystem::path root_ = temp_.path();
  std::filesystem::path data_ = root_ / "share" / "com.example.app";
};

using OrdinaryStartTest = TempDir;

TEST_F(OrdinaryStartTest, ReportsTheSetupMarkerAndRefusesPendingCleanup) {
  auto plain = ordinary_start(data_);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->setup_after_maintenance);
  plain->lock.release();

  touch(data_ / kSetupMarkerName);
  auto after_reset = ordinary_start(data_);
  ASSERT_TRUE(after_reset.has_value()) << after_reset.error();
  EXPECT_TRUE(after_reset->setup_after_maintenance);
  EXPECT_TRUE(
      std::filesystem::exists(data_ / kSetupMarkerName));  // removed later, by the setup hook
  after_reset->lock.release();

  for (std::string_view marker : {kMaintenancePendingName, kEraseHistoryPendingName}) {
    touch(data_ / marker);
    auto refused = ordinary_start(data_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), texts::kInterrupted);
    std::filesystem::remove(data_ / marker);
  }
}

TEST_F(OrdinaryStartTest, AMarkerThatIsALinkOrDirectoryIsRefusedAndLeftAlone) {
  ASSERT_TRUE(ordinary_start(data_).has_value());
  touch(root_ / "target");
  std::filesystem::create_symlink(root_ / "target", data_ / kSetupMarkerName);
  EXPECT_EQ(ordinary_start(data_).error(), texts::kUnexpectedEntry);
  EXPECT_TRUE(std::filesystem::is_symlink(data_ / kSetupMarkerName));
  std::filesystem::remove(data_ / kSetupMarkerName);

  std::filesystem::create_directory(data_ / kMaintenancePendingName);
  EXPECT_EQ(ordinary_start(data_).error(), texts::kUnexpectedEntry);
}

using StartupTest = TempDir;

TEST_F(StartupTest, SetupAfterMaintenanceOpensMainOnTheWelcomePage) {
  ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
  platform::Context context;
  context.config.identifier = "com.example.app";
  platform::WindowConfig other;
  other.label = "other";
  context.config.windows = {other, platform::WindowConfig{}};

  auto plain = startup(context);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->setup_after_maintenance);
  EXPECT_EQ(context.config.windows[1].url.value, "index.html");
  plain->lock.release();

  touch(data_ / kSetupMarkerName);
  auto after_reset = startup(context);
  ASSERT_TRUE(after_reset.has_value()) << after_reset.error();
  EXPECT_TRUE(after_reset->setup_after_maintenance);
  EXPECT_EQ(context.config.windows[1].url.value, "index.html#/setup/welcome");
  EXPECT_EQ(context.config.windows[1].url.kind, platform::WindowUrl::Kind::app);
  EXPECT_EQ(context.config.windows[0].url.value, "index.html");
  after_reset->lock.release();

  // Without a main window to send there, the launch is refused.
  context.config.windows = {other};
  EXPECT_EQ(startup(context).error(), texts::kCleanup);
}

TEST(SaveForUninstall, OnlyArgumentOneCounts) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(save_for_uninstall_launch(V{"app", "--caldermoss-save-for-uninstall"}));
  EXPECT_TRUE(save_for_uninstall_launch(V{"app", "--caldermoss-save-for-uninstall", "tok"}));
  EXPECT_FALSE(save_for_uninstall_launch(V{"app", "x", "--caldermoss-save-for-uninstall"}));
  EXPECT_FALSE(save_for_uninstall_launch(V{"app", "--caldermoss-save-for-uninstall="}));
  EXPECT_FALSE(save_for_uninstall_launch(V{"app"}));
  EXPECT_EQ(kResetPreferencesScript.size(), 96u);
}

}  // namespace
}  // namespace caldermoss::maintenance
