#pragma once

// The one in-memory authority on the reporting choices. It reads the consent file again on every
// query and hands out leases: a lease records the consent a piece of work was started under.
// Every change of consent, and every doubt about it, moves a generation counter and wakes every
// lease holder, so work begun under an older consent is abandoned before anything is sent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "product/operations/preference_store/preference_store.hpp"

namespace caldermoss::product_operations::consent {

using preference_store::Choices;
using preference_store::PreferenceSnapshot;
using preference_store::PreferenceStore;
using preference_store::PreferenceStoreError;
using preference_store::UsageMark;

enum class PreferenceStatus : std::uint8_t { ready, repair_required, save_failed };
inline constexpr auto kPreferenceStatusNames =
    named_enum::name_table<PreferenceStatus::save_failed>(
        {"ready", "repair_required", "save_failed"});
constexpr const auto& enum_names(PreferenceStatus) {
  return kPreferenceStatusNames;
}

enum class ConsentPurpose : std::uint8_t { usage_reporting, crash_reporting };

struct PreferencesView {
  std::optional<std::uint64_t> revision;
  std::optional<Choices> saved;
  Choices effective;
  PreferenceStatus status = PreferenceStatus::repair_required;
};

json::Value to_json(const Choices& choices);
// {"saved","revision","effective","status"} in that order.
json::Value to_json(const PreferencesView& view);

// A single-value broadcast of the generation: the latest value and a version that every send
// advances. Closed when the consent state goes away.
class GenerationChannel {
 public:
  struct Seen {
    std::uint64_t value = 0;
    std::uint64_t version = 0;
    bool closed = false;
  };
  void send(std::uint64_t value);
  void close();
  Seen current() const;
  // Waits until the version differs from `version` or the channel closes, at most until
  // `until`. True when it changed or closed.
  bool wait_changed(std::uint64_t version, std::chrono::steady_clock::time_point until) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Seen state_;
};

class ConsentLease {
 public:
  const PreferenceSnapshot& snapshot() const { return snapshot_; }
  std::uint64_t revision() const { return snapshot_.revision; }
  std::int64_t changed_at_ms() const { return changed_at_ms_; }
  std::uint64_t generation() const { return generation_; }
  ConsentPurpose purpose() const { return purpose_; }

  // Without waiting or locking: the generation has been sent on since capture, or the consent
  // state is gone.
  bool changed() const;
  // Waits until the lease's generation is no longer current (or the state is gone), at most
  // until `until`. True when cancelled.
  bool wait_cancelled(std::chrono::steady_clock::time_point until) const;

 private:
  friend class ProductPreferences;
  std::shared_ptr<const GenerationChannel> channel_;
  std::uint64_t seen_version_ = 0;
  std::int64_t changed_at_ms_ = 0;
  PreferenceSnapshot snapshot_;
  std::uint64_t generation_ = 0;
  ConsentPurpose purpose_ = ConsentPurpose::usage_reporting;
};

class ProductPreferences {
 public:
  using NowMs = std::function<std::int64_t()>;
  struct Start {
    std::optional<PreferenceStore> store;
    std::optional<PreferenceSnapshot> snapshot;  // ready with one, repair_required without
    std::int64_t changed_at_ms = 0;
    std::optional<std::filesystem::path> data_dir;  // to open the store later
    NowMs now_ms;                                   // wall clock in Unix milliseconds
  };
  explicit ProductPreferences(Start start);
  ~ProductPreferences();
  ProductPreferences(const ProductPreferences&) = delete;
  ProductPreferences& operator=(const ProductPreferences&) = delete;

  PreferencesView view();
  // Never fails: a save that could not be made says so in the view's status.
  PreferencesView save(bool usage, bool diagnostics,
                       std::optional<std::uint64_t> expected_revision);
  // None when that choice is off; `unavailable` when the consent is not usable.
  std::expected<std::optional<ConsentLease>, PreferenceStoreError> capture(ConsentPurpose purpose);
  bool verify_current(const ConsentLease& lease, ConsentPurpose purpose);
  // True when newly reserved and stored, false when already reserved.
  std::expected<bool, PreferenceStoreError> reserve_usage(const ConsentLease& lease,
                                                          const UsageMark& mark);

  static std::int64_t system_now_ms();

 private:
  void read_current();
  void revoke();
  bool current_lease(const ConsentLease& lease, ConsentPurpose purpose) const;
  PreferencesView make_view() const;

  std::mutex mutex_;
  std::shared_ptr<GenerationChannel> channel_;
  std::optional<std::filesystem::path> data_dir_;
  NowMs now_ms_;
  // Guarded by mutex_.
  std::optional<std::uint64_t> current_revision_;
  std::int64_t changed_at_ms_ = 0;
  std::optional<PreferenceStore> store_;
  std::optional<PreferenceSnapshot> snapshot_;
  std::uint64_t generation_ = 0;
  PreferenceStatus status_ = PreferenceStatus::repair_required;
};

}  // namespace caldermoss::product_operations::consent
