/*
 * Feeds scripted dialog answers to the confirmation functions and checks both what they return and
 * which dialogs were put up. An answer goes in through script() on a Dialogs object, confirm(),
 * in_app() or recovery_choice() uses it up, and shown() gives back the recorded requests for
 * comparison. Where a test scripts several answers, their order matters, because each dialog takes
 * the next one. The last test passes no Dialogs object and takes its answers from a file named in
 * the environment instead.
 */
#include "maintenance/confirmation/confirmation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

using platform::DialogAnswer;
using platform::DialogRequest;

// Starts with a space because it is glued directly to the middle sentence of an action, which ends
// in a full stop. The typographic apostrophe is part of the expected text, so a plain one in the
// message fails the comparison.
const std::string kEnd =
    " Your project folders and their Git history stay on this computer.\n\nSettings, "
    "connections, saved keys and project secrets will be removed. This can\u2019t be undone.";
// Ends with a space for the same gluing: start, middle and end form one paragraph, with the blank
// line inside the end part as its only break.
const std::string kStart = "Caldermoss will pause plans and stop active tasks. ";

TEST(Confirmation, EachActionHasItsOwnTitleButtonAndMiddleSentence) {
  struct Case {
    Action action;
    const char* title;
    const char* button;
    const char* middle;
  };
  const Case cases[] = {
      {Action::reset, "Reset Caldermoss?", "Reset",
       "Your project history and unfinished task work stay in Caldermoss."},
      {Action::reset_and_erase, "Reset Caldermoss and delete history?", "Reset and delete history",
       "The local database, history, chats, attachments and unfinished task work will be "
       "permanently deleted."},
      {Action::uninstall, "Uninstall Caldermoss?", "Uninstall",
       "The app, local database, history, chats, attachments and unfinished task work will be "
       "permanently removed."},
  };
  // A new Dialogs object for each case keeps answers and records from leaking into the next one,
  // so exactly one shown dialog is expected each time.
  for (const auto& c : cases) {
    platform::Dialogs dialogs;
    dialogs.script(DialogAnswer::clicked(c.button));
    EXPECT_TRUE(confirmation::confirm(c.action, dialogs)) << c.title;
    const auto shown = dialogs.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogRequest::Kind::message);
    EXPECT_EQ(shown[0].level, DialogRequest::Level::info);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].text, kStart + c.middle + kEnd);
    // Order counts in this comparison: Cancel comes first and the approving button second.
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Cancel", c.button}));
    EXPECT_FALSE(shown[0].window.has_value()) << "a dialog of the application, not a sheet";
  }
}

// Approval depends on an exact match with the label of the action's own button. "Uninstall " has
// ten characters against nine and is refused, and so is the label with an ellipsis, which belongs
// to the first recovery dialog.
TEST(Confirmation, OnlyTheActionsOwnButtonApproves) {
  const std::vector<DialogAnswer> refusals = {
      DialogAnswer::cancel(),               // closed
      DialogAnswer::clicked("Cancel"),      // the default button
      DialogAnswer::clicked("Uninstall "),  // one character more
      DialogAnswer::clicked("uninstall"),   // another case
      DialogAnswer::clicked("Uninstall\u2026"),
      DialogAnswer::clicked("Reset"),  // another action's button
      DialogAnswer::yes(),             // a yes without a button
  };
  // Each refusal gets its own Dialogs object, so an answer left unused by one round could not
  // approve the next.
  for (const auto& answer : refusals) {
    platform::Dialogs dialogs;
    dialogs.script(answer);
    EXPECT_FALSE(confirmation::confirm(Action::uninstall, dialogs))
        << answer.button.value_or("<no button>");
  }
}

TEST(Confirmation, InTheApplicationItIsASheetOfTheAskingWindow) {
  auto context = generated_context::create_context();
  ASSERT_TRUE(context.has_value());
  auto app = platform::Builder().build(std::move(*context));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  auto window = app->get_webview_window("main");
  ASSERT_TRUE(window.has_value());

  platform::Dialogs dialogs;
  // Both answers are queued before the first call. The first call takes the matching label and
  // approves; the second takes "Reset", the button of a different action, and must refuse although
  // the same question was approved a moment before.
  dialogs.script(DialogAnswer::clicked("Reset and delete history"));
  dialogs.script(DialogAnswer::clicked("Reset"));
  EXPECT_TRUE(confirmation::in_app(*window, Action::reset_and_erase, dialogs));
  EXPECT_FALSE(confirmation::in_app(*window, Action::reset_and_erase, dialogs));
  const auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  // The window is recorded by its label, which ties the sheet to the window handed in. confirm()
  // without a window leaves this field empty.
  EXPECT_EQ(shown[0].window, std::optional<std::string>("main"));
  EXPECT_EQ(shown[0].title, confirmation::of(Action::reset_and_erase).title);
  EXPECT_EQ(shown[0].text, confirmation::of(Action::reset_and_erase).message);
}

// The result alone can't tell where a cancelled choice ended, so the number of dialogs is checked
// as well. A cancel in the second dialog gives no action after 2 dialogs, while an unknown label
// in the first gives no action after 1.
TEST(RecoveryChoice, TwoStepsLeadToAnActionAndAnythingElseCancels) {
  using Answers = std::vector<DialogAnswer>;
  // A short name for the factory function, which keeps the table below readable.
  const auto click = DialogAnswer::clicked;
  struct Case {
    const char* what;
    Answers answers;
    std::optional<Action> chosen;
    // How many dialogs must have been shown. For "three dots" it is 1 although two answers are
    // scripted: "Reset..." is not the label with the single ellipsis character, so the second
    // question is never asked.
    std::size_t dialogs;
  };
  const Case cases[] = {
      {"uninstall", {click("Uninstall\u2026")}, Action::uninstall, 1},
      {"keep history", {click("Reset\u2026"), click("Keep history")}, Action::reset, 2},
      {"delete history",
       {click("Reset\u2026"), click("Delete history")},
       Action::reset_and_erase,
       2},
      {"second dialog closed", {click("Reset\u2026"), DialogAnswer::cancel()}, std::nullopt, 2},
      {"second dialog cancelled", {click("Reset\u2026"), click("Cancel")}, std::nullopt, 2},
      {"closed", {DialogAnswer::cancel()}, std::nullopt, 1},
      {"cancelled", {click("Cancel")}, std::nullopt, 1},
      {"three dots", {click("Reset..."), click("Keep history")}, std::nullopt, 1},
      {"the bare label", {click("Uninstall")}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    platform::Dialogs dialogs;
    for (const auto& answer : c.answers)
      dialogs.script(answer);
    EXPECT_EQ(confirmation::recovery_choice(dialogs), c.chosen) << c.what;
    EXPECT_EQ(dialogs.shown().size(), c.dialogs) << c.what;
  }

  platform::Dialogs dialogs;
  // Only the first step is answered here. That is enough to bring up the second dialog, whose
  // wording is checked below; the returned choice is of no interest.
  dialogs.script(click("Reset\u2026"));
  (void)confirmation::recovery_choice(dialogs);
  const auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Caldermoss recovery");
  EXPECT_EQ(shown[0].text,
            "Reset settings or uninstall the app. Your project folders stay on this computer.");
  EXPECT_EQ(shown[0].buttons,
            (std::vector<std::string>{"Cancel", "Reset\u2026", "Uninstall\u2026"}));
  EXPECT_EQ(shown[1].title, "Reset Caldermoss");
  EXPECT_EQ(shown[1].text,
            "Keep the local database and your history, or start with an empty library.");
  EXPECT_EQ(shown[1].buttons,
            (std::vector<std::string>{"Cancel", "Keep history", "Delete history"}));
  // These dialogs are asked without a window, so neither may be tied to one.
  for (const auto& request : shown) {
    EXPECT_EQ(request.level, DialogRequest::Level::info);
    EXPECT_FALSE(request.window.has_value());
  }
}

// The launch has no application yet: its questions are answered from the test answers file,
// each entry once, in the order asked. The process reads that file once, so the questions are
// asked in a process of their own.
TEST(LaunchDialogs, AnswerTheRecoveryAndItsConfirmationFromTheAnswersFile) {
  // The child runs this body again and exits without removing its answers file.
  const test_support::TemporaryRoot temporary;
  test_support::TempDir temp;
  const auto answers = temp.path() / "answers.json";
  // The raw string leaves the backslash escape for the JSON parser, which turns it into the
  // ellipsis character of the button label. The first two entries answer the recovery dialogs, the
  // third the confirmation, and null the one after that.
  test_support::write_file(
      answers, R"(["Reset\u2026", "Delete history", "Reset and delete history", null])");
  ::setenv("CALDERMOSS_TEST_DIALOG_ANSWERS", answers.c_str(), 1);
  // In this style the child starts the test program afresh and runs this test up to the death
  // statement, so it sets the variable and writes its own file before the first dialog is asked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each check owns one bit of the exit code, so a failure names its checks: 12 means that both
  // the null entry and the exhausted file approved. The last bit counts dialogs: two for the
  // recovery, one confirmation, one closed by null and one past the end make five.
  EXPECT_EXIT(
      {
        const auto chosen = confirmation::recovery_choice();
        int failed = 0;
        if (chosen != Action::reset_and_erase)
          failed |= 1;
        else if (!confirmation::confirm(*chosen))
          failed |= 2;
        if (confirmation::confirm(Action::reset_and_erase))
          failed |= 4;  // null closes the dialog
        if (confirmation::confirm(Action::reset_and_erase))
          failed |= 8;  // past the end every dialog is closed
        if (platform::launch_dialogs().shown().size() != 5)
          failed |= 16;
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("CALDERMOSS_TEST_DIALOG_ANSWERS");
}

}  // namespace
}  // namespace caldermoss::maintenance
