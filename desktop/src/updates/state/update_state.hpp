#pragma once

// The status of the update machinery as the page sees it. The update manager keeps one snapshot,
// changes it as work proceeds and hands out copies; this module gives the records their fixed
// JSON form and sums up what a release costs to download and install.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/discovery/check/discovery_check.hpp"

namespace caldermoss::updates::update_state {

using error::UpdateError;

enum class UpdatePhase : std::uint8_t {
  idle,
  checking,
  available,
  downloading,
  verifying,
  ready,
  preparing,
  installing,
  healthy,
  failed,
};
inline constexpr auto kUpdatePhaseNames = named_enum::name_table<UpdatePhase::failed>({
    "idle",
    "checking",
    "available",
    "downloading",
    "verifying",
    "ready",
    "preparing",
    "installing",
    "healthy",
    "failed",
});
constexpr const auto& enum_names(UpdatePhase) {
  return kUpdatePhaseNames;
}

struct UpdateProgress {
  std::uint64_t bytes = 0;
  std::uint64_t total = 1;
  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

// Whether the installed runtime can serve the release; unknown until staging finds out.
enum class RuntimeReuse : std::uint8_t { undecided, reused, not_reused };

struct ReleaseSummary {
  std::string id;  // the catalog digest: the release id the commands take
  std::string version;
  std::uint64_t app_bytes = 0;
  std::uint64_t tools_download_bytes = 0;
  std::uint64_t tools_installed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<bool> runtime_reused;

  // "UPDATE_ARTIFACT_INVALID" when the sizes overflow or the total passes 2^53 - 1.
  static std::expected<ReleaseSummary, UpdateError> from_release(
      const catalog::VerifiedRelease& release, RuntimeReuse reuse);
  // The same from the binding and the sizes of the updater archive and the runtime manifest.
  static std::expected<ReleaseSummary, UpdateError> from_release(
      const catalog::ReleaseBinding& binding, std::uint64_t updater_bytes,
      std::uint64_t runtime_manifest_bytes, RuntimeReuse reuse);
  friend bool operator==(const ReleaseSummary&, const ReleaseSummary&) = default;
};

struct UpdateSnapshot {
  std::uint64_t state_revision = 0;
  std::string current_version;
  std::optional<discovery_check::Summary> discovery;
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<std::uint64_t> last_checked_at;
  std::optional<std::string> operation_id;
  bool cancel_requested = false;
  std::optional<ReleaseSummary> release;
  std::optional<UpdateProgress> progress;
  std::optional<UpdateError> failure_code;

  // The rules the page holds every snapshot to; one that breaks them is never sent.
  bool valid() const;
  friend bool operator==(const UpdateSnapshot&, const UpdateSnapshot&) = default;
};

// Every member written, absent ones as null, in the record's order.
json::Value to_json(const UpdateProgress& progress);
json::Value to_json(const ReleaseSummary& summary);
json::Value to_json(const UpdateSnapshot& snapshot);

}  // namespace caldermoss::updates::update_state
