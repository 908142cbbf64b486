#include "framework/access.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace caldermoss::platform {
namespace {

// Parses the bracket expression starting after '['. Returns the index after ']' or npos when
// the class is not closed.
std::size_t class_end(std::string_view p, std::size_t i) {
  if (i < p.size() && (p[i] == '!' || p[i] == '^'))
    ++i;
  if (i < p.size() && p[i] == ']')
    ++i;  // a leading ']' is a member
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\')
      ++i;
    ++i;
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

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
    if (i + 1 < body.size() && body[i] == '-' && body[i + 1] != ']') {
      char hi = body[i + 1];
      if (hi == '\\' && i + 2 < body.size()) {
        hi = body[i + 2];
        ++i;
      }
      i += 2;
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

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*')
        ++pi;
      if (pi == p.size())
        return true;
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

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, text); });
}

bool context_matches(const Grant& grant, const Origin& origin) {
  if (grant.context == ExecutionContext::local)
    return origin.local;
  return !origin.local && any_match(grant.remote_urls, origin.url);
}

bool caller_matches(const Grant& grant, std::string_view window, std::string_view webview) {
  return any_match(grant.windows, window) || any_match(grant.webviews, webview);
}

std::string kebab(std::string_view op) {
  std::string out(op);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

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
    m.permissions.emplace(allow.identifier, allow);
    m.permissions.emplace(deny.identifier, deny);
  }
  PermissionSet def;
  def.identifier = "default";
  def.description = fmt::format("Default permissions of {}", key);
  for (auto op : defaults)
    def.permissions.push_back("allow-" + kebab(op));
  m.default_set = def;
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
  core.default_set = core_default;
  out.emplace_back("core", std::move(core));
  for (const auto& m : modules) {
    out.emplace_back(std::string(m.key), module_manifest(m.key, m.ops, m.defaults));
  }
  return out;
}

std::expected<AccessControl, Error> AccessControl::create(ManifestCollection manifests,
                                                          ResolvedAccess resolved) {
  for (const auto* map : {&resolved.allowed, &resolved.denied}) {
    for (const auto& [key, grants] : *map) {
      for (const auto& g : grants) {
        for (const auto* list : {&g.windows, &g.webviews, &g.remote_urls}) {
          for (const auto& p : *list) {
            if (!glob_valid(p)) {
              return std::unexpected(
                  Error{fmt::format("invalid pattern \"{}\" in the access entry of {}", p, key)});
            }
          }
        }
      }
    }
  }
  AccessControl ac;
  ac.manifests_ = std::move(manifests);
  ac.resolved_ = std::move(resolved);
  return ac;
}

std::optional<std::vector<Grant>> AccessControl::resolve(std::string_view key,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const Origin& origin) const {
  if (auto it = resolved_.denied.find(std::string(key)); it != resolved_.denied.end()) {
    for (const auto& g : it->second) {
      if (context_matches(g, origin) && caller_matches(g, window_label, webview_label)) {
        return std::nullopt;
      }
    }
  }
  auto it = resolved_.allowed.find(std::string(key));
  if (it == resolved_.allowed.end()) {
    if (!is_framework_key(key) && !resolved_.own_commands_controlled) {
      return std::vector<Grant>{};
    }
    return std::nullopt;
  }
  std::vector<Grant> kept;
  for (const auto& g : it->second) {
    if (context_matches(g, origin) && caller_matches(g, window_label, webview_label)) {
      kept.push_back(g);
    }
  }
  if (kept.empty())
    return std::nullopt;
  return kept;
}

bool AccessControl::check(std::string_view key, std::string_view window_label,
                          std::string_view webview_label, const Origin& origin) const {
  return resolve(key, window_label, webview_label, origin).has_value();
}

}  // namespace caldermoss::platform
