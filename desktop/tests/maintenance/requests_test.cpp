/*
 * Sends maintenance requests and the menu's uninstall through an in-process app whose dialog
 * answers are scripted. The fixture fills the shared pending slot before each test, so an approved
 * request passes its confirmation and then ends in the start's refusal. What was asked, and in
 * which window, is read back from the dialogs' own record. A direct request returns its outcome at
 * once, while the menu's uninstall works in a task on the runtime, so its tests wait for the
 * record to grow.
 */
#include "maintenance/requests/requests.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "maintenance/confirmation/confirmation.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/handoff/app/app.hpp"
#include "maintenance/pending.hpp"
#include "test_support/test_support.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::maintenance {
namespace {

using platform::DialogAnswer;
using updates::update_manager::AppUpdateManager;

// The refusal an approved reset gets while the slot is taken.
const std::string kSaving(texts::kSaving);

// Every approval here meets a slot that is already taken, so no maintenance child is ever
// started from a test program.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    // The fixture keeps its own reference to each managed object, so a test can script and inspect
    // the same ones the app uses.
    builder.manage(pending_);
    builder.manage(updates_);
    builder.manage(runtime_);
    builder.manage(dialogs_);
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app_.emplace(std::move(*app));
    // The kind doubles as a sentinel: a later take() shows whether a refused request replaced what
    // was stored.
    ASSERT_TRUE(pending_->store(Completion(Completion::Kind::qualification_ack)));
  }
  // Ends running tasks while the app and dialogs they use still exist. One test has already shut
  // the runtime down itself, so a second call must be accepted.
  void TearDown() override { runtime_->shutdown(); }

  // Dereferences the lookup unchecked, so call it only while the app is built and its main window
  // exists.
  platform::Window main() { return *app_->get_webview_window("main"); }

  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::shared_ptr<AppUpdateManager> updates_ = AppUpdateManager::create({"1.0.0"});
  std::shared_ptr<async_runtime::Runtime> runtime_ = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<platform::Dialogs> dialogs_ = std::make_shared<platform::Dialogs>();
  // Empty until SetUp, where a failed build can be asserted. Declared last, so it is destroyed
  // before the fixture's references above.
  std::optional<platform::App> app_;
};

TEST_F(Requests, OnlyTheMainWindowMayAskAndItIsNeverShownADialogOtherwise) {
  platform::WindowConfig config;
  config.label = "other";
  auto other = app_->create_webview_window(config);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  // An approval is scripted so that a request which wrongly got as far as asking would leave a
  // dialog on record.
  dialogs_->script(DialogAnswer::clicked("Uninstall"));
  EXPECT_EQ(request_app_maintenance(*other, *app_, Action::uninstall, *dialogs_).error(),
            std::string(texts::kUnexpectedEntry));
  EXPECT_TRUE(dialogs_->shown().empty());
}

TEST_F(Requests, ADeclinedRequestIsFalseAndAnApprovedOneMeetsTheStartsRefusal) {
  dialogs_->script(DialogAnswer::clicked("Cancel"));
  // Declining is a successful result holding false, not an error, so it stays distinct from the
  // refusal below.
  EXPECT_EQ(request_app_maintenance(main(), *app_, Action::reset, *dialogs_), false);

  dialogs_->script(DialogAnswer::clicked("Reset"));
  EXPECT_EQ(request_app_maintenance(main(), *app_, Action::reset, *dialogs_).error(), kSaving);

  const auto shown = dialogs_->shown();
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& request : shown) {
    EXPECT_EQ(request.window, std::optional<std::string>("main"));
    EXPECT_EQ(request.title, confirmation::of(Action::reset).title);
  }
  EXPECT_EQ(pending_->take()->kind, Completion::Kind::qualification_ack) << "left as it was";
}

TEST_F(Requests, TheMenusUninstallShowsARefusalInASheetOfTheMainWindow) {
  // What the start answers an uninstall here (the slot is taken, whatever this tree holds).
  const auto refusal = start(*app_, Action::uninstall);
  ASSERT_FALSE(refusal.has_value());

  dialogs_->script(DialogAnswer::clicked("Uninstall"));
  menu_uninstall(*app_);
  ASSERT_TRUE(test_support::eventually([&] { return dialogs_->shown().size() == 2; }));
  // Entry 0 is the confirmation and entry 1 the refusal, hence the wait for two.
  const auto sheet = dialogs_->shown()[1];
  EXPECT_EQ(sheet.title, "Caldermoss");
  EXPECT_EQ(sheet.text, refusal.error());
  EXPECT_EQ(sheet.buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(sheet.level, platform::DialogRequest::Level::info);
  EXPECT_EQ(sheet.window, std::optional<std::string>("main"));
}

TEST_F(Requests, TheMenusUninstallShowsNothingMoreWhenDeclinedOrWithoutAMainWindow) {
  menu_uninstall(*app_);  // the dialog is closed
  ASSERT_TRUE(test_support::eventually([&] { return dialogs_->shown().size() == 1; }));
  // A count taken right after the first dialog could miss a late sheet; once the task is over, the
  // count is final.
  runtime_->shutdown();  // the task has ended
  EXPECT_EQ(dialogs_->shown().size(), 1u);

  ASSERT_TRUE(main().destroy().has_value());
  menu_uninstall(*app_);
  EXPECT_EQ(dialogs_->shown().size(), 1u);
}

}  // namespace
}  // namespace caldermoss::maintenance
