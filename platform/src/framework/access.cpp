/*
 * Decides whether a window or webview may run a command, and describes the permissions of the
 * framework's own modules. AccessControl::create refuses invalid glob patterns up front, then
 * holds its data in State as either maps or constant key tables. resolve and check both look the
 * key up through State::find and pass the result to decide, where a matching denial wins over any
 * grant. The table form answers those lookups directly; manifests and resolved build the general
 * form from it once, on first read.
 */
#include "framework/access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace caldermoss::platform {
namespace {

// Parses the bracket expression starting after '['. Returns the index after ']' or npos when
// the class is not closed.
std::size_t class_end(std::string_view p, std::size_t i) {
  // Reads !, ^, a leading ] and backslash the same way as class_matches, so the two must change
  // together. For []a] the first ] is a member and the result is the index after the second.
  if (i < p.size() && (p[i] == '!' || p[i] == '^'))
    ++i;
  if (i < p.size() && p[i] == ']')
    ++i;  // a leading ']' is a member
  while (i < p.size() && p[i] != ']') {
    // The escaped character is skipped with its backslash, so \] does not close the class. A
    // backslash at the very end pushes i past the size, which the final bounds test turns into
    // npos.
    if (p[i] == '\\')
      ++i;
    ++i;
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// Tests one character against the text between the brackets. Negation is applied once at the end,
// so !a-c accepts d and refuses b.
bool class_matches(std::string_view body, char c) {
  bool negate = false;
  std::size_t i = 0;
  if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
    negate = true;
    i = 1;
  }
  bool hit = false;
  bool first = true;
  while (i < body.size()) {
    char lo = body[i];
    if (lo == '\\' && i + 1 < body.size())
      lo = body[++i];
    else if (lo == ']' && !first)
      break;
    first = false;
    ++i;
    // A dash makes a range only with a character after it: a-c covers a to c, while in a- the dash
    // becomes a plain member on the next turn.
    if (i + 1 < body.size() && body[i] == '-' && body[i + 1] != ']') {
      char hi = body[i + 1];
      if (hi == '\\' && i + 2 < body.size()) {
        hi = body[i + 2];
        ++i;
      }
      i += 2;
      // Compared as unsigned, since plain char may be signed and would then order bytes from 0x80
      // up below ASCII.
      if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
          static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi)) {
        hit = true;
      }
    } else if (c == lo) {
      hit = true;
    }
  }
  return hit != negate;
}

// Matches the rest of the pattern against the rest of the text, byte by byte; unless a trailing
// star takes what is left, both must run out together. A star crosses slashes like any other
// character.
bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*')
        ++pi;
      if (pi == p.size())
        return true;
      // Tries each place where the star could end. With a*c and abcc, resuming at index 1 meets b,
      // index 2 matches c but leaves one c over, and index 3 uses up the text, so it matches.
      for (std::size_t k = ti; k <= t.size(); ++k) {
        if (match_from(p, pi, t, k))
          return true;
      }
      return false;
    }
    if (ti >= t.size())
      return false;
    if (c == '?') {
      ++pi;
      ++ti;
    } else if (c == '[') {
      std::size_t end = class_end(p, pi + 1);
      if (end == std::string_view::npos)
        return false;
      // end is the index after the closing bracket, so the length drops both brackets: for [abc]
      // at 0, end is 5 and the body is the 3 characters from index 1.
      if (!class_matches(p.substr(pi + 1, end - pi - 2), t[ti]))
        return false;
      pi = end;
      ++ti;
    } else {
      if (c == '\\') {
        if (pi + 1 >= p.size())
          return false;
        c = p[++pi];
      }
      if (c != t[ti])
        return false;
      ++pi;
      ++ti;
    }
  }
  return ti == t.size();
}

// An empty list matches nothing, so a grant must name * to cover everything.
bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, text); });
}

// A local grant ignores its URL patterns; any other context needs a non-local origin whose URL
// matches one of them, so without URL patterns it never applies.
bool context_matches(const Grant& grant, const Origin& origin) {
  if (grant.context == ExecutionContext::local)
    return origin.local;
  return !origin.local && any_match(grant.remote_urls, origin.url);
}

// One match is enough: a grant naming window main covers each webview passed with that window
// label, whatever the webview's own label.
bool caller_matches(const Grant& grant, std::string_view window, std::string_view webview) {
  return any_match(grant.windows, window) || any_match(grant.webviews, webview);
}

// The grant's first pattern that does not compile, or null.
const std::string* first_invalid_pattern(const Grant& g) {
  for (const auto* list : {&g.windows, &g.webviews, &g.remote_urls}) {
    for (const auto& p : *list) {
      if (!glob_valid(p))
        return &p;
    }
  }
  return nullptr;
}

// The first pattern that does not compile, in key order, as the error creation reports.
std::optional<Error> invalid_pattern(const ResolvedAccess& resolved) {
  for (const auto* map : {&resolved.allowed, &resolved.denied}) {
    for (const auto& [key, grants] : *map) {
      for (const auto& g : grants) {
        if (const std::string* p = first_invalid_pattern(g))
          return Error{fmt::format("invalid pattern \"{}\" in the access entry of {}", *p, key)};
      }
    }
  }
  return std::nullopt;
}

const std::vector<Grant>* find_grants(
    const std::map<std::string, std::vector<Grant>, std::less<>>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::string kebab(std::string_view op) {
  std::string out(op);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// For set_title this makes allow-set-title and deny-set-title; the identifiers use dashes while
// the commands inside them keep the underscore. Every name in defaults must also be in ops, or the
// default set would refer to a permission the manifest does not have.
PermissionManifest module_manifest(std::string_view key, std::vector<std::string_view> ops,
                                   std::vector<std::string_view> defaults) {
  PermissionManifest m;
  for (auto op : ops) {
    Permission allow;
    allow.identifier = "allow-" + kebab(op);
    allow.commands_allow.emplace_back(op);
    Permission deny;
    deny.identifier = "deny-" + kebab(op);
    deny.commands_deny.emplace_back(op);
    std::string allow_id = allow.identifier;
    std::string deny_id = deny.identifier;
    m.permissions.emplace(std::move(allow_id), std::move(allow));
    m.permissions.emplace(std::move(deny_id), std::move(deny));
  }
  PermissionSet def;
  def.identifier = "default";
  def.description = fmt::format("Default permissions of {}", key);
  for (auto op : defaults)
    def.permissions.push_back("allow-" + kebab(op));
  m.default_set = std::move(def);
  return m;
}

}  // namespace

bool glob_valid(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 >= pattern.size())
        return false;
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t end = class_end(pattern, i + 1);
      if (end == std::string_view::npos)
        return false;
      i = end - 1;
    }
  }
  return true;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  return glob_valid(pattern) && match_from(pattern, 0, text, 0);
}

// For example, core:window and set_title give plugin:core:window|set_title, a form decide refuses
// when it has no allowed entry.
std::string operation_key(std::string_view module, std::string_view operation) {
  return fmt::format("plugin:{}|{}", module, operation);
}

bool is_framework_key(std::string_view key) {
  return key.starts_with("plugin:") && key.find('|') != std::string_view::npos;
}

std::string not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

std::string not_found_text(std::string_view key) {
  return fmt::format("Command {} not found", key);
}

std::vector<std::pair<std::string, PermissionManifest>> framework_manifests() {
  std::vector<std::pair<std::string, PermissionManifest>> out;
  struct Module {
    std::string_view key;
    std::vector<std::string_view> ops;
    std::vector<std::string_view> defaults;
  };
  // Each row is the module key, its operations, then those its default set allows. An empty third
  // list, as for shell, still yields a default set, one that allows nothing.
  const std::vector<Module> modules = {
      {"core:app",
       {"version", "name", "framework_version", "identifier", "app_show", "app_hide",
        "default_window_icon", "set_app_theme"},
       {"version", "name", "framework_version", "identifier"}},
      {"core:event",
       {"listen", "unlisten", "emit", "emit_to"},
       {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
        "set_enabled", "set_accelerator"},
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "text",
        "is_enabled"}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible"},
       {"new", "get_by_id", "remove_by_id"}},
      {"core:webview",
       {"create_webview", "create_webview_window", "get_all_webviews", "webview_position",
        "webview_size", "set_webview_size", "set_webview_position", "set_webview_focus",
        "set_webview_zoom", "webview_close", "reparent", "print", "clear_all_browsing_data"},
       {"get_all_webviews", "webview_position", "webview_size"}},
      {"core:window",
       {"create",       "get_all_windows", "title",           "set_title",      "show",
        "hide",         "close",           "destroy",         "minimize",       "unminimize",
        "maximize",     "unmaximize",      "toggle_maximize", "is_maximized",   "is_minimized",
        "is_visible",   "is_focused",      "set_focus",       "set_size",       "set_position",
        "set_min_size", "set_max_size",    "center",          "start_dragging", "inner_size",
        "outer_size",   "scale_factor",    "set_fullscreen"},
       {"get_all_windows", "title", "is_maximized", "is_minimized", "is_visible", "is_focused",
        "inner_size", "outer_size", "scale_factor"}},
      {"dialog",
       {"open", "save", "message", "ask", "confirm"},
       {"open", "save", "message", "ask", "confirm"}},
      {"notification",
       {"notify", "request_permission", "is_permission_granted"},
       {"request_permission", "is_permission_granted"}},
      {"opener",
       {"open_url", "open_path", "reveal_item_in_dir"},
       {"open_url", "reveal_item_in_dir"}},
      {"crash-report", {"capture_event", "add_breadcrumb"}, {}},
      {"shell", {"execute", "spawn", "stdin_write", "kill", "open"}, {}},
      {"updater",
       {"check", "download", "install", "download_and_install"},
       {"check", "download", "install", "download_and_install"}},
  };
  // The core set: only a default that gathers the modules' defaults.
  PermissionManifest core;
  PermissionSet core_default;
  core_default.identifier = "default";
  core_default.description = "Default permissions of the framework's core modules";
  for (const auto& m : modules) {
    if (m.key.starts_with("core:"))
      core_default.permissions.push_back(fmt::format("{}:default", m.key));
  }
  core.default_set = std::move(core_default);
  out.emplace_back("core", std::move(core));
  for (const auto& m : modules) {
    out.emplace_back(std::string(m.key), module_manifest(m.key, m.ops, m.defaults));
  }
  return out;
}

// Either the general form, held as given, or a constant list whose general form is made on
// the first read.
struct AccessControl::State {
  // Decides which form is read: when set, manifests and resolved stay empty until their accessors
  // fill them, so lookups must not read them directly.
  std::optional<ConstantAccess> constant;
  std::once_flag manifests_once;
  std::once_flag resolved_once;
  ManifestCollection manifests;
  ResolvedAccess resolved;

  struct Entry {
    const std::vector<Grant>* denied = nullptr;
    const std::vector<Grant>* allowed = nullptr;
  };

  // The pointers refer into this State and live no longer than it does; null means no entry. The
  // table form has no denials, and the first table holding the key wins, which the try_emplace in
  // ConstantAccess::resolved reproduces.
  Entry find(std::string_view key) const {
    if (!constant)
      return {find_grants(resolved.denied, key), find_grants(resolved.allowed, key)};
    for (const auto& table : constant->allowed) {
      if (table.keys.contains(key))
        return {nullptr, &table.grants};
    }
    return {};
  }

  bool own_commands_controlled() const {
    return constant ? constant->own_commands_controlled : resolved.own_commands_controlled;
  }
};

bool SortedKeys::contains(std::string_view key) const {
  // Binary search needs keys_ in ascending order; in an unsorted list a present key could be
  // missed and its command treated as having no entry.
  return std::ranges::binary_search(keys_, key);
}

ResolvedAccess ConstantAccess::resolved() const {
  ResolvedAccess out;
  out.own_commands_controlled = own_commands_controlled;
  for (const auto& table : allowed) {
    for (std::string_view key : table.keys.keys()) {
      // Ascending keys make the end the right place; a later table's keys may fall anywhere.
      out.allowed.try_emplace(out.allowed.end(), std::string(key), table.grants);
    }
  }
  return out;
}

AccessControl::AccessControl(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs the full type to destroy it. After
// a move the source holds a null state_, which the lookups and accessors below would dereference.
AccessControl::AccessControl(AccessControl&&) noexcept = default;
AccessControl& AccessControl::operator=(AccessControl&&) noexcept = default;
AccessControl::~AccessControl() = default;

std::expected<AccessControl, Error> AccessControl::create(ManifestCollection manifests,
                                                          ResolvedAccess resolved) {
  if (auto error = invalid_pattern(resolved))
    return std::unexpected(std::move(*error));
  auto state = std::make_unique<State>();
  state->manifests = std::move(manifests);
  state->resolved = std::move(resolved);
  return AccessControl(std::move(state));
}

std::expected<AccessControl, Error> AccessControl::create(ConstantAccess access) {
  const bool patterns_ok = std::ranges::all_of(access.allowed, [](const GrantedKeys& table) {
    return std::ranges::none_of(table.grants, first_invalid_pattern);
  });
  // A bad pattern is rare: report it exactly as the general form does, where a grant no key
  // reaches does not count.
  if (!patterns_ok) {
    if (auto error = invalid_pattern(access.resolved()))
      return std::unexpected(std::move(*error));
  }
  auto state = std::make_unique<State>();
  state->constant = std::move(access);
  return AccessControl(std::move(state));
}

const ManifestCollection& AccessControl::manifests() const {
  if (state_->constant) {
    // call_once makes concurrent first readers wait for a single build, and a build that throws is
    // tried again by the next reader. Without a manifests function the collection stays empty.
    std::call_once(state_->manifests_once, [&] {
      if (state_->constant->manifests)
        state_->manifests = state_->constant->manifests();
    });
  }
  return state_->manifests;
}

const ResolvedAccess& AccessControl::resolved() const {
  if (state_->constant) {
    std::call_once(state_->resolved_once, [&] { state_->resolved = state_->constant->resolved(); });
  }
  return state_->resolved;
}

namespace {

// The decision, with the matching allowed grants gathered into `kept` when it is given.
bool decide(const std::vector<Grant>* denied, const std::vector<Grant>* allowed,
            bool own_commands_controlled, std::string_view key, std::string_view window_label,
            std::string_view webview_label, const Origin& origin, std::vector<Grant>* kept) {
  auto matches = [&](const Grant& g) {
    return context_matches(g, origin) && caller_matches(g, window_label, webview_label);
  };
  // A denial counts only if it matches this caller and origin; then it wins whatever the allowed
  // grants say.
  if (denied && std::ranges::any_of(*denied, matches))
    return false;
  // With no allowed entry, a framework command is refused and an application command passes unless
  // own commands are controlled. An entry with an empty list is different: it refuses the command.
  if (!allowed)
    return !is_framework_key(key) && !own_commands_controlled;
  if (!kept)
    return std::ranges::any_of(*allowed, matches);
  // kept must arrive empty, because the result below is read from its size.
  for (const auto& g : *allowed) {
    if (matches(g))
      kept->push_back(g);
  }
  return !kept->empty();
}

}  // namespace

std::optional<std::vector<Grant>> AccessControl::resolve(std::string_view key,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const Origin& origin) const {
  const auto entry = state_->find(key);
  std::vector<Grant> kept;
  // An allowed result may be an empty list: an own command without an entry passes with no grants
  // kept, so callers must tell an empty vector from nullopt.
  if (!decide(entry.denied, entry.allowed, state_->own_commands_controlled(), key, window_label,
              webview_label, origin, &kept)) {
    return std::nullopt;
  }
  return kept;
}

// Gives the same verdict as resolve without copying grants, and stops at the first match.
bool AccessControl::check(std::string_view key, std::string_view window_label,
                          std::string_view webview_label, const Origin& origin) const {
  const auto entry = state_->find(key);
  return decide(entry.denied, entry.allowed, state_->own_commands_controlled(), key, window_label,
                webview_label, origin, nullptr);
}

}  // namespace caldermoss::platform
