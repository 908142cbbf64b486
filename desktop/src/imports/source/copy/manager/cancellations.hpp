#pragma once

// Stop sources of running copy operations, found again by the later events of the same operation.
// The registry keeps no operation alive: it holds weak references and prunes the dead ones.

#include <chrono>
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

#include "async_runtime/clock.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_copy_manager {

struct CopyCancellation {
  std::stop_source copy_stop;
  std::stop_source recovery_stop;
  std::mutex recovery_mutex;
  std::optional<async_runtime::TimePoint> recovery_started;
};

// Held while a recovery check of one operation runs; dropping it ends the check.
class RecoveryCheck {
 public:
  static std::optional<RecoveryCheck> begin(std::shared_ptr<CopyCancellation> cancellation,
                                            async_runtime::TimePoint now);
  RecoveryCheck(RecoveryCheck&&) noexcept = default;
  RecoveryCheck& operator=(RecoveryCheck&&) noexcept = default;
  ~RecoveryCheck();

 private:
  explicit RecoveryCheck(std::shared_ptr<CopyCancellation> c) : cancellation_(std::move(c)) {}
  std::shared_ptr<CopyCancellation> cancellation_;
};

inline constexpr std::chrono::seconds kRecoveryCheckShown{150};

class CopyCancellations {
 public:
  // `clock` must outlive the registry.
  explicit CopyCancellations(const async_runtime::Clock& clock = async_runtime::steady_clock())
      : clock_(&clock) {}

  // The operation's cancellation, created when none lives, with the event's stops requested: any
  // stop or recovery stops an ordinary copy; only both at once stop a recovery.
  std::expected<std::shared_ptr<CopyCancellation>, source_fault::SourceFault> receive(
      std::string_view import_ref, std::string_view operation_ref, bool stop_requested,
      bool recovery);
  // A recovery check of the import began less than 150 seconds ago and is still held.
  bool is_checking(std::string_view import_ref) const;
  async_runtime::TimePoint now() const { return clock_->now(); }

 private:
  const async_runtime::Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<CopyCancellation>> map_;
};

}  // namespace caldermoss::imports::source_copy_manager
