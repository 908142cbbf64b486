/*
 * Bounds an inspection by limits, two stop tokens and a deadline. create validates the limits once
 * and records the start time, and later calls to check measure against that start on the same
 * clock. The helpers at the end turn failures of the time formatter and the random source into
 * SourceFault values.
 */
#include "source_fault/inspection.hpp"

#include <fmt/format.h>

#include <utility>

#include "random/random.hpp"
#include "rfc3339/rfc3339.hpp"

namespace caldermoss::source_fault {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The ceiling itself is allowed: 900 s passes against a 900 s ceiling, one nanosecond more does
// not.
bool time_over(nanoseconds value, nanoseconds ceiling) {
  return value < nanoseconds::zero() || value > ceiling;
}

// Drops the fraction, so 1,999,999 ns gives 1. `d` must not be negative, or the unsigned cast
// would wrap.
std::uint64_t whole_millis(nanoseconds d) {
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count());
}

}  // namespace

InspectionControl::InspectionControl(std::stop_token cancel, const InspectionLimits& limits,
                                     const async_runtime::Clock& clock,
                                     async_runtime::TimePoint start)
    : cancel_(std::move(cancel)), start_(start), limits_(limits), clock_(&clock) {}

std::expected<InspectionControl, SourceFault> InspectionControl::create(
    std::stop_token cancel, const InspectionLimits& limits, const async_runtime::Clock& clock) {
  // Zero limits are accepted; a zero deadline makes the first check report the time as exceeded.
  if (limits.max_entries > kMaxEntriesCeiling || limits.max_total_bytes > kMaxTotalBytesCeiling ||
      limits.max_file_bytes > kMaxFileBytesCeiling ||
      limits.max_history_bytes > kMaxHistoryBytesCeiling || limits.max_depth > kMaxDepthCeiling ||
      time_over(limits.deadline, kDeadlineCeiling) ||
      time_over(limits.stop_grace, kStopGraceCeiling)) {
    return std::unexpected(SourceFault(SourceFault::Kind::LimitExceeded));
  }
  return InspectionControl(std::move(cancel), limits, clock, clock.now());
}

std::expected<void, SourceFault> InspectionControl::check() const {
  if (cancel_.stop_requested()) {
    return std::unexpected(SourceFault(SourceFault::Kind::Cancelled));
  }
  // Until attach_parent is called this token has no stop state and reads as not stopped.
  if (parent_.stop_requested()) {
    return std::unexpected(SourceFault(SourceFault::Kind::Cancelled));
  }
  const nanoseconds elapsed = clock_->now() - start_;
  // Reaching the deadline exactly already counts. Cancellation is tested earlier, so it wins when
  // both hold.
  if (elapsed >= limits_.deadline) {
    return std::unexpected(SourceFault::bound_exceeded(
        SourceLimit::ElapsedMillis, whole_millis(limits_.deadline), whole_millis(elapsed)));
  }
  return {};
}

std::expected<std::string, SourceFault> rfc3339(std::chrono::system_clock::time_point instant) {
  auto text = caldermoss::rfc3339::format(instant);
  if (!text)
    return std::unexpected(SourceFault(SourceFault::Kind::EvidenceIncomplete));
  return *std::move(text);
}

// Reads the wall clock, not a control's clock, so the text is unrelated to deadline timing.
std::expected<std::string, SourceFault> now() {
  return rfc3339(std::chrono::system_clock::now());
}

std::expected<std::string, SourceFault> new_ref() {
  auto id = random::uuid_v4();
  if (!id)
    return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
  return *std::move(id);
}

}  // namespace caldermoss::source_fault
