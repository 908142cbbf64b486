/*
 * Runs the start-up hook configure against a platform app built in a temporary directory and
 * checks what it does to the window and to the setup-after-maintenance marker. The fixture hands
 * the hook an exit function that only records the status, and it shares the reveal object with the
 * app, so a test can tell how far the hook got. The cases fix an order: the uninstall flag is
 * handled first, then the main window, then the marker.
 */
#include "native_app_setup/native_app_setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "generated_context/context.hpp"
#include "main_window_startup/main_window_startup.hpp"
#include "maintenance/texts.hpp"

namespace caldermoss::native_app_setup {
namespace {

namespace fs = std::filesystem;

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "setup-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real directory name only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    // The marker is looked for in the directory named by the app identifier, so the tests create
    // theirs here.
    data_ = root_ / context->config.identifier;
    fs::create_directories(data_);
    platform::Builder builder;
    // The app and the fixture hold the same object, which lets a test read revealed after the hook
    // has run.
    builder.manage(reveal_);
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
  }
  void TearDown() override { fs::remove_all(root_); }

  Options options(std::vector<std::string> args = {"app"}) {
    // The lambda captures this, so the options must not outlive the fixture.
    return Options{std::move(args), [this](int status) { exits_.push_back(status); }};
  }

  fs::path root_;
  fs::path data_;
  std::shared_ptr<main_window_startup::MainWindowReveal> reveal_ =
      std::make_shared<main_window_startup::MainWindowReveal>();
  std::optional<platform::App> app_;
  std::vector<int> exits_;
};

TEST_F(Setup, SaveForUninstallLaunchEndsWithStatusOneBeforeAnything) {
  auto result = configure(*app_, options({"app", "--caldermoss-save-for-uninstall", "ab12"}));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_FALSE(reveal_->revealed) << "nothing of the hook ran";

  // As a later argument the flag means nothing to the hook.
  exits_.clear();
  // Here the flag is at index 2, behind "x". It counts only as the first argument after the
  // program name.
  EXPECT_TRUE(configure(*app_, options({"app", "x", "--caldermoss-save-for-uninstall"})));
  EXPECT_TRUE(exits_.empty());
  EXPECT_TRUE(reveal_->revealed);
}

TEST_F(Setup, RemovesTheSetupMarkerAndChangesNothingWithoutOne) {
  EXPECT_TRUE(configure(*app_, options()).has_value());
  // An empty directory shows that the hook also creates nothing of its own when no marker exists.
  EXPECT_TRUE(fs::is_empty(data_));

  std::ofstream(data_ / "setup-after-maintenance") << "1";
  EXPECT_TRUE(configure(*app_, options()).has_value());
  EXPECT_FALSE(fs::exists(data_ / "setup-after-maintenance"));
}

TEST_F(Setup, AMarkerThatIsALinkStopsStartUpAndStays) {
  std::ofstream(root_ / "target") << "1";
  fs::create_symlink(root_ / "target", data_ / "setup-after-maintenance");
  auto result = configure(*app_, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), maintenance::texts::kUnexpectedEntry);
  // is_symlink looks at the link itself, so this proves the link was kept. The next check proves
  // its target was kept too.
  EXPECT_TRUE(fs::is_symlink(data_ / "setup-after-maintenance"));
  EXPECT_TRUE(fs::exists(root_ / "target"));
}

TEST_F(Setup, AMainWindowFailureStopsStartUpBeforeTheMarkerIsTouched) {
  std::ofstream(data_ / "setup-after-maintenance") << "1";
  // The failure text "gone" is expected again at the end of the error that configure returns.
  app_->get_webview_window("main")->fail(platform::WindowOp::is_maximized, "gone");
  auto result = configure(*app_, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Caldermoss could not read the main window state: gone");
  EXPECT_TRUE(fs::exists(data_ / "setup-after-maintenance"));
}

}  // namespace
}  // namespace caldermoss::native_app_setup
