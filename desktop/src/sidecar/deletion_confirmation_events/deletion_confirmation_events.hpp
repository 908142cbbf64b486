#pragma once

// An agent's request that the user confirm deleting a task or a project: one
// "deletion.confirmation_requested" line, passed to the page as
// "caldermoss://deletion-confirmation-requested". The page asks the user and removes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::deletion_confirmation_events {

inline constexpr live_event_delivery::LiveFamily kFamily{
    .type = "deletion.confirmation_requested",
    .event = "caldermoss://deletion-confirmation-requested",
    .status_event = "caldermoss://deletion-confirmation-delivery-status",
    .rejected_text = "Caldermoss rejected an invalid deletion confirmation request.",
    .emit_failed_text = "Caldermoss could not deliver a deletion confirmation request.",
    .rejected = live_event_delivery::StdoutEventOutcome::deletion_confirmation_rejected,
    .undelivered = live_event_delivery::StdoutEventOutcome::deletion_confirmation_undelivered,
};

enum class DeletionConfirmationEntityKind : std::uint8_t { task, project };
inline constexpr auto kEntityKindNames =
    named_enum::name_table<DeletionConfirmationEntityKind::project>({"task", "project"});
constexpr const auto& enum_names(DeletionConfirmationEntityKind) {
  return kEntityKindNames;
}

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

// As deliver_live_event, for one request.
bool deliver_deletion_confirmation_event(const DeletionConfirmationRequestedEvent& event,
                                         live_event_delivery::EventSink& events,
                                         live_event_delivery::EventSink& statuses);

std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::sidecar::deletion_confirmation_events
