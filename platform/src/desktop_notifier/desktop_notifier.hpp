#pragma once

// Desktop notifications where the application has no notification centre of its own: the
// desktop's notification service (org.freedesktop.Notifications) on the session bus.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locking/locking.hpp"

namespace caldermoss::platform {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Hands one notification over; the failure says why in the platform's words (never shown).
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

// The bus address named by DBUS_SESSION_BUS_ADDRESS, else the user's bus socket under
// XDG_RUNTIME_DIR when there is one; nothing when there is no session bus.
std::optional<std::string> session_bus_address();

// "&", "<" and ">" as entities, for a server that reads markup in bodies.
std::string escape_markup(std::string_view text);

class SessionBusNotifier final : public DesktopNotifier {
 public:
  // `address` none: there is no session bus, and every show fails.
  explicit SessionBusNotifier(std::optional<std::string> address, std::string app_name);
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

 private:
  std::optional<std::string> address_;
  std::string app_name_;
};

// Headless: records what it was asked to show and refuses while told to.
class RecordingNotifier final : public DesktopNotifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;
  std::vector<Shown> shown() const;
  void set_refusing(bool refusing);

 private:
  mutable locking::Mutex mutex_;
  std::vector<Shown> shown_ CALDERMOSS_GUARDED_BY(mutex_);
  bool refusing_ CALDERMOSS_GUARDED_BY(mutex_) = false;
};

}  // namespace caldermoss::platform
