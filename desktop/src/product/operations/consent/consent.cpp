/*
 * Keeps the reporting choices in step with the stored record and ties running work to them through
 * leases. Public queries lock mutex_, read the store again and only then answer. A change of
 * consent or a failed read goes through revoke(), which raises the generation and sends it on the
 * channel that leases share. A lease holds while its generation, channel and choices still match,
 * and its holder can wait on the channel without touching ProductPreferences.
 */
#include "product/operations/consent/consent.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace caldermoss::product_operations::consent {

json::Value to_json(const Choices& choices) {
  json::Value out = json::Value::object();
  out["usage"] = choices.usage;
  out["diagnostics"] = choices.diagnostics;
  return out;
}

json::Value to_json(const PreferencesView& view) {
  json::Value out = json::Value::object();
  // A missing record or revision is written as null, so the keys are present in every view.
  out["saved"] = view.saved ? to_json(*view.saved) : json::Value(nullptr);
  out["revision"] = view.revision ? json::Value(*view.revision) : json::Value(nullptr);
  out["effective"] = to_json(view.effective);
  out["status"] = std::string(named_enum::to_string(view.status));
  return out;
}

void GenerationChannel::send(std::uint64_t value) {
  {
    std::lock_guard lock(mutex_);
    state_.value = value;
    // The version advances even when the same value is sent again, so waiters notice each send.
    ++state_.version;
  }
  cv_.notify_all();
}

void GenerationChannel::close() {
  {
    std::lock_guard lock(mutex_);
    state_.closed = true;
  }
  cv_.notify_all();
}

GenerationChannel::Seen GenerationChannel::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool GenerationChannel::wait_changed(std::uint64_t version,
                                     std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping and after each wake-up, so a send that came before the
  // wait is not missed and a spurious wake-up does not count as a change.
  return cv_.wait_until(lock, until, [&] { return state_.closed || state_.version != version; });
}

bool ConsentLease::changed() const {
  const auto now = channel_->current();
  return now.closed || now.version != seen_version_;
}

bool ConsentLease::wait_cancelled(std::chrono::steady_clock::time_point until) const {
  auto version = seen_version_;
  for (;;) {
    const auto now = channel_->current();
    if (now.closed || now.value != generation_)
      return true;
    // The version comes from the same reading as the value just tested. A send that falls between
    // that reading and the wait therefore ends the wait at once, and the loop looks at the value
    // again.
    version = now.version;
    if (!channel_->wait_changed(version, until))
      return false;
  }
}

// Members are initialised in the order of their declaration, so status_ can read snapshot_ only
// because it is declared after it.
ProductPreferences::ProductPreferences(Start start)
    : channel_(std::make_shared<GenerationChannel>()),
      data_dir_(std::move(start.data_dir)),
      now_ms_(start.now_ms ? std::move(start.now_ms) : NowMs(&system_now_ms)),
      changed_at_ms_(start.changed_at_ms),
      store_(std::move(start.store)),
      snapshot_(std::move(start.snapshot)),
      status_(snapshot_ ? PreferenceStatus::ready : PreferenceStatus::repair_required) {
  if (snapshot_)
    current_revision_ = snapshot_->revision;
}

ProductPreferences::~ProductPreferences() {
  // Leases share ownership of the channel and may outlive this object; closing it wakes their
  // waiters and makes them count as cancelled.
  channel_->close();
}

std::int64_t ProductPreferences::system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Call with mutex_ held. The change time never moves back: with 1000 recorded and a clock now
// showing 900, it stays 1000.
void ProductPreferences::revoke() {
  ++generation_;
  changed_at_ms_ = std::max(changed_at_ms_, now_ms_());
  channel_->send(generation_);
}

// Call with mutex_ held. A store error, an empty store and no store at all are treated alike. A
// good read does not lift a bad status; after construction only a successful save sets ready.
void ProductPreferences::read_current() {
  std::optional<PreferenceSnapshot> read;
  if (store_) {
    if (auto got = store_->read(); got)
      read = std::move(*got);
  }
  if (read) {
    current_revision_ = read->revision;
    // Compare before snapshot_ is replaced below, or a change made in the file would go unnoticed
    // and old leases would stay current.
    if (!snapshot_ || !snapshot_->same_consent(*read))
      revoke();
    if (status_ != PreferenceStatus::save_failed)
      snapshot_ = std::move(read);
    return;
  }
  current_revision_.reset();
  // After a failed save the last known snapshot is kept, so the view can still show the saved
  // choices.
  if (status_ == PreferenceStatus::save_failed) {
    revoke();
    return;
  }
  snapshot_.reset();
  revoke();
  status_ = PreferenceStatus::repair_required;
}

PreferencesView ProductPreferences::make_view() const {
  PreferencesView view;
  view.revision = current_revision_;
  if (snapshot_)
    view.saved = snapshot_->choices();
  // Saved and effective can differ: after a failed save the stored choices are still shown as
  // saved, while effective stays at the default Choices.
  if (status_ == PreferenceStatus::ready && snapshot_)
    view.effective = snapshot_->choices();
  view.status = status_;
  return view;
}

PreferencesView ProductPreferences::view() {
  std::lock_guard lock(mutex_);
  read_current();
  return make_view();
}

PreferencesView ProductPreferences::save(bool usage, bool diagnostics,
                                         std::optional<std::uint64_t> expected_revision) {
  std::lock_guard lock(mutex_);
  // Revoking comes before any step that can fail, so leases under the old choices end even if
  // nothing gets written. The status starts as save_failed so that each early return below reports
  // the failure.
  revoke();
  status_ = PreferenceStatus::save_failed;
  if (!store_ && data_dir_) {
    if (auto opened = PreferenceStore::open(*data_dir_); opened)
      store_ = std::move(*opened);
  }
  if (!store_)
    return make_view();
  std::optional<PreferenceSnapshot> previous;
  if (auto read = store_->read(); read && *read) {
    current_revision_ = (*read)->revision;
    snapshot_ = **read;
    // With revision 4 stored, a caller expecting 3 is refused and gets a view with revision 4 and
    // the stored choices, from which it can try again.
    if (!expected_revision || *expected_revision != (*read)->revision)
      return make_view();
    previous = **read;
  } else {
    // A missing or damaged file is replaced by a fresh record, but only by a caller that saw none.
    current_revision_.reset();
    if (expected_revision)
      return make_view();
  }
  auto next = preference_store::new_snapshot(usage, diagnostics, previous);
  if (!next)
    return make_view();
  if (!store_->write(*next)) {
    // After a failed write it is not known what the store holds, so no revision is reported.
    current_revision_.reset();
    return make_view();
  }
  current_revision_ = next->revision;
  snapshot_ = std::move(*next);
  changed_at_ms_ = std::max(changed_at_ms_, now_ms_());
  status_ = PreferenceStatus::ready;
  return make_view();
}

std::expected<std::optional<ConsentLease>, PreferenceStoreError> ProductPreferences::capture(
    ConsentPurpose purpose) {
  std::lock_guard lock(mutex_);
  read_current();
  if (status_ != PreferenceStatus::ready || !snapshot_)
    return std::unexpected(PreferenceStoreError::unavailable);
  const bool chosen =
      purpose == ConsentPurpose::usage_reporting ? snapshot_->usage : snapshot_->diagnostics;
  if (!chosen)
    return std::optional<ConsentLease>{};
  ConsentLease lease;
  lease.channel_ = channel_;
  // Sends happen only under mutex_, so this version and generation_ below belong to the same
  // state.
  lease.seen_version_ = channel_->current().version;
  lease.changed_at_ms_ = changed_at_ms_;
  lease.snapshot_ = *snapshot_;
  lease.generation_ = generation_;
  lease.purpose_ = purpose;
  return std::optional<ConsentLease>{std::move(lease)};
}

// Looks only at memory, so callers run read_current() first. The channel comparison rejects a
// lease from another ProductPreferences whose generation happens to be equal.
bool ProductPreferences::current_lease(const ConsentLease& lease, ConsentPurpose purpose) const {
  const bool chosen = purpose == ConsentPurpose::usage_reporting ? lease.snapshot_.usage
                                                                 : lease.snapshot_.diagnostics;
  return status_ == PreferenceStatus::ready && generation_ == lease.generation_ &&
         lease.channel_ == channel_ && lease.purpose_ == purpose && chosen && snapshot_ &&
         snapshot_->same_consent(lease.snapshot_);
}

bool ProductPreferences::verify_current(const ConsentLease& lease, ConsentPurpose purpose) {
  std::lock_guard lock(mutex_);
  read_current();
  return current_lease(lease, purpose);
}

std::expected<bool, PreferenceStoreError> ProductPreferences::reserve_usage(
    const ConsentLease& lease, const UsageMark& mark) {
  std::lock_guard lock(mutex_);
  read_current();
  if (!current_lease(lease, ConsentPurpose::usage_reporting))
    return std::unexpected(PreferenceStoreError::unavailable);
  // The mark is reserved in a copy, so snapshot_ stays as it was if the write fails. An existing
  // reservation returns false without writing.
  PreferenceSnapshot copy = *snapshot_;
  auto reserved = copy.metrics.reserve(mark);
  if (!reserved)
    return std::unexpected(reserved.error());
  if (!*reserved)
    return false;
  if (!store_)
    return std::unexpected(PreferenceStoreError::unavailable);
  if (auto written = store_->write(copy); !written) {
    revoke();
    status_ = PreferenceStatus::repair_required;
    current_revision_.reset();
    return std::unexpected(written.error());
  }
  // No revoke here: storing a mark is not a change of consent, and the caller's lease stays
  // current.
  snapshot_ = std::move(copy);
  return true;
}

}  // namespace caldermoss::product_operations::consent
