#pragma once

// What became of one agent-service event line: the answer of the router and of its special
// deliverers. Kept apart so that the supervisor can read it without the rest of the module.

#include <cstdint>

namespace caldermoss::sidecar::live_event_delivery {

enum class StdoutEventOutcome : std::uint8_t {
  ignored = 0,
  delivered = 1,
  workspace_change_rejected = 2,
  workspace_change_undelivered = 3,
  project_creation_rejected = 4,
  project_creation_undelivered = 5,
  deletion_confirmation_rejected = 6,
  deletion_confirmation_undelivered = 7,
  personalization_undelivered = 8,
  native_event_rejected = 9,
  not_mine = 10,  // only between a special deliverer and the router
};

// A live update was lost, so the supervisor notes its health error. not_mine never leaves the
// router and loses nothing.
constexpr bool update_lost(StdoutEventOutcome outcome) {
  return outcome >= StdoutEventOutcome::workspace_change_rejected &&
         outcome != StdoutEventOutcome::not_mine;
}

}  // namespace caldermoss::sidecar::live_event_delivery
