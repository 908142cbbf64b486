#pragma once

// The application's badge label on its icon. This build has no dock or task bar to draw it on,
// so the stand-in records each label it is asked to set, and can be told to refuse, as a
// desktop's icon service can when the request cannot be handed over.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace caldermoss::platform {

class AppBadge {
 public:
  // Sets the label, or clears the badge for none. Never waits for the icon to change.
  std::expected<void, std::string> set_label(std::optional<std::string> label);

  // Tests: every label set so far, in order (none for a clear), and a refusal switch.
  std::vector<std::optional<std::string>> labels() const;
  void set_refusing(bool refusing);

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> labels_;
  bool refusing_ = false;
};

}  // namespace caldermoss::platform
