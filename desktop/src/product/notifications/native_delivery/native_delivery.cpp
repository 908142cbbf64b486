/*
 * Takes notification lines from the agent service and turns them into page events and desktop
 * notifications. A registered handler parses the line, emits it to the page and, for a desktop
 * candidate, takes a permit and starts a task. That task checks focus, claims the notification
 * from the service, checks focus again and shows it. Failures along the way end up as one text in
 * the coordinator, where a newer one replaces the older. The failure text and the permit count
 * have separate mutexes, so reading health never waits for permit handling.
 */
#include "product/notifications/native_delivery/native_delivery.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "async_runtime/runtime.hpp"
#include "desktop_notifier/desktop_notifier.hpp"
#include "product/notifications/native_bridge/native_bridge.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::notifications {
namespace {

namespace http = sidecar::supervisor_http;
namespace live = sidecar::live_event_delivery;

// A claim is four short texts; anything near this is not one.
constexpr std::size_t kClaimReplyCap = std::size_t{64} << 10;

// Claims one notification and shows it if the user is not looking at the main window. Success also
// covers the cases where nothing is shown: no claim granted, or the window has focus. The elapsed
// flag is set only when the claim request ran out of time, so that the caller can choose the
// timeout text.
std::expected<void, std::string> prepare_notification(const platform::App& app,
                                                      const NotificationEvent& event,
                                                      const std::expected<bool, std::string>& focus,
                                                      const async_runtime::Deadline& deadline,
                                                      bool& elapsed) {
  if (!event.notification_id || !event.revision)
    return std::unexpected(std::string(kInvalidDesktopEventText));
  // A failed focus check counts as focused, so an unknown state suppresses the notification rather
  // than showing it.
  const bool suppressed = !focus || *focus;
  auto supervisor = app.state<sidecar::SidecarSupervisor>();
  if (!supervisor)
    return std::unexpected(std::string(kPrepareFailedText));
  json::Value body = json::Value::object();
  // The revision ties the claim to the state the event described. The suppressed flag tells the
  // service that nothing will be shown, so the request is sent even when the window has focus.
  body["revision"] = *event.revision;
  body["suppressed"] = suppressed;
  http::Limit limit;
  limit.deadline = deadline;
  limit.max_reply_bytes = kClaimReplyCap;
  // The identifier passed valid_id, so it stands in the path as it is.
  auto claim = http::request_json<std::optional<DesktopClaim>>(
      **supervisor, http::Method::post,
      fmt::format("/notifications/{}/claim-desktop", *event.notification_id), &body,
      read_claim_reply, limit);
  if (!claim) {
    elapsed = std::holds_alternative<http::Elapsed>(claim.error());
    return std::unexpected(std::string(kPrepareFailedText));
  }
  // Reported only now, because the claim had to be sent first, marked as suppressed.
  if (!focus)
    return std::unexpected(focus.error());
  // The request succeeded but granted no claim, so there is nothing to show and nothing to record.
  if (!*claim)
    return {};
  const DesktopClaim& granted = **claim;
  // The grant must match the event: a claim for revision 4 answering an event with revision 3 is
  // refused. The texts are checked before they can reach the desktop.
  if (granted.notification_id != *event.notification_id || granted.revision != *event.revision ||
      !valid_copy(granted.title, granted.body))
    return std::unexpected(std::string(kInvalidContentText));
  if (suppressed)
    return {};
  // The user may have come back to the window while the claim was on its way.
  auto again = focused_main_window(app);
  if (!again)
    return std::unexpected(again.error());
  if (*again)
    return {};
  return show_notification(app, granted.title, granted.body, false);
}

// The body of one delivery task. It clears the old failure at the start, so a delivery that goes
// well leaves health clean unless something else fails meanwhile.
void run_delivery(const platform::App& app, NotificationCoordinator& coordinator,
                  const NotificationEvent& event) {
  coordinator.clear();
  const auto focus = focused_main_window(app);
  // The time limit starts when the task runs, not when the event arrived, so waiting for a thread
  // does not use it up.
  const auto deadline =
      async_runtime::Deadline::after(async_runtime::steady_clock(), coordinator.prepare_limit());
  bool elapsed = false;
  auto prepared = prepare_notification(app, event, focus, deadline, elapsed);
  // Timeout wins over any other result. With the default of five seconds, a delivery that ends
  // after six records the timeout text even if the notification was shown.
  if (elapsed || deadline.expired()) {
    coordinator.fail(kTimedOutText);
    return;
  }
  if (!prepared)
    coordinator.fail(prepared.error());
}

}  // namespace

// Gives the place back under the same mutex that try_acquire uses. The permit points at its
// coordinator, which must therefore outlive it.
NotificationCoordinator::Permit::~Permit() {
  std::lock_guard lock(owner_->permits_mutex_);
  --owner_->taken_;
}

void NotificationCoordinator::fail(std::string_view text) {
  std::lock_guard lock(failure_mutex_);
  failure_ = std::string(text);
}

void NotificationCoordinator::clear() {
  std::lock_guard lock(failure_mutex_);
  failure_.reset();
}

// Without a recorded failure, the health stays as the service sent it. Reading does not clear the
// text, so later replies carry it too until clear() runs.
void NotificationCoordinator::augment(NotificationHealth& health) const {
  std::lock_guard lock(failure_mutex_);
  if (!failure_)
    return;
  health.status = HealthStatus::error;
  health.message = *failure_;
}

std::optional<std::string> NotificationCoordinator::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

std::unique_ptr<NotificationCoordinator::Permit> NotificationCoordinator::try_acquire() {
  std::lock_guard lock(permits_mutex_);
  // With the default of 8 permits, the ninth delivery at once gets null instead of waiting.
  if (taken_ >= limits_.permits)
    return nullptr;
  ++taken_;
  return std::unique_ptr<Permit>(new Permit(*this));
}

// A missing window is an error, not "unfocused", so that callers can tell the two apart.
std::expected<bool, std::string> focused_main_window(const platform::App& app) {
  auto window = app.get_webview_window("main");
  if (!window)
    return std::unexpected(std::string(kFocusFailedText));
  const bool visible = window->visible();
  const bool minimized = window->minimized();
  const bool focused = window->focused();
  return visible && focused && !minimized;
}

std::expected<void, std::string> show_notification(const platform::App& app, std::string_view title,
                                                   std::string_view body, bool /*test*/) {
  const auto& bridge = native_bridge::initialized();
  if (const auto* failure = std::get_if<std::string>(&bridge))
    return std::unexpected(*failure);
  if (std::holds_alternative<native_bridge::Available>(bridge)) {
    // No native notification centre exists in this build; initialized() never says available.
    return std::unexpected(std::string(kNativeShowFailedText));
  }
  // The desktop's notification service shows title and body only; a test notification looks
  // like any other there.
  auto notifier = app.state<platform::DesktopNotifier>();
  // Text with an embedded NUL is refused before the notifier is called, because an interface
  // taking C strings would cut it off there. A missing notifier gives the same error.
  if (!notifier || title.find('\0') != std::string_view::npos ||
      body.find('\0') != std::string_view::npos || !(*notifier)->show(title, body))
    return std::unexpected(std::string(kFallbackShowFailedText));
  return {};
}

void deliver_event(const platform::App& app, NotificationEvent event) {
  auto coordinator = app.state<NotificationCoordinator>();
  if (!coordinator)
    return;  // set-up registers it before any line can arrive
  // The page hears of each event, candidate or not, and before any desktop work. A failed emit is
  // recorded but does not stop the delivery.
  if (!app.emit(kNotificationPageEvent, to_json(event)))
    (*coordinator)->fail(kRefreshFailedText);
  if (!event.desktop_candidate)
    return;
  // Taken before the task is started, so a burst of events cannot queue more than the permitted
  // number of deliveries. An event that finds no place is not retried here.
  auto permit = (*coordinator)->try_acquire();
  if (!permit) {
    (*coordinator)->fail(kBusyText);
    return;
  }
  auto runtime = app.state<async_runtime::Runtime>();
  if (!runtime) {
    (*coordinator)->fail(kPrepareFailedText);
    return;
  }
  // The permit is move-only, and sharing it lets the task's closure be copied. The place is freed
  // when the last holder lets go, so the early returns and a refused task release it without extra
  // code.
  std::shared_ptr<NotificationCoordinator::Permit> held(std::move(permit));
  const auto delivery = (*runtime)->spawn(
      [app, coordinator = *coordinator, event = std::move(event), held]() mutable {
        run_delivery(app, *coordinator, event);
        // Frees this holder's share as soon as the delivery ends, rather than whenever the runtime
        // destroys the closure.
        held.reset();
      });
  // No thread for it (the user's process limit): failed, as without a runtime.
  if (delivery.refused())
    (*coordinator)->fail(kPrepareFailedText);
}

// The application is looked up for each line instead of being captured, so lines can be registered
// before it exists. Lines that arrive without one are ignored and record no failure.
std::expected<void, std::string> register_lines(
    live::LineRegistry& registry, std::function<std::optional<platform::App>()> find_app) {
  return registry.add_type(kNotificationLineType,
                           [find_app = std::move(find_app)](const live::EventLine& line) {
                             auto app = find_app();
                             if (!app)
                               return live::StdoutEventOutcome::ignored;
                             auto event = parse_notification_event(line.text);
                             if (!event) {
                               // The failure is recorded only if a coordinator is registered, but
                               // the line is reported as rejected either way.
                               if (auto coordinator = app->state<NotificationCoordinator>())
                                 (*coordinator)->fail(kInvalidUpdateText);
                               return live::StdoutEventOutcome::native_event_rejected;
                             }
                             // Delivered means the event was handed on, not that a notification
                             // appeared; later trouble shows up only in the coordinator's failure
                             // text.
                             deliver_event(*app, std::move(*event));
                             return live::StdoutEventOutcome::delivered;
                           });
}

}  // namespace caldermoss::notifications
