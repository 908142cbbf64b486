#pragma once

// Limits and cancellation shared by every native source step, and small helpers the steps use
// for timestamps and fresh references.

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>

#include "async_runtime/clock.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::source_fault {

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

class InspectionControl {
 public:
  // Refuses limits above a ceiling (and negative times) with LimitExceeded; the deadline runs from
  // this call on `clock`, which must outlive the control. A default token never cancels.
  static std::expected<InspectionControl, SourceFault> create(
      std::stop_token cancel, const InspectionLimits& limits,
      const async_runtime::Clock& clock = async_runtime::steady_clock());

  // Cancelled when the control's token or its parent token is stopped (checked in that order),
  // then BoundExceeded(ElapsedMillis) once the deadline is reached. Changes nothing.
  std::expected<void, SourceFault> check() const;

  // A second token, for example the whole operation's, that also cancels this control.
  void attach_parent(std::stop_token parent) { parent_ = std::move(parent); }

  const InspectionLimits& limits() const { return limits_; }
  const std::stop_token& cancel_token() const { return cancel_; }
  const std::stop_token& parent_token() const { return parent_; }
  // Either token stopped; the deadline is not looked at.
  bool cancel_requested() const { return cancel_.stop_requested() || parent_.stop_requested(); }
  async_runtime::TimePoint start() const { return start_; }
  // The control's own clock, for steps that time themselves or wait against it.
  const async_runtime::Clock& clock() const { return *clock_; }
  async_runtime::TimePoint now() const { return clock_->now(); }
  async_runtime::Deadline deadline() const {
    return async_runtime::Deadline::at(*clock_, start_ + limits_.deadline);
  }

 private:
  InspectionControl(std::stop_token cancel, const InspectionLimits& limits,
                    const async_runtime::Clock& clock, async_runtime::TimePoint start);

  std::stop_token parent_;
  std::stop_token cancel_;
  async_runtime::TimePoint start_;
  InspectionLimits limits_;
  const async_runtime::Clock* clock_;
};

// The current UTC time as RFC 3339 ("2026-03-10T08:15:30.25Z"; no fraction when it is zero).
std::expected<std::string, SourceFault> now();
// The same for a given instant; EvidenceIncomplete outside the years 0 to 9999.
std::expected<std::string, SourceFault> rfc3339(std::chrono::system_clock::time_point instant);

// A fresh lower-case version-4 identifier for an operation, a lease or a record;
// DependencyUnavailable when the random source fails.
std::expected<std::string, SourceFault> new_ref();

}  // namespace caldermoss::source_fault

// Every control can be handed to the file helpers.
#include "source_fault/file_walk.hpp"  // IWYU pragma: export
