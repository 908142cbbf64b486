/*
 * Keeps the icon's badge in step with the newest unread count, using a counter as snapshot token
 * and a memory of the last label set, both under one mutex.
 */
#include "product/notifications/dock_badge/dock_badge.hpp"

#include <fmt/format.h>

#include "app_badge/app_badge.hpp"

namespace caldermoss::notifications {

std::optional<std::string> badge_label(std::uint64_t count) {
  if (count == 0)
    return std::nullopt;
  if (count > 99)
    return std::string("99+");
  return fmt::format("{}", count);
}

std::expected<std::uint64_t, std::string> DockBadge::begin_snapshot() {
  std::lock_guard lock(mutex_);
  return ++snapshots_;  // wraps at its end, like any counter of this width
}

std::expected<bool, std::string> DockBadge::apply(std::uint64_t token, std::uint64_t unread,
                                                  const platform::App& app) {
  std::lock_guard lock(mutex_);
  // If list A takes token 1 and list B token 2, A's reply is dropped even when it arrives last.
  if (token != snapshots_)
    return false;
  auto label = badge_label(unread);
  // Labels are compared, not counts, so going from 120 to 150 unread leaves "99+" alone.
  if (applied_ && *applied_ == label)
    return false;
  if (!app.get_webview_window("main"))
    return std::unexpected(std::string(kBadgeFailedText));
  auto badge = app.state<platform::AppBadge>();
  if (!badge || !(*badge)->set_label(label))
    return std::unexpected(std::string(kBadgeFailedText));
  // Remembered only after success, so a failed attempt is tried again by the next current
  // snapshot.
  applied_ = std::move(label);
  return true;
}

}  // namespace caldermoss::notifications
