#pragma once

// An agent's request that the user confirm deleting a task or a project: one
// "deletion.confirmation_requested" line, passed to the page as
// "caldermoss://deletion-confirmation-requested". The page asks the user and removes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::deletion_confirmation_events {

inline constexpr std::string_view kLineType = "deletion.confirmation_requested";
inline constexpr std::string_view kRequestedEvent = "caldermoss://deletion-confirmation-requested";

enum class DeletionConfirmationEntityKind : std::uint8_t { task, project };
inline constexpr std::array<std::string_view, 2> kEntityKindNames = {"task", "project"};

struct DeletionConfirmationRequestedEvent {
  std::string request_id;
  DeletionConfirmationEntityKind entity_kind = DeletionConfirmationEntityKind::task;
  std::string entity_id;
  std::string project_id;  // for a project: the project itself
  std::string occurred_at;

  friend bool operator==(const DeletionConfirmationRequestedEvent&,
                         const DeletionConfirmationRequestedEvent&) = default;
};

// A valid request of this type, or nothing. All five members are required and no other is allowed.
std::optional<DeletionConfirmationRequestedEvent> parse_deletion_confirmation_event(
    std::string_view line);
bool declares_deletion_confirmation_event(std::string_view line);
bool validate_event(const DeletionConfirmationRequestedEvent& event);

json::Value to_json(const DeletionConfirmationRequestedEvent& event);

// Emits the request through `events`; when that fails, the emit-failed status goes out through
// `statuses` and the answer is false.
bool deliver_deletion_confirmation_event(DeletionConfirmationRequestedEvent event,
                                         live_event_delivery::EventSink& events,
                                         live_event_delivery::EventSink& statuses);

}  // namespace caldermoss::sidecar::deletion_confirmation_events
