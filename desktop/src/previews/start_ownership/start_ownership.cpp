/*
 * Keeps, for each project, a list of preview starts in the order they registered, guarded by one
 * mutex. begin() passes the admission gate, appends an entry and hands back a guard that shares
 * it. Cancelling only marks an entry and signals its stop; the entry leaves the list when its
 * guard releases it. A later start can therefore still see a cancelled earlier one that is
 * unwinding, and waits on changed_ until it is gone.
 */
#include "previews/start_ownership/start_ownership.hpp"

#include <algorithm>

namespace caldermoss::previews::start_ownership {

// A project scope overlaps every scope. Otherwise the kinds must match: the unnamed preview never
// overlaps a named one, and preview "a" overlaps "a" but not "b".
bool overlap(const StartScope& a, const StartScope& b) {
  using K = StartScope::Kind;
  if (a.kind == K::project || b.kind == K::project)
    return true;
  if (a.kind != b.kind)
    return false;
  return a.kind == K::default_preview || a.preview_id == b.preview_id;
}

PendingStartGuard::PendingStartGuard(std::shared_ptr<PreviewStartOwnership> owner,
                                     std::string project_id, std::shared_ptr<PendingStart> start)
    : owner_(std::move(owner)), project_id_(std::move(project_id)), start_(std::move(start)) {}

PendingStartGuard::PendingStartGuard(PendingStartGuard&& other) noexcept
    : owner_(std::move(other.owner_)),
      project_id_(std::move(other.project_id_)),
      start_(std::move(other.start_)) {}

PendingStartGuard& PendingStartGuard::operator=(PendingStartGuard&& other) noexcept {
  if (this != &other) {
    // The entry held so far must leave the list first; overwriting the pointers alone would leave
    // it registered for good, and is_idle() would stay false.
    release();
    owner_ = std::move(other.owner_);
    project_id_ = std::move(other.project_id_);
    start_ = std::move(other.start_);
  }
  return *this;
}

PendingStartGuard::~PendingStartGuard() {
  release();
}

void PendingStartGuard::release() {
  if (!owner_ || !start_)
    return;
  // Emptying the members first makes a repeated release return at the check above, as when the
  // destructor follows an explicit release. The local pointer also keeps the registry alive
  // through the call.
  auto owner = std::move(owner_);
  auto start = std::move(start_);
  owner->release(project_id_, start);
}

bool PendingStartGuard::cancelled() const {
  return start_ && start_->cancelled.load(std::memory_order_acquire);
}

// A guard already released or moved from gives the default bound: the steady clock, 60 seconds and
// a token that is never stopped.
RequestBound PendingStartGuard::request_bound() const {
  if (!owner_ || !start_)
    return {};
  return RequestBound{owner_->options_.clock, owner_->options_.request_limit,
                      start_->stopped.get_token()};
}

bool PendingStartGuard::follows_cancelled_overlap() const {
  if (!owner_ || !start_)
    return false;
  std::lock_guard lock(owner_->mutex_);
  return owner_->follows_locked(project_id_, *start_);
}

std::expected<void, std::string> PendingStartGuard::wait_for_cancelled_overlaps(
    std::stop_token stop) {
  if (!owner_ || !start_)
    return std::unexpected(std::string(kCancelledText));
  // Fixed once before the wait, so wake-ups caused by other starts do not extend it.
  const auto deadline =
      async_runtime::Deadline::after(*owner_->options_.clock, owner_->options_.overlap_wait_limit);
  std::unique_lock lock(owner_->mutex_);
  // Checked under the registry's lock, which every cancel and release takes before it signals,
  // so no wake-up is lost between a check and the wait.
  const auto settled = [&] { return cancelled() || !owner_->follows_locked(project_id_, *start_); };
  const bool ready = deadline.clock().wait_until(lock, owner_->changed_, deadline.when(),
                                                 std::move(stop), settled);
  // The wait also settles when this start is itself cancelled, so a true result alone does not
  // mean that the way is free.
  if (!ready || cancelled())
    return std::unexpected(std::string(kCancelledText));
  return {};
}

PreviewStartOwnership::PreviewStartOwnership(std::shared_ptr<admission::NativeAdmission> admission,
                                             Options options)
    : admission_(std::move(admission)), options_(options) {}

std::shared_ptr<PreviewStartOwnership> PreviewStartOwnership::create(
    std::shared_ptr<admission::NativeAdmission> admission, Options options) {
  return std::make_shared<PreviewStartOwnership>(std::move(admission), options);
}

std::expected<PendingStartGuard, std::string> PreviewStartOwnership::begin(std::string project_id,
                                                                           StartScope scope) {
  if (!admission_)
    return std::unexpected(std::string(admission::kPreparingToRestart));
  // Gate first, then the registry: closing the gate waits for a registration under way.
  auto entered = admission_->enter();
  if (!entered)
    return std::unexpected(std::move(entered.error()));
  auto start = std::make_shared<PendingStart>(std::move(scope));
  {
    std::lock_guard lock(mutex_);
    // Appending keeps registration order, which follows_locked relies on to tell earlier starts
    // from later ones.
    pending_[project_id].push_back(start);
  }
  // Held until the entry is listed; letting go sooner would allow the gate to close and the
  // registry to look idle while this start was still about to join.
  entered->release();
  // shared_from_this needs an instance owned by a shared_ptr, as create() makes it; otherwise it
  // throws std::bad_weak_ptr.
  return PendingStartGuard(shared_from_this(), std::move(project_id), std::move(start));
}

void PreviewStartOwnership::cancel_preview(std::string_view project_id,
                                           const std::optional<std::string>& preview_id) {
  const StartScope target = StartScope::single(preview_id);
  // Matches equal scopes, not overlapping ones: overlap() would also pick the project's stack
  // starts. For the unnamed preview both ids are empty and compare equal.
  cancel_where(project_id, [&](const PendingStart& start) {
    return start.scope.kind == target.kind && start.scope.preview_id == target.preview_id;
  });
}

void PreviewStartOwnership::cancel_project(std::string_view project_id) {
  cancel_where(project_id, [](const PendingStart&) { return true; });
}

void PreviewStartOwnership::cancel_where(std::string_view project_id,
                                         const std::function<bool(const PendingStart&)>& chosen) {
  std::vector<std::shared_ptr<PendingStart>> cancelled;
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(project_id); it != pending_.end()) {
      for (const auto& start : it->second) {
        if (chosen(*start)) {
          // Set before the stop is requested, so a callback run by that stop already finds the
          // start cancelled.
          start->cancelled.store(true);
          // The extra reference keeps the entry alive once the lock is gone, when its guard may
          // release it at any moment.
          cancelled.push_back(start);
        }
      }
    }
  }
  changed_.notify_all();
  // Outside the lock: stopping runs the requests' own callbacks.
  for (const auto& start : cancelled)
    start->stopped.request_stop();
}

bool PreviewStartOwnership::is_idle() const {
  std::lock_guard lock(mutex_);
  return pending_.empty();
}

bool PreviewStartOwnership::follows_locked(const std::string& project_id,
                                           const PendingStart& own) const {
  auto it = pending_.find(project_id);
  if (it == pending_.end())
    return false;
  for (const auto& earlier : it->second) {
    // The search ends at the start's own entry, so later ones never count and two starts cannot
    // wait for each other. With A, B, C on one preview and A cancelled, B and C wait for A, while
    // A waits for nobody.
    if (earlier.get() == &own)
      return false;
    if (overlap(earlier->scope, own.scope) && earlier->cancelled.load(std::memory_order_acquire))
      return true;
  }
  return false;
}

void PreviewStartOwnership::release(const std::string& project_id,
                                    const std::shared_ptr<PendingStart>& start) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(project_id); it != pending_.end()) {
      std::erase(it->second, start);
      // An emptied list is dropped because is_idle() tests only whether the map has entries.
      if (it->second.empty())
        pending_.erase(it);
    }
  }
  changed_.notify_all();
}

}  // namespace caldermoss::previews::start_ownership
