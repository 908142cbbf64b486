#pragma once

// Limits and cancellation shared by every native source step, and small helpers the steps use
// for timestamps and fresh references.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "project_imports/source_fault/source_fault.hpp"

namespace caldermoss::project_imports::source_fault {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// A flag only ever goes from clear to raised; every thread of a run sees it.
inline void raise_flag(const CancelFlag& flag) {
  flag->store(true, std::memory_order_release);
}
inline bool flag_raised(const CancelFlag& flag) {
  return flag->load(std::memory_order_acquire);
}

// Ceilings that no caller may exceed.
inline constexpr std::uint64_t kMaxEntriesCeiling = 100000;
inline constexpr std::uint64_t kMaxTotalBytesCeiling = 2147483648ULL;    // 2 GiB
inline constexpr std::uint64_t kMaxFileBytesCeiling = 268435456ULL;      // 256 MiB
inline constexpr std::uint64_t kMaxHistoryBytesCeiling = 4294967296ULL;  // 4 GiB
inline constexpr std::uint64_t kMaxDepthCeiling = 64;
inline constexpr std::chrono::nanoseconds kDeadlineCeiling = std::chrono::seconds(900);
inline constexpr std::chrono::nanoseconds kStopGraceCeiling = std::chrono::seconds(10);

struct InspectionLimits {
  std::uint64_t max_entries = kMaxEntriesCeiling;
  std::uint64_t max_total_bytes = kMaxTotalBytesCeiling;
  std::uint64_t max_file_bytes = kMaxFileBytesCeiling;
  std::uint64_t max_history_bytes = kMaxHistoryBytesCeiling;
  std::uint64_t max_depth = kMaxDepthCeiling;
  std::chrono::nanoseconds deadline = kDeadlineCeiling;
  std::chrono::nanoseconds stop_grace = kStopGraceCeiling;

  // The count ceilings with the caller's own time limits.
  static InspectionLimits with_times(std::chrono::nanoseconds deadline,
                                     std::chrono::nanoseconds stop_grace) {
    InspectionLimits limits;
    limits.deadline = deadline;
    limits.stop_grace = stop_grace;
    return limits;
  }
};

// A monotonic clock; tests pass their own to reach a deadline without waiting for it.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class InspectionControl {
 public:
  // Refuses limits above a ceiling (and negative times) with LimitExceeded; the deadline runs from
  // this call.
  static std::expected<InspectionControl, SourceFault> create(CancelFlag cancel,
                                                              const InspectionLimits& limits,
                                                              MonotonicClock clock = {});

  // Cancelled when the control's flag or its parent flag is set (checked in that order), then
  // BoundExceeded(ElapsedMillis) once the deadline is reached. Changes nothing.
  std::expected<void, SourceFault> check() const;

  // A second flag, for example the whole operation's, that also cancels this control.
  void attach_parent(CancelFlag parent) { parent_ = std::move(parent); }

  const InspectionLimits& limits() const { return limits_; }
  const CancelFlag& cancel_flag() const { return cancel_; }
  const CancelFlag& parent_flag() const { return parent_; }
  std::chrono::steady_clock::time_point start() const { return start_; }
  // The control's own clock, for steps that time themselves against it.
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  InspectionControl(CancelFlag cancel, const InspectionLimits& limits, MonotonicClock clock,
                    std::chrono::steady_clock::time_point start);

  CancelFlag parent_;
  CancelFlag cancel_;
  std::chrono::steady_clock::time_point start_;
  InspectionLimits limits_;
  MonotonicClock clock_;
};

// The current UTC time as RFC 3339 ("2026-03-10T08:15:30.25Z"; no fraction when it is zero).
std::expected<std::string, SourceFault> now();
// The same for a given instant; EvidenceIncomplete outside the years 0 to 9999.
std::expected<std::string, SourceFault> rfc3339(std::chrono::system_clock::time_point instant);

// A fresh lower-case version-4 identifier for an operation, a lease or a record;
// DependencyUnavailable when the random source fails.
std::expected<std::string, SourceFault> new_ref();

}  // namespace caldermoss::project_imports::source_fault

// Every control can be handed to the file helpers.
#include "project_imports/source_fault/file_walk.hpp"  // IWYU pragma: export
