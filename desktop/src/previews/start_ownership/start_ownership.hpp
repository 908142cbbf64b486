#pragma once

// The preview starts in flight, so that a stop can cancel a start that has not launched yet (or
// make it take back what it launched), so that a new start of the same preview waits until an
// earlier cancelled one has unwound, and so that restart preparation and exit can refuse new
// starts and see whether one still runs.
//
// The wait for cancelled overlapping starts is bounded: a start that never unwinds must not hold
// every later start, nor an update waiting for the registry to drain.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"

namespace caldermoss::previews::start_ownership {

inline constexpr std::string_view kCancelledText =
    "The preview start was cancelled before it launched.";

inline constexpr std::chrono::seconds kOverlapWaitLimit{30};
// How long one request of a start may take: an agent service that holds one must not hold the
// start, and its registration, with it.
inline constexpr std::chrono::seconds kRequestLimit{60};

// What a start covers: the whole stack, the project's unnamed single preview, or one preview.
struct StartScope {
  enum class Kind { project, default_preview, preview };
  Kind kind = Kind::project;
  std::string preview_id;

  static StartScope project() { return {Kind::project, {}}; }
  static StartScope default_preview() { return {Kind::default_preview, {}}; }
  static StartScope preview(std::string id) { return {Kind::preview, std::move(id)}; }
  // A named preview when an id is given, the unnamed one otherwise.
  static StartScope single(const std::optional<std::string>& id) {
    return id ? preview(*id) : default_preview();
  }
};

bool overlap(const StartScope& a, const StartScope& b);

struct PendingStart {
  explicit PendingStart(StartScope s) : scope(std::move(s)) {}
  const StartScope scope;
  // Only ever goes from false to true.
  std::atomic<bool> cancelled{false};
  // Requested with the cancellation: a request still before the launch ends at once.
  std::stop_source stopped;
};

class PreviewStartOwnership;

// What bounds each request of one start: its own time limit from when it begins, and, before
// the launch, the start's cancellation.
struct RequestBound {
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration limit = kRequestLimit;
  std::stop_token cancelled;  // requested once the start is cancelled

  async_runtime::Deadline deadline() const { return async_runtime::Deadline::after(*clock, limit); }
};

// Held by a running start; releasing it (on every way out) removes the start and wakes waiters.
class PendingStartGuard {
 public:
  PendingStartGuard(PendingStartGuard&& other) noexcept;
  PendingStartGuard& operator=(PendingStartGuard&& other) noexcept;
  PendingStartGuard(const PendingStartGuard&) = delete;
  PendingStartGuard& operator=(const PendingStartGuard&) = delete;
  ~PendingStartGuard();

  bool cancelled() const;
  // The bound of the start's requests; it stays valid after the guard has moved on.
  RequestBound request_bound() const;
  // A start of the same project registered before this one, overlapping it and cancelled, is
  // still registered.
  bool follows_cancelled_overlap() const;
  // Until no such start is left: the cancellation text when this start is cancelled meanwhile,
  // or when the earlier ones have not unwound within the owner's limit.
  std::expected<void, std::string> wait_for_cancelled_overlaps(std::stop_token stop = {});
  void release();

 private:
  friend class PreviewStartOwnership;
  PendingStartGuard(std::shared_ptr<PreviewStartOwnership> owner, std::string project_id,
                    std::shared_ptr<PendingStart> start);

  std::shared_ptr<PreviewStartOwnership> owner_;
  std::string project_id_;
  std::shared_ptr<PendingStart> start_;
};

class PreviewStartOwnership : public std::enable_shared_from_this<PreviewStartOwnership> {
 public:
  struct Options {
    const async_runtime::Clock* clock = &async_runtime::steady_clock();
    async_runtime::Duration overlap_wait_limit = kOverlapWaitLimit;
    async_runtime::Duration request_limit = kRequestLimit;
  };
  static std::shared_ptr<PreviewStartOwnership> create(
      std::shared_ptr<admission::NativeAdmission> admission, Options options);
  static std::shared_ptr<PreviewStartOwnership> create(
      std::shared_ptr<admission::NativeAdmission> admission) {
    return create(std::move(admission), Options{});
  }

  // Refused with the gate's text once restart preparation or exit closed it.
  std::expected<PendingStartGuard, std::string> begin(std::string project_id, StartScope scope);
  // Without an id: the project's starts of its unnamed preview; with one: that preview's.
  // Stack starts are left alone.
  void cancel_preview(std::string_view project_id, const std::optional<std::string>& preview_id);
  // Every start of the project.
  void cancel_project(std::string_view project_id);
  bool is_idle() const;
  const std::shared_ptr<admission::NativeAdmission>& admission() const { return admission_; }

  PreviewStartOwnership(std::shared_ptr<admission::NativeAdmission> admission, Options options);

 private:
  friend class PendingStartGuard;
  void cancel_where(std::string_view project_id,
                    const std::function<bool(const PendingStart&)>& chosen);
  bool follows_locked(const std::string& project_id, const PendingStart& own) const;
  void release(const std::string& project_id, const std::shared_ptr<PendingStart>& start);

  std::shared_ptr<admission::NativeAdmission> admission_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, std::vector<std::shared_ptr<PendingStart>>, std::less<>> pending_;
};

// The common run of a start once registered: wait for cancelled overlaps, build the body, launch
// unless cancelled meanwhile, and withdraw what was launched when the start was cancelled while
// the launch ran. The guard is released before the outcome returns.
//   build:    () -> std::expected<Body, std::string>
//   launch:   (Body) -> std::expected<Record, std::string>
//   withdraw: () -> std::expected<Record, std::string>
template <class Record, class Build, class Launch, class Withdraw>
std::expected<Record, std::string> run_owned_start(PendingStartGuard guard, Build&& build,
                                                   Launch&& launch, Withdraw&& withdraw,
                                                   std::stop_token stop = {}) {
  if (auto waited = guard.wait_for_cancelled_overlaps(stop); !waited)
    return std::unexpected(std::move(waited.error()));
  auto body = build();
  // A cancellation is told in place of whatever the building found.
  if (guard.cancelled())
    return std::unexpected(std::string(kCancelledText));
  if (!body)
    return std::unexpected(std::move(body.error()));
  std::expected<Record, std::string> launched = launch(std::move(*body));
  std::expected<Record, std::string> outcome = guard.cancelled() ? withdraw() : std::move(launched);
  guard.release();
  return outcome;
}

}  // namespace caldermoss::previews::start_ownership
