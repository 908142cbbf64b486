/*
 * Checks what a running application does when a second launch hands over its arguments and they
 * carry an uninstall request. Each test prepares the data directory, passes arguments to
 * installer_shutdown::forward and then looks at two results: the returned flag, which says the
 * launch was taken, and the pending_ slot, where an accepted request is stored. Tests that also
 * need to know whether the application quits go through the fixture's own forward, which runs the
 * event loop and reports its exit status.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "maintenance/installer_shutdown/app/app.hpp"
#include "maintenance/pending.hpp"
#include "secret_vault/filesystem.hpp"
#include "test_support/test_support.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using updates::update_manager::AppUpdateManager;

constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";
constexpr int kOtherExit = 7;

class ForwardTest : public RunningAppTest {
 protected:
  void request_file(std::string_view content, std::string_view token = kToken) {
    const auto path = data_dir_ / (".uninstall-" + std::string(token));
    ASSERT_TRUE(
        secret_vault::filesystem::write_private_new(path, std::as_bytes(std::span(content))));
  }

  struct Outcome {
    bool handled;
    int status;  // 0: the request asked the application to quit
  };
  // Hands `args` over on the main thread, then asks for another exit: the status tells which
  // exit came first.
  Outcome forward(std::vector<std::string> args) {
    bool handled = false;
    // The callback writes to a local through a reference, so platform::run has to execute it
    // before this function returns.
    app_->run_on_main_thread([this, args, &handled] {
      handled = installer_shutdown::forward(*app_, args);
      // Ends the loop when the request was refused and asked for no exit, so the status is then 7.
      app_->request_exit(kOtherExit);
    });
    const int status = platform::run(*app_, [](platform::App&, platform::RunEvent&) {});
    return {handled, status};
  }
};

TEST_F(ForwardTest, AValidRequestIsRecordedAndQuitsTheApplication) {
  request_file("save");
  const auto outcome = forward({"app", "--caldermoss-save-for-uninstall", std::string(kToken)});
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(outcome.status, 0);
  auto completion = pending_->take();
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(completion->kind, Completion::Kind::save_for_uninstall_reply);
  EXPECT_EQ(completion->request, data_dir_ / (".uninstall-" + std::string(kToken)));
}

TEST_F(ForwardTest, OtherLaunchesAreLeftToTheOrdinaryHandOver) {
  // The last row begins with the whole flag and goes on, so a prefix comparison would wrongly
  // accept it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"app"}, {"app", "--other"}, {"app", "--caldermoss-save-for-uninstall-now"}}) {
    EXPECT_FALSE(installer_shutdown::forward(*app_, args)) << args.size();
  }
  EXPECT_FALSE(pending_->has_value());
}

TEST_F(ForwardTest, ABadRequestIsTakenSilentlyWithoutQuitting) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string_view content;
  };
  const std::string flag = "--caldermoss-save-for-uninstall";
  // Each row breaks one condition. The token in the last row is well formed, but no file carries
  // its name: files exist only for kToken and for its last 31 digits.
  const Case cases[] = {
      {"no token", {"app", flag}, "save"},
      {"a short token", {"app", flag, std::string(kToken.substr(1))}, "save"},
      {"a token with a letter past f", {"app", flag, "00112233445566778899aabbccddeefg"}, "save"},
      {"save and a line feed", {"app", flag, std::string(kToken)}, "save\n"},
      {"no request file", {"app", flag, "ffffffffffffffffffffffffffffffff"}, "save"},
  };
  request_file("save", kToken.substr(1));  // named like the short token, still refused
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // request_file creates a new file, so the one from the round before has to go first; in the
    // first round there is nothing to remove.
    fs::remove(data_dir_ / (".uninstall-" + std::string(kToken)));
    request_file(c.content);
    // True although the request is refused: the flag alone claims the launch.
    EXPECT_TRUE(installer_shutdown::forward(*app_, c.args));
    EXPECT_FALSE(pending_->has_value());
  }
}

TEST_F(ForwardTest, NoRequestIsTakenWhileAnUpdateInstallsOrAnotherHandOffWaits) {
  request_file("save");
  const std::vector<std::string> args{"app", "--caldermoss-save-for-uninstall",
                                      std::string(kToken)};
  {
    updates::update_manager::Work installing;
    installing.operation_id = std::string(64, 'f');
    installing.installing = true;
    (*updates_->lock())->work = installing;
  }
  EXPECT_TRUE(installer_shutdown::forward(*app_, args));
  EXPECT_FALSE(pending_->has_value());
  (*updates_->lock())->work.reset();

  // The update is cleared by now, so the occupied slot is the only thing left that can refuse the
  // same arguments. The checks below show that its occupant was not replaced.
  ASSERT_TRUE(pending_->store(Completion(Completion::Kind::qualification_ack)));
  const auto outcome = forward(args);
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(outcome.status, kOtherExit);
  EXPECT_EQ(pending_->take()->kind, Completion::Kind::qualification_ack);
}

}  // namespace
}  // namespace caldermoss::maintenance
