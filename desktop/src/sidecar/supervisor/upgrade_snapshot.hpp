#pragma once

// When the agent service may housekeep the upgrade snapshot it keeps across upgrades: only once
// the agent service of this application version runs healthy, on the runtime it was launched on
// when that is known. The proof is claimed once per generation, by runtime setup or by the
// acknowledgement itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor_state.hpp"

namespace caldermoss::sidecar {

inline constexpr std::string_view kUpgradeSnapshotHealthPath = "/storage/upgrade-snapshot-health";
inline constexpr std::string_view kHousekeepingNotConfirmedText =
    "Upgrade backup housekeeping was not confirmed";

// The evidence one health probe produced, for the acknowledgement task.
struct UpgradeSnapshotTicket {
  std::string build_id;
  std::optional<std::string> runtime_label;  // the runtime the generation was launched on
  std::uint64_t generation = 0;
  std::uint64_t probe = 0;
};

// "development-source", or 64 lower-case hexadecimal digits.
bool valid_build_id(std::string_view id);

// The checks below read the state under the supervisor's lock.

// Whether the recorded health of `generation` proves this build healthy and is not yet claimed.
bool upgrade_snapshot_ready(const SupervisorState& state, std::uint64_t generation,
                            std::uint64_t probe);
// Claims the proof for the ticket when it still holds and names the same build and runtime.
bool claim_upgrade_snapshot_acknowledgement(SupervisorState& state,
                                            const UpgradeSnapshotTicket& ticket);
// The stronger check: healthy on exactly this build and runtime, launched with a ready runtime;
// the answer is whether it is ready to execute.
bool runtime_health_matches(const SupervisorState& state, std::uint64_t generation,
                            std::uint64_t probe, std::string_view build_id,
                            std::string_view runtime_label);

// {"appVersion": this build's version, "buildId": the ticket's}.
json::Value health_acknowledgement(const UpgradeSnapshotTicket& ticket);
// The reply: exactly {"acknowledged": true}; anything else is not an acknowledgement.
bool acknowledged(std::string_view body);

}  // namespace caldermoss::sidecar
