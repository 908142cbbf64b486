/*
 * Supplies the configuration and the package information from constants. app_config() fills the
 * settings and adds the single window made by main_window(), and package_info() gives the name and
 * version again with the version parsed. Both return an error if a built-in text does not parse,
 * and create_context() hands that error to its caller.
 */
#include <string>

#include "generated_context/context.hpp"
#include "result/try.hpp"

namespace caldermoss::generated_context {
namespace {

// Every setting the main window depends on is written out, so a change of the framework's
// defaults cannot quietly change the application.
platform::WindowConfig main_window() {
  platform::WindowConfig w;
  // The same text as kMainWindowLabel, the label that granted_access() ties its grants to. With
  // another label here the window would not match them.
  w.label = "main";
  w.create = true;
  w.url = platform::WindowUrl{platform::WindowUrl::Kind::app, "index.html"};
  w.title = "Caldermoss";
  // The size the window has when it is not maximized. It must stay at or above the minimum below.
  w.width = 1180;
  w.height = 760;
  w.min_width = 960;
  w.min_height = 640;
  // Unset means no upper limit, so the window can fill a screen of any size.
  w.max_width.reset();
  w.max_height.reset();
  // No position is asked for, neither by coordinates nor by centring.
  w.x.reset();
  w.y.reset();
  w.center = false;
  w.prevent_overflow.reset();
  // Created hidden and maximized; start-up shows it once it reports itself maximized.
  w.maximized = true;
  w.visible = false;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.focus = true;
  w.focusable = true;
  w.decorations = true;
  w.shadow = true;
  w.title_bar_style = platform::TitleBarStyle::visible;
  w.hidden_title = false;
  w.traffic_light_position.reset();
  w.transparent = false;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.skip_taskbar = false;
  w.accept_first_mouse = false;
  // The page handles dropped files itself.
  w.drag_drop_enabled = false;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.browser_accelerator_keys = true;
  w.incognito = false;
  w.javascript_enabled = true;
  w.allow_link_preview = true;
  w.general_autofill = true;
  // Left unset rather than given a value, so these four express no preference of the application.
  w.theme.reset();
  w.background_color.reset();
  w.devtools.reset();
  w.background_throttling.reset();
  w.scroll_bar_style = platform::ScrollBarStyle::platform_default;
  w.use_https_scheme = false;
  w.disable_input_accessory_view = false;
  w.disable_redirection_bitmap = false;
  w.app_bound_domains_only = false;
  return w;
}

}  // namespace

std::expected<platform::AppConfig, platform::Error> app_config() {
  platform::AppConfig c;
  c.product_name = "Caldermoss";
  // package_info() parses the same version from a text of its own, so the two must be changed
  // together.
  c.version = "0.9.0";
  c.identifier = std::string(kIdentifier);
  c.main_binary_name.reset();

  // The only window configured here. Others would need grants of their own, since granted_access()
  // names just this one.
  c.windows.push_back(main_window());

  c.security.csp.reset();
  c.security.dev_csp.reset();
  c.security.freeze_prototype = false;
  c.security.disable_csp_modification = false;
  c.security.asset_protocol = platform::AssetProtocolConfig{false, {}};
  c.security.pattern = platform::IsolationPattern::none;
  // The capability is listed by the shared constant, so this entry follows if the name changes.
  c.security.capabilities = {std::string(kMainCapability)};
  c.security.headers.reset();

  c.tray_icon.reset();
  c.macos_private_api = false;
  c.with_global_object = false;
  c.enable_gtk_app_id = false;

  constexpr std::string_view dev_url = "http://localhost:5173/";
  // Checked before it is stored, because the configuration holds the address as plain text. A
  // mistyped constant then ends in an error from this function and not in a later failure to load
  // the page.
  if (!platform::is_http_url(dev_url)) {
    return std::unexpected(platform::Error{"the development server address does not parse"});
  }
  c.build.dev_url = std::string(dev_url);
  c.build.frontend_dist = "../dist";

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  // The application's own update trust lives elsewhere; the plugin only insists on signatures.
  c.plugins = {{"updater", R"({"pubkey":"","requireSigned":true})"}};
  return c;
}

std::expected<platform::PackageInfo, platform::Error> package_info() {
  // Binds `version` on success and otherwise returns the parser's error from this function.
  CALDERMOSS_TRY(version, platform::parse_semver("0.9.0"));
  return platform::PackageInfo{
      .name = "Caldermoss",
      .version = version,
      .authors = "Tallowbrink",
      .description = "Caldermoss local desktop shell",
      .executable_name = "app",
  };
}

}  // namespace caldermoss::generated_context
