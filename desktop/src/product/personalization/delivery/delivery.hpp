#pragma once

// The agent service's personalization change lines, passed to every window. A change line that
// cannot be checked or delivered leaves the page showing a state that is no longer true, so the
// application stops rather than go on.

#include <atomic>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::personalization::delivery {

inline constexpr std::string_view kEvent = "caldermoss://personalization-changed";
inline constexpr std::string_view kUndeliveredText =
    "Personalization updates could not be delivered. Restart Caldermoss to continue.";

enum class Delivery : int { rejected = 0, delivered = 1, not_mine = 2 };

// What delivery needs of the application, so the stop path can be watched in a test.
struct Actions {
  std::function<void(std::string_view line)> write_stderr;
  // Posts the exit request with status 1 to the run loop; false when it cannot be posted.
  std::function<bool()> request_exit;
  // Ends the process at once with status 1.
  std::function<void()> end_now;
};

// The application's own: standard error and its run loop's exit.
Actions app_actions(std::function<std::optional<platform::App>()> find_app);

class ChangeDelivery {
 public:
  explicit ChangeDelivery(Actions actions) : actions_(std::move(actions)) {}

  // not_mine for any line whose `type` is not the change type; otherwise delivered to every
  // window through `sink`, or rejected after the stop path.
  Delivery deliver(std::string_view line, sidecar::live_event_delivery::EventSink& sink);

 private:
  void stop();

  Actions actions_;
  // The stop path runs once: the first exit request starts the coordinated shutdown, and a
  // second one must not cut it short.
  std::atomic<bool> stopping_{false};
};

// Fills the router's personalization slot.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry, std::shared_ptr<ChangeDelivery> delivery);

}  // namespace caldermoss::personalization::delivery
