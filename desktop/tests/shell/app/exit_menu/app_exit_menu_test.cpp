/*
 * Exercises the application menu at two points: the rewriting of Quit by coordinate, and the
 * handling of a chosen item by on_menu_event. The coordinate tests build menus in memory and look
 * at either the returned menu or the error text. The event test builds an application with a
 * managed runtime and dialogs object, sends it menu ids and reads back the dialogs shown. The
 * expected Quit label is taken from a predefined item, so it follows the platform's wording.
 */
#include "shell/app/exit_menu/app_exit_menu.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_exit_menu {
namespace {

using platform::Menu;
using platform::MenuItem;
using platform::PredefinedKind;

constexpr std::string_view kProduct = "Caldermoss";

// An item without text gives a visible placeholder, so a failed comparison prints something
// readable.
std::string label(const MenuItem& item) {
  return item.text().value_or("<no label>");
}

TEST(AppExitMenu, ReplacesQuitAndPutsUninstallDirectlyAboveIt) {
  const std::string quit_label =
      *MenuItem::predefined(PredefinedKind::quit, std::nullopt, kProduct).text();
  auto menu = coordinate(Menu::default_for_platform(kProduct), kProduct);
  ASSERT_TRUE(menu.has_value()) << menu.error().message;

  std::vector<MenuItem> quits;
  std::size_t predefined_quits = 0;
  for (auto& top : menu->items()) {
    // items() is dereferenced just below, so entries that are not submenus are passed over first.
    if (top.kind() != MenuItem::Kind::submenu)
      continue;
    auto items = *top.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind() == MenuItem::Kind::predefined && label(items[i]) == quit_label) {
        ++predefined_quits;
      }
      if (items[i].id() == kQuitId) {
        // i is unsigned, so a Quit at index 0 must end the test here, before i - 1 wraps around.
        ASSERT_GE(i, 1u);
        EXPECT_EQ(items[i - 1].id(), kUninstallId);
        EXPECT_EQ(label(items[i - 1]), "Uninstall Caldermoss\u2026");
        EXPECT_FALSE(items[i - 1].accelerator().has_value());
        EXPECT_TRUE(items[i - 1].enabled());
        quits.push_back(items[i]);
      }
    }
  }
  EXPECT_EQ(predefined_quits, 0u) << "a predefined Quit would bypass the coordinated shutdown";
  // Has to hold before quits[0] is read; it also catches a Quit that was replaced twice.
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(label(quits[0]), quit_label);
  EXPECT_EQ(quits[0].accelerator(), std::optional<std::string>("CmdOrCtrl+Q"));
  EXPECT_TRUE(quits[0].enabled());
  // The default application submenu ends with Quit, so Uninstall and Quit end it now.
  auto app_submenu = *menu->items().front().items();
  // Guards the size() - 2 index below, which would wrap around for a shorter submenu.
  ASSERT_GE(app_submenu.size(), 2u);
  EXPECT_EQ(app_submenu.back().id(), kQuitId);
  EXPECT_EQ(app_submenu[app_submenu.size() - 2].id(), kUninstallId);
}

TEST(AppExitMenu, RefusesAMenuWithTwoQuitItemsOrNone) {
  const std::string expected = "The application Quit menu could not be configured safely.";
  EXPECT_EQ(invalid_menu().message, expected);

  Menu twice = Menu::default_for_platform(kProduct);
  // The default menu brings one Quit of its own, so this appended item makes two.
  twice.append(MenuItem::submenu(
      "Extra", {MenuItem::predefined(PredefinedKind::quit, std::nullopt, kProduct)}));
  auto refused = coordinate(twice, kProduct);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, expected);

  // A second predefined item that only shares the Quit label counts too.
  const std::string quit_label =
      *MenuItem::predefined(PredefinedKind::quit, std::nullopt, kProduct).text();
  Menu lookalike = Menu::default_for_platform(kProduct);
  lookalike.append(MenuItem::submenu(
      "File", {MenuItem::predefined(PredefinedKind::close_window, quit_label, kProduct)}));
  EXPECT_EQ(coordinate(lookalike, kProduct).error().message, expected);

  Menu none;
  // A custom item does not count as Quit even when its text reads like one, so this menu has none.
  none.append(MenuItem::submenu("File", {MenuItem::custom("x", "Quit Caldermoss")}));
  EXPECT_EQ(coordinate(none, kProduct).error().message, expected);
}

}  // namespace
}  // namespace caldermoss::app_exit_menu

namespace caldermoss::app_exit_menu {
namespace {

// Uninstall from the menu asks on the main window; closing the question leaves everything as
// it was.
TEST(AppExitMenuEvents, UninstallAsksForConfirmationOnTheMainWindow) {
  auto context = generated_context::create_context();
  ASSERT_TRUE(context.has_value());
  auto runtime = std::make_shared<async_runtime::Runtime>();
  auto dialogs = std::make_shared<platform::Dialogs>();
  platform::Builder builder;
  builder.manage(runtime);
  builder.manage(dialogs);
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  // An unrelated id goes first: a dialog opened for it would break the count of one below.
  on_menu_event(*app, "forvale.other");
  on_menu_event(*app, kUninstallId);
  // The question need not be up when on_menu_event returns, so it is polled for, and the list is
  // copied after the runtime has been shut down.
  ASSERT_TRUE(test_support::eventually([&] { return !dialogs->shown().empty(); }));
  runtime->shutdown();
  const auto shown = dialogs->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Uninstall Caldermoss?");
  EXPECT_EQ(shown[0].window, std::optional<std::string>("main"));
}

}  // namespace
}  // namespace caldermoss::app_exit_menu
