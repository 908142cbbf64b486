/*
 * Builds and edits a menu as a tree of shared nodes. `Menu` and `MenuItem` are thin handles:
 * copying one shares its node, and edits on either go to the same child list. The helpers
 * `insert_into`, `remove_from` and `children_of` lock one node at a time, so no code here holds
 * two node locks at once. A node's kind, id and predefined kind are set before a handle to it is
 * given out and are then read without the lock.
 */
#include "framework/menu.hpp"

#include <fmt/format.h>

#include <mutex>

namespace caldermoss::platform {

namespace detail {
// One struct serves the three kinds of item, and the fields that do not apply keep their defaults.
// Parents hold children by shared pointer, so a removed item lives on as long as a handle to it
// exists.
struct MenuNode {
  mutable std::mutex mutex;
  MenuItem::Kind kind = MenuItem::Kind::custom;
  std::string id;
  std::string label;
  std::optional<std::string> accelerator;
  bool enabled = true;
  std::optional<PredefinedKind> predefined;
  std::vector<std::shared_ptr<MenuNode>> children;
};
}  // namespace detail

namespace {

// Only about, hide and quit use the product name: quit with "Demo" gives "Quit Demo". The switch
// has no default case, so a compiler that checks enum switches can point out a kind that was added
// without a label.
std::string default_label(PredefinedKind kind, std::string_view product) {
  switch (kind) {
    case PredefinedKind::separator:
      return "";
    case PredefinedKind::about:
      return fmt::format("About {}", product);
    case PredefinedKind::services:
      return "Services";
    case PredefinedKind::hide:
      return fmt::format("Hide {}", product);
    case PredefinedKind::hide_others:
      return "Hide Others";
    case PredefinedKind::show_all:
      return "Show All";
    case PredefinedKind::quit:
      return fmt::format("Quit {}", product);
    case PredefinedKind::close_window:
      return "Close Window";
    case PredefinedKind::undo:
      return "Undo";
    case PredefinedKind::redo:
      return "Redo";
    case PredefinedKind::cut:
      return "Cut";
    case PredefinedKind::copy:
      return "Copy";
    case PredefinedKind::paste:
      return "Paste";
    case PredefinedKind::select_all:
      return "Select All";
    case PredefinedKind::minimize:
      return "Minimize";
    case PredefinedKind::maximize:
      return "Maximize";
    case PredefinedKind::fullscreen:
      return "Toggle Full Screen";
  }
  return "";
}

Error not_submenu() {
  return Error{"the menu item is not a submenu"};
}

std::expected<void, Error> insert_into(detail::MenuNode& node,
                                       std::shared_ptr<detail::MenuNode> child,
                                       std::size_t position) {
  // A node that held itself would send `find_in` into endless recursion and would keep itself
  // alive through its own shared pointer.
  if (child.get() == &node)
    return std::unexpected(Error{"a menu cannot contain itself"});
  std::lock_guard lock(node.mutex);
  // A position equal to the size is allowed and appends: with 3 children, 0 to 3 are accepted and
  // 4 fails.
  if (position > node.children.size()) {
    return std::unexpected(Error{fmt::format("menu position {} is out of range", position)});
  }
  node.children.insert(node.children.begin() + static_cast<long>(position), std::move(child));
  return {};
}

// The bound is tighter than for inserting: with 3 children, 2 is the last valid position and 3
// gives nothing.
std::optional<std::shared_ptr<detail::MenuNode>> remove_from(detail::MenuNode& node,
                                                             std::size_t position) {
  std::lock_guard lock(node.mutex);
  if (position >= node.children.size())
    return std::nullopt;
  // The pointer is copied before the erase, which drops the parent's own reference to the child.
  auto child = node.children[position];
  node.children.erase(node.children.begin() + static_cast<long>(position));
  return child;
}

// Returns a copy of the list made under the lock, so callers can walk it without holding the lock.
// Children added or removed later do not show in it.
std::vector<std::shared_ptr<detail::MenuNode>> children_of(const detail::MenuNode& node) {
  std::lock_guard lock(node.mutex);
  return node.children;
}

// Searches each submenu fully before moving on to its next sibling, so with duplicate ids the
// first one in reading order is returned. Submenus and predefined items are never a match
// themselves. No lock is held during the recursion, since it walks copies of the lists.
std::shared_ptr<detail::MenuNode> find_in(const detail::MenuNode& node, std::string_view id) {
  for (const auto& c : children_of(node)) {
    if (c->kind == MenuItem::Kind::custom && c->id == id)
      return c;
    if (c->kind == MenuItem::Kind::submenu) {
      if (auto hit = find_in(*c, id))
        return hit;
    }
  }
  return nullptr;
}

}  // namespace

MenuItem MenuItem::predefined(PredefinedKind kind, std::optional<std::string> label,
                              std::string_view product_name) {
  auto node = std::make_shared<detail::MenuNode>();
  node->kind = Kind::predefined;
  node->predefined = kind;
  // A label that was passed in is kept even when it is empty; only an absent one is replaced by
  // the default.
  node->label = label ? *label : default_label(kind, product_name);
  return MenuItem(node);
}

MenuItem MenuItem::custom(std::string id, std::string label, bool enabled,
                          std::optional<std::string> accelerator) {
  auto node = std::make_shared<detail::MenuNode>();
  node->kind = Kind::custom;
  node->id = std::move(id);
  node->label = std::move(label);
  node->enabled = enabled;
  node->accelerator = std::move(accelerator);
  return MenuItem(node);
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> items, bool enabled) {
  auto node = std::make_shared<detail::MenuNode>();
  node->kind = Kind::submenu;
  node->label = std::move(label);
  node->enabled = enabled;
  // The child nodes are shared and not cloned, so a handle the caller kept to one of the items
  // still changes the item in this submenu. No lock is needed, as no one else has the new node
  // yet.
  for (auto& i : items)
    node->children.push_back(std::move(i.node_));
  return MenuItem(node);
}

// Read without the lock: no method here changes the kind once the item exists.
MenuItem::Kind MenuItem::kind() const {
  return node_->kind;
}
std::string MenuItem::id() const {
  return node_->id;
}

std::expected<std::string, Error> MenuItem::text() const {
  std::lock_guard lock(node_->mutex);
  return node_->label;
}

std::optional<std::string> MenuItem::accelerator() const {
  std::lock_guard lock(node_->mutex);
  return node_->accelerator;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(node_->mutex);
  return node_->enabled;
}

std::optional<PredefinedKind> MenuItem::predefined_kind() const {
  return node_->predefined;
}

std::expected<std::vector<MenuItem>, Error> MenuItem::items() const {
  if (node_->kind != Kind::submenu)
    return std::unexpected(not_submenu());
  std::vector<MenuItem> out;
  // Each entry is a new handle to the existing child node. Changing the returned vector leaves the
  // submenu's own list as it is.
  for (auto& c : children_of(*node_))
    out.push_back(MenuItem(c));
  return out;
}

std::expected<void, Error> MenuItem::append(MenuItem item) {
  if (node_->kind != Kind::submenu)
    return std::unexpected(not_submenu());
  std::size_t size = children_of(*node_).size();
  return insert_into(*node_, std::move(item.node_), size);
}

std::expected<void, Error> MenuItem::insert(MenuItem item, std::size_t position) {
  if (node_->kind != Kind::submenu)
    return std::unexpected(not_submenu());
  return insert_into(*node_, std::move(item.node_), position);
}

// There are three outcomes: an error when this is no submenu, an empty optional when the position
// holds no item, and otherwise the removed item, which can be inserted again.
std::expected<std::optional<MenuItem>, Error> MenuItem::remove_at(std::size_t position) {
  if (node_->kind != Kind::submenu)
    return std::unexpected(not_submenu());
  auto removed = remove_from(*node_, position);
  if (!removed)
    return std::optional<MenuItem>{};
  return std::optional<MenuItem>(MenuItem(*removed));
}

// The root is a submenu node without label or id. It is never given out as a `MenuItem`, so it
// cannot be inserted anywhere.
Menu::Menu() : root_(std::make_shared<detail::MenuNode>()) {
  root_->kind = MenuItem::Kind::submenu;
}

Menu Menu::default_for_platform(std::string_view product) {
  using K = PredefinedKind;
  // Each call makes a new node, so the separators are separate items even though they look alike.
  // The absent label selects the default text with the product's name.
  auto p = [&](K kind) { return MenuItem::predefined(kind, std::nullopt, product); };
  Menu m;
  m.append(MenuItem::submenu(std::string(product), {p(K::about), p(K::separator), p(K::services),
                                                    p(K::separator), p(K::hide), p(K::hide_others),
                                                    p(K::show_all), p(K::separator), p(K::quit)}));
  m.append(MenuItem::submenu("File", {p(K::close_window)}));
  m.append(MenuItem::submenu("Edit", {p(K::undo), p(K::redo), p(K::separator), p(K::cut),
                                      p(K::copy), p(K::paste), p(K::select_all)}));
  m.append(MenuItem::submenu("View", {p(K::fullscreen)}));
  m.append(MenuItem::submenu(
      "Window", {p(K::minimize), p(K::maximize), p(K::separator), p(K::close_window)}));
  // Help starts without items. `find` matches custom items only, so to fill this submenu a caller
  // gets its handle from `items()`.
  m.append(MenuItem::submenu("Help", {}));
  return m;
}

std::vector<MenuItem> Menu::items() const {
  std::vector<MenuItem> out;
  for (auto& c : children_of(*root_))
    out.push_back(MenuItem(c));
  return out;
}

// Cannot fail, unlike appending to a `MenuItem`: the root is known to be a submenu, and the item
// goes to the end under a single lock.
void Menu::append(MenuItem item) {
  std::lock_guard lock(root_->mutex);
  root_->children.push_back(std::move(item.node_));
}

// No check of the kind is needed, since the constructor made the root a submenu.
std::expected<void, Error> Menu::insert(MenuItem item, std::size_t position) {
  return insert_into(*root_, std::move(item.node_), position);
}

std::expected<std::optional<MenuItem>, Error> Menu::remove_at(std::size_t position) {
  auto removed = remove_from(*root_, position);
  if (!removed)
    return std::optional<MenuItem>{};
  return std::optional<MenuItem>(MenuItem(*removed));
}

// The result is a handle to the node in the menu and not a copy, and it stays usable after the
// item has been removed.
std::optional<MenuItem> Menu::find(std::string_view id) const {
  if (auto hit = find_in(*root_, id))
    return MenuItem(hit);
  return std::nullopt;
}

}  // namespace caldermoss::platform
