#pragma once

// The application's badge label on its icon. This build has no dock or task bar to draw it on,
// so the stand-in records each label it is asked to set, and can be told to refuse, as a
// desktop's icon service can when the request cannot be handed over.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "locking/locking.hpp"

namespace caldermoss::platform {

class AppBadge {
 public:
  // Sets the label, or clears the badge for none. Never waits for the icon to change.
  std::expected<void, std::string> set_label(std::optional<std::string> label);

  // Tests: every label set so far, in order (none for a clear), and a refusal switch.
  std::vector<std::optional<std::string>> labels() const;
  void set_refusing(bool refusing);

 private:
  mutable locking::Mutex mutex_;
  std::vector<std::optional<std::string>> labels_ CALDERMOSS_GUARDED_BY(mutex_);
  bool refusing_ CALDERMOSS_GUARDED_BY(mutex_) = false;
};

}  // namespace caldermoss::platform
