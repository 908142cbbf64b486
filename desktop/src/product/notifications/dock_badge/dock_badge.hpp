#pragma once

// The unread count on the application's icon. Counts come only from list replies; a snapshot
// token taken before each list request makes sure that a reply which left the agent service
// before a later list or mark-read never overwrites the badge, and the same label is never set
// twice.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace caldermoss::notifications {

inline constexpr std::string_view kBadgeFailedText =
    "Caldermoss could not update its notification badge.";

// None for 0, the count for 1 to 99, "99+" above.
std::optional<std::string> badge_label(std::uint64_t count);

class DockBadge {
 public:
  // The token of a new snapshot; every earlier token is stale from now on.
  std::expected<std::uint64_t, std::string> begin_snapshot();
  // Sets the label for `unread` through the main window when `token` is still the latest
  // snapshot and the label differs from the one applied. True when the badge was changed.
  std::expected<bool, std::string> apply(std::uint64_t token, std::uint64_t unread,
                                         const platform::App& app);

 private:
  std::mutex mutex_;
  // Outer none: nothing applied yet, so the first apply always reaches the icon and clears a
  // badge left from an earlier run.
  std::optional<std::optional<std::string>> applied_;
  std::uint64_t snapshots_ = 0;
};

}  // namespace caldermoss::notifications
