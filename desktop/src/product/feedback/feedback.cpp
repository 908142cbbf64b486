/*
 * Turns a request for help, from a page's command or from a Help menu item, into a web address and
 * passes it to the platform's opener. Both routes meet in `open`, which takes the environment from
 * the operations state and has `feedback_url` build the address. The commands first check the
 * window they were called from; the menu route has no window to check. Whatever goes wrong on the
 * way to the browser ends as the single status `unavailable`, so a caller learns that nothing was
 * opened but not why.
 */
#include "product/feedback/feedback.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "async_runtime/runtime.hpp"
#include "framework/plugins.hpp"
#include "json/record.hpp"
#include "product/operations/event_contract/event_contract.hpp"
#include "product/operations/service/operations.hpp"
#include "result/try.hpp"

namespace caldermoss::feedback {

namespace {

constexpr std::string_view kOs = "linux";
constexpr std::string_view kFragmentKey = "#forvale-feedback=";

// The characters a URI may carry unescaped. Spelled-out ranges keep the answer independent of the
// locale.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The application's own pages: the embedded assets, under the asset scheme's own host.
bool own_front_end(const platform::Window& window) {
  const std::string url = window.url();
  // An address without a scheme has no origin to compare, so the window's own word decides; one
  // with "://" must match an origin below.
  if (window.url_is_app_content() && url.find("://") == std::string::npos)
    return true;
  for (std::string_view origin : {"caldermoss://localhost/", "http://caldermoss.localhost/",
                                  "https://caldermoss.localhost/"}) {
    if (url.starts_with(origin) || url + "/" == origin)
      return true;
  }
  return false;
}

namespace record = json::record;

struct HelpDestination {
  using type = Destination;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(name, json::as_string(v, path));
    if (auto destination = named_enum::from_string<Destination>(name))
      return *destination;
    return std::unexpected(
        json::ReadError::invalid(std::string(path), "destination: not a help destination"));
  }
  static void write(type destination, json::Value& out) {
    out = std::string(named_enum::to_string(destination));
  }
};

constexpr auto kHelpInput = record::fields<HelpInput>(
    record::Options{.array_form = false, .located = true},
    record::required<HelpDestination>("destination", &HelpInput::destination),
    record::required<record::Bool>("shareContext", &HelpInput::share_context));

}  // namespace

std::expected<HelpInput, std::string> HelpInput::from_json_arg(const json::Value& value) {
  auto input = json::record::read(kHelpInput, value);
  // Only the message goes on to the caller; the rest of the read error is dropped.
  if (!input)
    return std::unexpected(std::move(input.error().message));
  return *input;
}

std::expected<CallingApp, std::string> CallingApp::from_call(const command_binding::Call& call,
                                                             std::string_view) {
  return CallingApp{call.app()};
}

std::expected<void, std::string> require_main(const platform::Window& window) {
  // Both must hold: the main window is refused once it shows a foreign page, and so is another
  // window showing the application's own.
  if (window.label() != "main" || !own_front_end(window))
    return std::unexpected(std::string(kMainOnly));
  return {};
}

std::expected<std::string, OpenStatus> feedback_url(std::string_view environment,
                                                    bool share_context, Destination destination) {
  // Only the exact word "staging" picks the staging site. Anything else gets the product site,
  // including the empty environment `open` passes when there is no operations state.
  const std::string_view origin =
      environment == "staging" ? CALDERMOSS_PRODUCT_SITE_STAGING : CALDERMOSS_PRODUCT_SITE;
  json::Value record = json::Value::object();
  record["schemaVersion"] = 1;
  record["destination"] = std::string(named_enum::to_string(destination));
  if (share_context) {
    json::Value context = json::Value::object();
    context["app_version"] = std::string(product_operations::event_contract::kAppVersion);
    context["os"] = std::string(kOs);
    record["context"] = std::move(context);
  } else {
    // The member is present either way; null records that nothing was shared.
    record["context"] = nullptr;
  }
  auto text = json::write(record);
  if (!text)
    return std::unexpected(OpenStatus::unavailable);
  std::string fragment(kFragmentKey);
  for (char ch : *text) {
    // As unsigned, a byte from 0x80 up stays two hex digits where `char` is signed. The record's
    // opening `{"` becomes `%7B%22`.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c))
      fragment.push_back(ch);
    else
      fragment += fmt::format("%{:02X}", c);
  }
  // Measured after escaping and with the key included, so each escaped byte counts as three. The
  // origin and "/feedback" are not counted.
  if (fragment.size() > kMaxFragmentBytes)
    return std::unexpected(OpenStatus::unavailable);
  return fmt::format("{}/feedback{}", origin, fragment);
}

OpenStatus open(platform::App& app, bool share_context, Destination destination) {
  std::string environment;
  if (auto ops = app.state<product_operations::ProductOperations>(); ops)
    environment = (*ops)->environment();
  auto url = feedback_url(environment, share_context, destination);
  if (!url)
    return url.error();
  auto opener = app.state<platform::Opener>();
  if (!opener || !(*opener)->open_url(*url))
    return OpenStatus::unavailable;
  return OpenStatus::opened;
}

std::expected<json::Value, std::string> get_feedback_context(platform::Window window) {
  CALDERMOSS_CHECK(require_main(window));
  json::Value out = json::Value::object();
  out["schemaVersion"] = 1;
  out["appVersion"] = std::string(product_operations::event_contract::kAppVersion);
  out["os"] = std::string(kOs);
  out["incidentId"] = nullptr;
  return out;
}

std::expected<json::Value, std::string> open_help_destination(HelpInput input,
                                                              platform::Window window,
                                                              CallingApp app) {
  CALDERMOSS_CHECK(require_main(window));
  // Failing to open is still a successful command: the page reads the outcome from `status`, and
  // the error text is kept for a refused window.
  const auto status = open(app.app, input.share_context, input.destination);
  json::Value out = json::Value::object();
  out["status"] = status == OpenStatus::opened ? "opened" : "unavailable";
  return out;
}

namespace menu {

std::expected<void, platform::Error> extend(platform::Menu& menu) {
  using platform::MenuItem;
  std::optional<MenuItem> help;
  for (auto& item : menu.items()) {
    // The title must match exactly, and if several submenus bear it the last one is used.
    if (item.kind() == MenuItem::Kind::submenu && item.text() == std::string("Help"))
      help = item;
  }
  if (!help) {
    help = MenuItem::submenu("Help");
    menu.append(*help);
  }
  CALDERMOSS_CHECK(help->append(MenuItem::custom(std::string(kProblemItem), "Send Feedback…")));
  CALDERMOSS_CHECK(help->append(MenuItem::custom(std::string(kHistoryItem), "Your Conversations")));
  return {};
}

// The menu never asks about sharing, so `open` gets false and the address carries a null context.
// The status is discarded, so a failed opening shows nothing here.
void on_menu_event(platform::App& app, std::string_view id) {
  if (id != kProblemItem && id != kHistoryItem)
    return;
  // Other ids have already returned, so whatever is not the problem item is the history item.
  const auto destination = id == kProblemItem ? Destination::problem : Destination::history;
  // The browser may take a while to start; the menu does not wait for it.
  auto runtime = app.state<async_runtime::Runtime>();
  if (!runtime)
    return;
  (void)(*runtime)->spawn([app, destination]() mutable { (void)open(app, false, destination); });
}

}  // namespace menu

}  // namespace caldermoss::feedback
