#pragma once

// The three anonymous usage events: an installation became active, the user was active in the
// main window on a day, and the agent service finished a first useful task. Each is reserved
// in the consent file before it is sent, so it goes out at most once per installation (or per
// day), and only while usage reporting is on. A delivery that fails is not repeated.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "product/operations/service/operations.hpp"

namespace caldermoss::product_operations::usage_events {

inline constexpr std::size_t kMaxSignalBytes = 256;
inline constexpr std::size_t kMaxReplyBytes = 4096;
inline constexpr std::chrono::seconds kPreparationWait{5};
inline constexpr std::chrono::seconds kDeliveryDeadline{5};
inline constexpr std::string_view kSignalType = "product_activity.first_useful_task";

enum class Kind : std::size_t {
  installation_activated = 0,
  foreground_activity = 1,
  first_useful_task = 2
};

struct MetricRequest {
  std::string name;
  Kind kind = Kind::installation_activated;
  // The one property an event of these kinds carries: "pointer" or "keyboard".
  std::optional<std::string> activity;
  std::chrono::system_clock::time_point occurred;
  std::optional<std::uint64_t> expected_revision;
};

// The one answer of a metric task: true once its mark is reserved (now or before).
class Outcome {
 public:
  void set(bool value);
  // False when the task ended without answering or `until` passed.
  bool wait(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<bool> value_;
};

// Admits one event of a kind at a time and starts its task; never blocks. None when declined.
std::shared_ptr<Outcome> schedule_metric(const std::shared_ptr<ProductOperations>& operations,
                                         MetricRequest request);
// The one-time activation event, at the current time, without waiting.
void record_activation(const std::shared_ptr<ProductOperations>& operations);
// One output line of the agent service: schedules the first-useful-task event when the line is
// that signal. Anything else is ignored.
void accepted_sidecar_result(const std::shared_ptr<ProductOperations>& operations,
                             std::string_view line);

// The batch body for the analytics service, or none when the event's properties are no object.
std::optional<std::string> capture_body(const json::Value& event, std::string_view token);
// Whether a batch acknowledgement says the service took the batch.
bool acknowledged(std::string_view reply);

}  // namespace caldermoss::product_operations::usage_events
