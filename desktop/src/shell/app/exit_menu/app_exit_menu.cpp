/*
 * Swaps the platform's predefined Quit for a custom item, so that choosing it arrives as a menu
 * event and becomes an exit request. Registration gives the builder two callbacks: one builds the
 * menu from the package name, the other compares event ids with those the custom items were
 * created with. Doubt about which item quits produces an error instead of a menu.
 */
#include "shell/app/exit_menu/app_exit_menu.hpp"

#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "maintenance/requests/requests.hpp"
#include "result/try.hpp"

namespace caldermoss::app_exit_menu {
namespace {

struct QuitCandidate {
  std::size_t submenu;
  std::size_t position;
};

}  // namespace

platform::Error invalid_menu() {
  return platform::Error{"The application Quit menu could not be configured safely."};
}

std::expected<platform::Menu, platform::Error> coordinate(platform::Menu menu,
                                                          std::string_view product_name) {
  using platform::MenuItem;
  // This temporary item exists only to learn the label, since the search below tells predefined
  // items apart by their text.
  CALDERMOSS_TRY(
      quit_label,
      MenuItem::predefined(platform::PredefinedKind::quit, std::nullopt, product_name).text());

  std::vector<MenuItem> submenus;
  for (auto& entry : menu.items()) {
    if (entry.kind() == MenuItem::Kind::submenu)
      submenus.push_back(entry);
  }

  // Every predefined item labelled like Quit is a candidate; more than one means we cannot tell
  // which one quits, and leaving either in place would bypass the coordinated shutdown.
  std::optional<QuitCandidate> quit;
  for (std::size_t s = 0; s < submenus.size(); ++s) {
    CALDERMOSS_TRY(items, submenus[s].items());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const MenuItem& item = (items)[i];
      if (item.kind() != MenuItem::Kind::predefined)
        continue;
      CALDERMOSS_TRY(label, item.text());
      if (label != quit_label)
        continue;
      // A second match fails even in another submenu, for example one at {0, 5} and one at {1, 2}.
      if (quit)
        return std::unexpected(invalid_menu());
      quit = QuitCandidate{s, i};
    }
  }
  if (!quit || quit->submenu >= submenus.size())
    return std::unexpected(invalid_menu());

  auto own_quit =
      MenuItem::custom(std::string(kQuitId), quit_label, true, std::string(kQuitAccelerator));
  // `menu` is returned without putting this entry back, so the edits rely on the copied entry
  // still referring to the menu's own submenu.
  MenuItem& submenu = submenus[quit->submenu];
  CALDERMOSS_TRY(removed, submenu.remove_at(quit->position));
  // The position came from an earlier listing, so what was really removed is checked again by kind
  // and label before anything is inserted.
  if (!removed || (removed)->kind() != MenuItem::Kind::predefined) {
    return std::unexpected(invalid_menu());
  }
  CALDERMOSS_TRY(removed_label, (removed)->text());
  if (removed_label != quit_label)
    return std::unexpected(invalid_menu());

  CALDERMOSS_CHECK(submenu.insert(std::move(own_quit), quit->position));
  auto uninstall = MenuItem::custom(std::string(kUninstallId), std::string(kUninstallLabel), true);
  // Reusing the position sets the order: with Quit removed from 5, our Quit goes in at 5, then
  // Uninstall takes 5 and moves it to 6.
  CALDERMOSS_CHECK(submenu.insert(std::move(uninstall), quit->position));
  return menu;
}

std::expected<platform::Menu, platform::Error> coordinated_menu(const platform::App& app) {
  const std::string& product = app.package_info().name;
  return coordinate(platform::Menu::default_for_platform(product), product);
}

void on_menu_event(platform::App& app, std::string_view id) {
  if (id == kQuitId) {
    app.request_exit(0);
  }
  // The Uninstall item asks on the main window and returns at once.
  if (id == kUninstallId)
    maintenance::menu_uninstall(app);
  // Other ids belong to their own listeners.
}

platform::Builder register_menu(platform::Builder builder) {
  builder.menu([](platform::App& app) { return coordinated_menu(app); });
  builder.on_menu_event(
      [](platform::App& app, const platform::MenuEvent& event) { on_menu_event(app, event.id); });
  return builder;
}

}  // namespace caldermoss::app_exit_menu
