#include "sidecar/supervisor/upgrade_snapshot.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::sidecar {

namespace {

bool live(const SupervisorState& state, std::uint64_t generation) {
  return generation == state.generation && !state.generation_retired && state.host && state.token &&
         !state.stopping();
}

bool probe_in_range(const SupervisorState& state, std::uint64_t probe) {
  return probe >= 1 && probe <= state.probe_accepted_up_to;
}

bool this_version(const SupervisorState& state) {
  return state.health.status == SidecarStatus::healthy && state.health.version &&
         *state.health.version == kSidecarVersion;
}

struct Acknowledged {
  bool acknowledged = false;
};
constexpr auto kAcknowledged = json::record::fields<Acknowledged>(
    json::record::Options{.array_form = false},
    json::record::required<json::record::Bool>("acknowledged", &Acknowledged::acknowledged));

}  // namespace

bool valid_build_id(std::string_view id) {
  return id == "development-source" || (id.size() == 64 && digest::is_lower_hex(id));
}

bool upgrade_snapshot_ready(const SupervisorState& state, std::uint64_t generation,
                            std::uint64_t probe) {
  return live(state, generation) && state.upgrade_ack_claimed != generation &&
         probe_in_range(state, probe) &&
         (state.storage_capability_reported || state.runtime_label) && this_version(state) &&
         state.health.startup_readiness && state.health.startup_readiness->stage == "ready" &&
         state.health.build_id && valid_build_id(*state.health.build_id);
}

bool claim_upgrade_snapshot_acknowledgement(SupervisorState& state,
                                            const UpgradeSnapshotTicket& ticket) {
  if (!upgrade_snapshot_ready(state, ticket.generation, ticket.probe) ||
      *state.health.build_id != ticket.build_id || state.runtime_label != ticket.runtime_label)
    return false;
  state.upgrade_ack_claimed = ticket.generation;
  return true;
}

bool runtime_health_matches(const SupervisorState& state, std::uint64_t generation,
                            std::uint64_t probe, std::string_view build_id,
                            std::string_view runtime_label) {
  const auto& readiness = state.health.startup_readiness;
  if (!live(state, generation) || !state.child || !state.child_on_ready_runtime ||
      !probe_in_range(state, probe) || !this_version(state) || !valid_build_id(build_id) ||
      state.health.build_id != build_id || state.runtime_label != runtime_label ||
      state.health.runtime_setup_mode != SidecarRuntimeSetupMode::ready || !readiness ||
      readiness->stage != "ready" || !readiness->browsing_ready)
    return false;
  return readiness->execution_ready;
}

json::Value health_acknowledgement(const UpgradeSnapshotTicket& ticket) {
  json::Value body = json::Value::object();
  body["appVersion"] = std::string(kSidecarVersion);
  body["buildId"] = ticket.build_id;
  return body;
}

bool acknowledged(std::string_view body) {
  auto value = json::parse(body, loopback_client::reply_read_options());
  if (!value)
    return false;
  auto reply = json::record::read(kAcknowledged, *value);
  return reply && reply->acknowledged;
}

}  // namespace caldermoss::sidecar
