#pragma once

// The user's update preferences and the record of the last check, shared by every holder of the
// managed UpdatePreferences. Each operation re-reads the file first (a valid change made on disk
// is adopted), applies its change, writes the record back and returns the policy the page shows.
// A file or directory that cannot be used safely makes the preferences unavailable for the rest
// of the process: nothing is written any more, automatic checks and downloads stop, and manual
// checks go on from memory.
//
// One mutex guards the state from an operation's refresh to its projection, file work included.
// The automatic download is decided under it but started after it is released: starting takes
// the update manager's lock, which is held while the manager records a finished check here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/preferences/store/update_preference_store.hpp"
#include "updates/state/update_state.hpp"

namespace caldermoss::updates::update_preferences {

using error::UpdateError;
using update_preference_store::CheckResult;
using update_preference_store::PreferenceRecord;
using update_preference_store::PreferenceStore;

inline constexpr std::string_view kPolicyEvent = "app-update-policy:changed";

struct UpdatePolicy {
  std::optional<std::string> available_version;
  std::uint64_t state_revision = 0;
  std::optional<std::uint64_t> preference_revision;
  bool channel_configured = false;
  bool preferences_available = false;
  bool auto_download = false;
  std::optional<std::string> deferred_version;
  std::optional<std::uint64_t> last_attempt_at;
  std::optional<std::uint64_t> last_checked_at;
  CheckResult actual_check_result = CheckResult::never;
  std::optional<UpdateError> failure_code;
  friend bool operator==(const UpdatePolicy&, const UpdatePolicy&) = default;
};

json::Value to_json(const UpdatePolicy& policy);

// Starts the automatic download the preferences decided on; the update manager's.
using StartDownload = std::function<std::expected<update_state::UpdateSnapshot, UpdateError>()>;

class UpdatePreferences {
 public:
  // Never fails: whatever cannot be established leaves the preferences unavailable.
  static std::shared_ptr<UpdatePreferences> open(
      std::optional<std::filesystem::path> data_directory, bool channel_configured,
      std::optional<UpdateError> configuration_failure);

  std::expected<UpdatePolicy, UpdateError> view();
  // A stale revision: "UPDATE_PREPARATION_INVALID".
  std::expected<UpdatePolicy, UpdateError> save(bool auto_download,
                                                std::uint64_t expected_revision);
  std::expected<UpdatePolicy, UpdateError> begin_check(std::uint64_t now, bool automatic);
  std::expected<UpdatePolicy, UpdateError> finish_discovery(
      CheckResult result, std::optional<UpdateError> failure, std::uint64_t now,
      std::optional<std::string> available_version);
  // Memory only: the file is not written.
  std::expected<UpdatePolicy, UpdateError> set_available_version(
      std::optional<std::string> version);
  std::expected<UpdatePolicy, UpdateError> set_download_suppression(
      std::optional<std::string> version);
  // Decides under the lock whether `version` may be downloaded without the user, then calls
  // `start` with the lock released. None when nothing was started.
  std::expected<std::optional<update_state::UpdateSnapshot>, UpdateError> automatic_download(
      std::string_view version, const StartDownload& start);

  bool channel_configured() const { return channel_configured_; }

 private:
  struct State {
    PreferenceRecord record;
    std::optional<PreferenceStore> store;
    std::optional<std::string> available_version;
    std::uint64_t state_revision = 0;
    bool available = false;
    bool checking = false;
    bool broken = false;  // an operation ended abnormally while holding the lock
  };

  UpdatePreferences(State state, bool channel_configured,
                    std::optional<UpdateError> configuration_failure);

  // Runs `body` under the lock; a broken lock, or a body that throws, is "UPDATE_STORAGE_FAILED".
  template <class T, class F>
  std::expected<T, UpdateError> locked(F&& body);
  std::expected<void, UpdateError> refresh(State& state);
  std::expected<void, UpdateError> persist(State& state, PreferenceRecord record);
  UpdatePolicy project(const State& state) const;

  std::mutex mutex_;
  State state_;
  bool channel_configured_;
  std::optional<UpdateError> configuration_failure_;
};

// Sends the policy to every page; a failed delivery is dropped.
void emit_policy(const platform::App& app, const UpdatePolicy& policy);

}  // namespace caldermoss::updates::update_preferences
