/*
 * Drives a View through user actions and checks two results: the Effect or TerminateReply each
 * action returns, and the JSON that render() produces afterwards. The path runs from choose(),
 * which opens a sheet, through confirm(), which starts the work, to finish(), which reports
 * success or failure. Every test builds its own View, so no state passes between tests, but the
 * order of calls within a test matters. Two parameterized suites repeat one body over the sheet
 * wording and over the colour scheme and contrast.
 */
#include "window/view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::utility::window {
namespace {

// Handed to finish() as a sample result message; the tests expect it back in the rendered JSON
// unchanged.
const std::string kErased =
    "The local database and history were deleted. Setup will open the next time you start "
    "Caldermoss.";
const std::string kQuit = "Quit the open copy of Caldermoss, then try again.";

TEST(UtilityViewTest, IdleWindowListsTheThreeChoices) {
  const auto view = View(false).render();
  EXPECT_EQ(view["window"]["title"], "Caldermoss Utility");
  EXPECT_EQ(view["window"]["scene"], "maintenance");
  EXPECT_EQ(view["window"]["closeEnabled"], true);
  EXPECT_EQ(view["header"]["heading"], "Caldermoss Utility");
  EXPECT_EQ(view["header"]["subtitle"],
            "Your project folders and Git history stay on this computer.");
  EXPECT_EQ(view["working"], false);
  // The const operator[] doesn't insert missing keys, so sheet, failure and success must be
  // present with an explicit null rather than left out.
  EXPECT_TRUE(view["sheet"].is_null());
  EXPECT_TRUE(view["failure"].is_null());
  EXPECT_TRUE(view["success"].is_null());
  EXPECT_EQ(view["footer"], nlohmann::ordered_json::parse(
                                R"({"progress":null,"button":{"label":"Cancel","enabled":true}})"));

  const auto& list = view["list"];
  EXPECT_EQ(list["enabled"], true);
  EXPECT_EQ(list["outlineOpacity"], 0.12);
  const auto rows = nlohmann::ordered_json::parse(R"([
    {"choice":"settings","title":"Reset settings\u2026",
     "description":"Keep your history, chats and unfinished work.",
     "symbol":"slider.horizontal.3","accessibilityLabel":"Reset settings",
     "accessibilityHint":"Keep your history, chats and unfinished work."},
    {"choice":"factory","title":"Factory reset\u2026",
     "description":"Delete all local history and start over. Keep the app.",
     "symbol":"arrow.counterclockwise","accessibilityLabel":"Factory reset",
     "accessibilityHint":"Delete all local history and start over. Keep the app."},
    {"choice":"uninstall","title":"Uninstall Caldermoss\u2026",
     "description":"Clear local data even if the app is already in the Trash.",
     "symbol":"trash","accessibilityLabel":"Uninstall Caldermoss",
     "accessibilityHint":"Clear local data even if the app is already in the Trash."}])");
  EXPECT_EQ(list["rows"], rows);
}

// The constructor argument selects the test profile, which shows only in the heading here; the
// window title stays the same.
TEST(UtilityViewTest, TestProfileChangesTheHeadingButNotTheTitle) {
  const auto view = View(true).render();
  EXPECT_EQ(view["header"]["heading"], "Caldermoss Utility \u00b7 Test profile");
  EXPECT_EQ(view["window"]["title"], "Caldermoss Utility");
}

// One row of the sheet suite: the wording that differs per choice. middle is the paragraph placed
// between the opening and closing text that all three sheets share.
struct SheetCase {
  Choice choice;
  const char* title;
  const char* confirm;
  const char* middle;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// SheetCase. It names a failing case by its title instead of dumping raw bytes.
void PrintTo(const SheetCase& sheet, std::ostream* out) {
  *out << sheet.title;
}

class UtilitySheetTest : public ::testing::TestWithParam<SheetCase> {};

TEST_P(UtilitySheetTest, ShowsTheChoiceQuestionTextAndButtons) {
  View view(false);
  ASSERT_EQ(view.choose(GetParam().choice), Effect::none);
  // auto copies the sheet out of the temporary returned by render(). A reference would dangle once
  // this statement ends.
  const auto sheet = view.render()["sheet"];
  EXPECT_EQ(sheet["title"], GetParam().title);
  EXPECT_EQ(sheet["text"],
            std::string("Caldermoss will pause plans and stop active tasks. Settings, connections, "
                        "saved keys and project secrets will be removed.\n\n") +
                GetParam().middle +
                "\n\nYour project folders and their Git history will stay on this computer. This "
                "can\u2019t be undone.");
  // Cancel is the default button, which is why enter() dismisses the sheet instead of confirming.
  EXPECT_EQ(sheet["cancel"], nlohmann::ordered_json::parse(R"({"label":"Cancel","default":true})"));
  EXPECT_EQ(sheet["confirm"]["label"], GetParam().confirm);
  EXPECT_EQ(sheet["confirm"]["role"], "destructive");
}

INSTANTIATE_TEST_SUITE_P(
    Choices, UtilitySheetTest,
    ::testing::Values(
        SheetCase{Choice::settings, "Reset settings?", "Reset settings",
                  "Your project history, chats and unfinished work will stay in Caldermoss."},
        SheetCase{Choice::factory, "Factory reset?", "Reset and delete history",
                  "Your local database, history, chats, attachments, backups and unfinished task "
                  "work will be permanently deleted."},
        SheetCase{Choice::uninstall, "Uninstall Caldermoss?", "Uninstall Caldermoss",
                  "Caldermoss will move to the Trash if it\u2019s installed. Your local database, "
                  "history, chats, attachments, backups and unfinished task work will be "
                  "permanently deleted."}));

TEST(UtilityViewTest, KeysCloseTheSheetAndNeverConfirmIt) {
  View view(false);
  view.choose(Choice::uninstall);
  EXPECT_EQ(view.enter(), Effect::none);  // Return presses "Cancel"
  EXPECT_FALSE(view.selected());
  EXPECT_FALSE(view.working());

  // Opening a second sheet works because enter() closed the first. Escape then acts in two stages:
  // with a sheet open it only closes the sheet, and with none open it returns quit.
  view.choose(Choice::factory);
  EXPECT_EQ(view.choose(Choice::settings), Effect::absent);  // the sheet covers the list
  EXPECT_EQ(view.footer(), Effect::absent);
  EXPECT_EQ(view.escape(), Effect::none);
  EXPECT_FALSE(view.selected());
  EXPECT_FALSE(view.working());
  // With the sheet closed there is nothing to confirm, so a stray call can't start work.
  EXPECT_EQ(view.confirm(), Effect::absent);

  EXPECT_EQ(view.enter(), Effect::none);  // the window has no default button
  EXPECT_EQ(view.escape(), Effect::quit);
}

TEST(UtilityViewTest, WhileWorkingNothingCanStartOrQuit) {
  View view(false);
  view.choose(Choice::factory);
  // confirm() moves the choice from selected() to running() and closes the sheet. The assertion
  // stops the test early, since everything below needs work in progress.
  ASSERT_EQ(view.confirm(), Effect::start);
  EXPECT_EQ(view.running(), Choice::factory);
  EXPECT_FALSE(view.selected());

  const auto shown = view.render();
  EXPECT_EQ(shown["working"], true);
  EXPECT_EQ(shown["list"]["enabled"], false);
  EXPECT_EQ(shown["window"]["closeEnabled"], false);
  EXPECT_EQ(shown["footer"]["progress"], "Stopping active work and cleaning up\u2026");
  EXPECT_EQ(shown["footer"]["button"]["enabled"], false);

  EXPECT_EQ(view.should_terminate(), TerminateReply::cancel);
  // disabled means the control is still shown but refuses input, unlike absent, which is returned
  // when the control can't be reached at all.
  EXPECT_EQ(view.choose(Choice::settings), Effect::disabled);
  EXPECT_EQ(view.footer(), Effect::disabled);
  EXPECT_EQ(view.escape(), Effect::disabled);
  EXPECT_EQ(view.close(), Effect::disabled);
}

TEST(UtilityViewTest, SuccessReplacesTheListAndOnlyQuittingIsLeft) {
  View view(false);
  view.choose(Choice::factory);
  view.confirm();
  // The first field is the success flag and the second the message to show. finish() ends the
  // working state, so closing and terminating are allowed again.
  view.finish({true, kErased});

  const auto shown = view.render();
  EXPECT_TRUE(shown["list"].is_null());
  EXPECT_TRUE(shown["failure"].is_null());
  EXPECT_EQ(shown["success"]["message"], kErased);
  EXPECT_EQ(shown["success"]["accessibilityHeading"], true);
  EXPECT_EQ(shown["footer"]["button"]["label"], "Done");
  EXPECT_EQ(shown["footer"]["button"]["enabled"], true);
  EXPECT_TRUE(shown["footer"]["progress"].is_null());
  EXPECT_EQ(shown["window"]["closeEnabled"], true);

  // The list is gone after success, so choosing gives absent rather than disabled. The same footer
  // button that read Cancel now reads Done, and it quits.
  EXPECT_EQ(view.choose(Choice::settings), Effect::absent);
  EXPECT_EQ(view.should_terminate(), TerminateReply::terminate_now);
  EXPECT_EQ(view.footer(), Effect::quit);
}

TEST(UtilityViewTest, FailureKeepsTheListAndGoesAwayWhenAnotherActionStarts) {
  View view(false);
  view.choose(Choice::uninstall);
  view.confirm();
  view.finish({false, kQuit});

  auto shown = view.render();
  EXPECT_EQ(shown["list"]["enabled"], true);
  EXPECT_EQ(shown["failure"]["message"], kQuit);
  EXPECT_EQ(shown["failure"]["symbol"], "exclamationmark.triangle");
  EXPECT_EQ(shown["footer"]["button"]["label"], "Cancel");

  // Opening a sheet doesn't clear the old failure; only confirm() does. Someone who cancels the
  // sheet can therefore still read what went wrong.
  ASSERT_EQ(view.choose(Choice::settings), Effect::none);
  EXPECT_EQ(view.render()["failure"]["message"], kQuit);  // still there under the sheet
  ASSERT_EQ(view.confirm(), Effect::start);
  EXPECT_TRUE(view.render()["failure"].is_null());
  EXPECT_EQ(view.running(), Choice::settings);
}

// One appearance and its expected values. red, green and blue belong to the failure message, while
// opacity belongs to the list outline and is not an alpha for that colour.
struct AppearanceCase {
  Scheme scheme;
  Contrast contrast;
  double red, green, blue, opacity;
};

void PrintTo(const AppearanceCase& appearance, std::ostream* out) {
  *out << (appearance.scheme == Scheme::light ? "light" : "dark") << ", "
       << (appearance.contrast == Contrast::standard ? "standard" : "increased") << " contrast";
}

class UtilityAppearanceTest : public ::testing::TestWithParam<AppearanceCase> {};

TEST_P(UtilityAppearanceTest, FailureColourAndListOutlineFollowTheAppearance) {
  View view(false);
  view.set_appearance(GetParam().scheme, GetParam().contrast);
  // A failed run is needed because the failure colour is rendered only with a failure. The list
  // stays visible after one, so a single render covers both checks.
  view.choose(Choice::settings);
  view.confirm();
  view.finish({false, kQuit});
  const auto shown = view.render();
  // Three numbers in braces build a JSON array, compared element by element with exact doubles, so
  // the view must emit these same values without rounding.
  EXPECT_EQ(shown["failure"]["color"],
            nlohmann::ordered_json({GetParam().red, GetParam().green, GetParam().blue}));
  EXPECT_EQ(shown["list"]["outlineOpacity"], GetParam().opacity);
}

INSTANTIATE_TEST_SUITE_P(
    Appearances, UtilityAppearanceTest,
    ::testing::Values(AppearanceCase{Scheme::light, Contrast::standard, 0.69, 0.16, 0.13, 0.12},
                      AppearanceCase{Scheme::dark, Contrast::standard, 1.0, 0.58, 0.54, 0.12},
                      AppearanceCase{Scheme::light, Contrast::increased, 0.69, 0.16, 0.13, 0.6}));

}  // namespace
}  // namespace caldermoss::utility::window
