/*
 * Turns one line of text into a checked workspace change, and a change back into JSON, with a
 * single field table driving both directions. read_typed_line takes that table, the type name from
 * kFamily and the validator: the table settles member names and types, the validator the rules
 * that span several fields. register_lines hands the parser and the writer to the registry under
 * the same family.
 */
#include "sidecar/workspace_change_events/workspace_change_events.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::workspace_change_events {

using live_event_delivery::not_blank;

namespace {

namespace record = json::record;
using record::Text;
template <class T>
using Name = record::Name<T, "unknown name">;

// The timeline entry, kept as the compact text of its written form.
struct Activity {
  using type = std::string;
  // Stores the written form instead of the received text, so spacing and unknown members do not
  // affect the string comparison in operator==.
  static record::Read<std::string> read(const json::Value& v) {
    auto entry = detail::read_activity_record(v);
    if (!entry)
      return std::unexpected(json::ReadError::invalid({}, "not an activity record"));
    auto text = json::write(*entry);
    if (!text)
      return std::unexpected(json::ReadError::invalid({}, "not an activity record"));
    return std::move(*text);
  }
  // Parses the stored text again so that the entry is embedded as JSON and not as a quoted string.
  // Text that does not parse becomes null, since this function has no way to report an error.
  static void write(const std::string& text, json::Value& out) {
    auto entry = json::parse(text, live_event_delivery::line_read_options());
    out = entry ? std::move(*entry) : json::Value(nullptr);
  }
};

using E = WorkspaceChangeEvent;
constexpr auto kEvent = record::fields<E>(
    record::required<Text>("id", &E::id),
    record::required<Name<WorkspaceChangeKind>>("kind", &E::kind),
    record::or_null<Text>("projectId", &E::project_id),
    record::required<record::List<Name<WorkspaceChangeDomain>>>("domains", &E::domains),
    record::or_null<Name<WorkspaceEntityType>>("entityType", &E::entity_type),
    record::or_null<Text>("entityId", &E::entity_id),
    record::required<record::Bool>("projectDeleted", &E::project_deleted),
    record::required<Text>("occurredAt", &E::occurred_at),
    record::or_null<Activity>("activity", &E::activity));

}  // namespace

std::optional<WorkspaceChangeEvent> parse_workspace_change_event(std::string_view line) {
  return live_event_delivery::read_typed_line<kEvent>(line, kFamily.type,
                                                      validate_workspace_change_event);
}

bool declares_workspace_change_event(std::string_view line) {
  return live_event_delivery::declares_type(line, kFamily.type);
}

bool validate_workspace_change_event(const WorkspaceChangeEvent& e) {
  if (!not_blank(e.id) || !not_blank(e.occurred_at) || e.domains.empty())
    return false;
  if (e.project_id && !not_blank(*e.project_id))
    return false;
  if (e.entity_id && !not_blank(*e.entity_id))
    return false;
  // Type and id come as a pair: "task" with a null entityId is refused, and so is an id without a
  // type.
  if (e.entity_type.has_value() != e.entity_id.has_value())
    return false;
  const auto has_active_domain =
      std::find(e.domains.begin(), e.domains.end(), WorkspaceChangeDomain::active_project) !=
      e.domains.end();
  // This kind has one fixed shape. The size counts repeats, so active_project listed twice fails,
  // and an empty optional never equals a value, so a missing entity fails too. The project id may
  // be absent here.
  if (e.kind == WorkspaceChangeKind::active_project) {
    return e.domains.size() == 1 && has_active_domain &&
           e.entity_type == WorkspaceEntityType::active_project_context && e.entity_id == "app" &&
           !e.project_deleted;
  }
  // A data change must name its project and may not mix in the other kind's domain: tasks together
  // with active_project is refused.
  return e.project_id.has_value() && !has_active_domain;
}

json::Value to_json(const WorkspaceChangeEvent& e) {
  return record::write(kEvent, e);
}

std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry) {
  return live_event_delivery::add_live_family(registry, kFamily, parse_workspace_change_event,
                                              to_json);
}

}  // namespace caldermoss::sidecar::workspace_change_events
