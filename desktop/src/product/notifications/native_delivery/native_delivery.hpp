#pragma once

// Desktop delivery of the agent service's notification events, and the coordinator behind it:
// a bounded number of deliveries at once, the badge, and the one failure text the notification
// commands show in their `health`. Background work never fails loudly; it records its text here.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "framework/app.hpp"
#include "product/notifications/dock_badge/dock_badge.hpp"
#include "product/notifications/events/events.hpp"
#include "product/notifications/types/types.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::notifications {

inline constexpr std::string_view kInvalidUpdateText =
    "Caldermoss received an invalid notification update.";
inline constexpr std::string_view kRefreshFailedText =
    "Caldermoss could not refresh notifications.";
inline constexpr std::string_view kBusyText =
    "Desktop notification preparation is busy. Open the notification center for updates.";
inline constexpr std::string_view kTimedOutText = "Desktop notification preparation timed out.";
inline constexpr std::string_view kInvalidDesktopEventText = "Invalid desktop notification event.";
inline constexpr std::string_view kPrepareFailedText =
    "Caldermoss could not prepare a desktop notification.";
inline constexpr std::string_view kFocusFailedText =
    "Caldermoss could not check notification focus.";
inline constexpr std::string_view kInvalidContentText =
    "Caldermoss received invalid desktop notification content.";
inline constexpr std::string_view kFallbackShowFailedText =
    "Caldermoss could not request a desktop notification. Check operating system notification "
    "settings.";
// This build has no notification centre of its own: what the user checks is the desktop's.
inline constexpr std::string_view kNativeShowFailedText = kFallbackShowFailedText;

class NotificationCoordinator {
 public:
  struct Limits {
    std::size_t permits = 8;
    async_runtime::Duration prepare_limit = std::chrono::seconds(5);
  };

  // Holds one delivery's place until it is released.
  class Permit {
   public:
    ~Permit();
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

   private:
    friend class NotificationCoordinator;
    explicit Permit(NotificationCoordinator& owner) : owner_(&owner) {}
    NotificationCoordinator* owner_;
  };

  NotificationCoordinator() : NotificationCoordinator(Limits{}) {}
  explicit NotificationCoordinator(Limits limits) : limits_(limits) {}

  void fail(std::string_view text);
  void clear();
  // A recorded failure replaces whatever the agent service reported.
  void augment(NotificationHealth& health) const;
  std::optional<std::string> failure() const;

  DockBadge& badge() { return badge_; }
  // Never waits: none when every permit is taken.
  std::unique_ptr<Permit> try_acquire();
  async_runtime::Duration prepare_limit() const { return limits_.prepare_limit; }

 private:
  Limits limits_;
  DockBadge badge_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
  std::mutex permits_mutex_;
  std::size_t taken_ = 0;
};

// Whether the main window has the user's attention: visible, focused and not minimised.
std::expected<bool, std::string> focused_main_window(const platform::App& app);

// Hands one notification to the desktop; the failure is a fixed text.
std::expected<void, std::string> show_notification(const platform::App& app, std::string_view title,
                                                   std::string_view body, bool test);

// Passes the event to the page and, for a desktop candidate, starts one delivery task on the
// application's runtime without waiting for it.
void deliver_event(const platform::App& app, NotificationEvent event);

// The agent service's notification line. `find_app` gives the running application, if any.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::function<std::optional<platform::App>()> find_app);

}  // namespace caldermoss::notifications
