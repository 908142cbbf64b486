/*
 * Keeps one shared set of stop sources per pair of import and operation, so that a later event
 * reaches the work an earlier event of the same operation started. The map holds weak references:
 * whoever gets a pointer from receive must keep it for as long as the operation should be found. A
 * recovery check marks its start time in that shared object. is_checking reads the mark with the
 * registry's mutex taken first and the object's second.
 */
#include "imports/source/copy/manager/cancellations.hpp"

#include <iterator>

namespace caldermoss::imports::source_copy_manager {

std::optional<RecoveryCheck> RecoveryCheck::begin(std::shared_ptr<CopyCancellation> cancellation,
                                                  async_runtime::TimePoint now) {
  std::lock_guard lock(cancellation->recovery_mutex);
  if (cancellation->recovery_started)
    return std::nullopt;
  cancellation->recovery_started = now;
  return RecoveryCheck(std::move(cancellation));
}

RecoveryCheck::~RecoveryCheck() {
  // A moved-from check has lost its pointer and must not clear the mark its successor still holds.
  if (!cancellation_)
    return;
  std::lock_guard lock(cancellation_->recovery_mutex);
  cancellation_->recovery_started.reset();
}

std::expected<std::shared_ptr<CopyCancellation>, source_fault::SourceFault>
CopyCancellations::receive(std::string_view import_ref, std::string_view operation_ref,
                           bool stop_requested, bool recovery) {
  std::lock_guard lock(mutex_);
  for (auto it = map_.begin(); it != map_.end();)
    it = it->second.expired() ? map_.erase(it) : std::next(it);
  auto key = std::make_pair(std::string(import_ref), std::string(operation_ref));
  std::shared_ptr<CopyCancellation> cancellation = map_[key].lock();
  if (!cancellation) {
    cancellation = std::make_shared<CopyCancellation>();
    map_[key] = cancellation;
  }
  if (stop_requested || recovery)
    cancellation->copy_stop.request_stop();
  if (stop_requested && recovery)
    cancellation->recovery_stop.request_stop();
  return cancellation;
}

bool CopyCancellations::is_checking(std::string_view import_ref) const {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  for (const auto& [key, weak] : map_) {
    if (key.first != import_ref)
      continue;
    auto cancellation = weak.lock();
    if (!cancellation)
      continue;
    std::lock_guard started_lock(cancellation->recovery_mutex);
    // The cast drops fractions: an age of 149.9 seconds counts as 149 and still shows, 150.0 does
    // not.
    if (cancellation->recovery_started &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *cancellation->recovery_started) <
            kRecoveryCheckShown) {
      return true;
    }
  }
  return false;
}

}  // namespace caldermoss::imports::source_copy_manager
