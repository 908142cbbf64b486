#pragma once

// The application menu model. Items are shared handles: a submenu taken from a listing is the
// same submenu that stays in the menu, so changes through it are changes of the menu.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"

namespace caldermoss::platform {

namespace detail {
struct MenuNode;
}

enum class PredefinedKind {
  separator,
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,
  fullscreen,
};

class MenuItem {
 public:
  enum class Kind { predefined, custom, submenu };

  // A predefined item; without a label of its own it gets the framework's label for its kind
  // ("Quit <product name>" for quit, for example).
  static MenuItem predefined(PredefinedKind kind, std::optional<std::string> label,
                             std::string_view product_name);
  static MenuItem custom(std::string id, std::string label, bool enabled = true,
                         std::optional<std::string> accelerator = std::nullopt);
  static MenuItem submenu(std::string label, std::vector<MenuItem> items = {}, bool enabled = true);

  Kind kind() const;
  std::string id() const;  // custom items; empty for the others
  std::expected<std::string, Error> text() const;
  std::optional<std::string> accelerator() const;
  bool enabled() const;
  std::optional<PredefinedKind> predefined_kind() const;

  // Submenu operations; each fails on an item that is not a submenu.
  std::expected<std::vector<MenuItem>, Error> items() const;
  std::expected<void, Error> append(MenuItem item);
  // Inserts at `position` (0 .. size); a position past the end fails.
  std::expected<void, Error> insert(MenuItem item, std::size_t position);
  // Removes and returns the item at `position`, or nothing when there is none.
  std::expected<std::optional<MenuItem>, Error> remove_at(std::size_t position);

  // The same underlying item.
  bool same_as(const MenuItem& other) const { return node_ == other.node_; }

 private:
  explicit MenuItem(std::shared_ptr<detail::MenuNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::MenuNode> node_;
  friend class Menu;
};

class Menu {
 public:
  Menu();
  // The framework's default application menu: an application submenu named after the product
  // (about, services, hide, hide others, show all, quit), then File, Edit, View, Window, Help.
  static Menu default_for_platform(std::string_view product_name);

  std::vector<MenuItem> items() const;
  void append(MenuItem item);
  std::expected<void, Error> insert(MenuItem item, std::size_t position);
  std::expected<std::optional<MenuItem>, Error> remove_at(std::size_t position);

  // Depth-first search for a custom item by id.
  std::optional<MenuItem> find(std::string_view id) const;

 private:
  std::shared_ptr<detail::MenuNode> root_;
};

struct MenuEvent {
  std::string id;
};

}  // namespace caldermoss::platform
