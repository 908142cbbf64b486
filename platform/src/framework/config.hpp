#pragma once

// What the framework reads to become the application: identity, windows, security settings,
// front-end source, packaging and plugin settings. "Not set" is an empty optional, which leaves
// the framework's own behaviour for that setting.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"

namespace caldermoss::platform {

// Where a window's page comes from: the application's own content (a path into the embedded
// assets such as "index.html" or "index.html#/setup/welcome") or a remote URL.
struct WindowUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value = "index.html";
};

enum class TitleBarStyle { visible, transparent, overlay };
enum class Theme { light, dark };
enum class ScrollBarStyle { platform_default, fluent_overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  WindowUrl url;
  std::string title = "app";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::optional<bool> prevent_overflow;
  bool maximized = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  std::optional<bool> shadow = true;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<bool> accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool browser_accelerator_keys = true;
  bool incognito = false;
  bool javascript_enabled = true;
  bool allow_link_preview = true;
  bool general_autofill = true;
  std::optional<Theme> theme;
  std::optional<std::string> background_color;  // "#rrggbb" or "#rrggbbaa"
  std::optional<bool> devtools;
  std::optional<BackgroundThrottling> background_throttling;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::platform_default;
  bool use_https_scheme = false;
  bool disable_input_accessory_view = false;
  bool disable_redirection_bitmap = false;
  bool app_bound_domains_only = false;
  // Settings this application never gives; kept so "not set" is stated rather than assumed.
  std::optional<std::string> user_agent;
  std::optional<std::string> window_classname;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> profile;
};

struct AssetProtocolConfig {
  bool enabled = false;
  std::vector<std::string> scope;  // allowed paths; empty means none
};

enum class IsolationPattern { none };

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  AssetProtocolConfig asset_protocol;
  IsolationPattern pattern = IsolationPattern::none;
  std::vector<std::string> capabilities;  // identifiers of the enabled capabilities
  std::optional<std::map<std::string, std::string>> headers;
};

struct BuildConfig {
  std::optional<std::string> dev_url;  // e.g. "http://localhost:5173/"
  std::optional<std::string> frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::optional<std::string> tray_icon;
  bool macos_private_api = false;
  bool with_global_object = false;
  bool enable_gtk_app_id = false;
  BuildConfig build;
  BundleConfig bundle;
  // Plugin name -> its settings as JSON text.
  std::map<std::string, std::string> plugins;
};

// Semantic version 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers joined by ".", empty if none
  std::string build;  // build identifiers joined by ".", empty if none

  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Strict: no leading "v", no leading zeros in numbers, non-empty identifiers of [0-9A-Za-z-].
std::expected<SemVer, Error> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string executable_name;
};

// 8-bit RGBA pixels, rows top to bottom.
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool valid() const {
    return width > 0 && height > 0 && rgba.size() == static_cast<std::size_t>(width) * height * 4;
  }
};

// Does a URL text parse as an absolute http(s) URL with a host? Used for the dev server address.
bool is_http_url(std::string_view text);

}  // namespace caldermoss::platform
