#include "sidecar/workspace_change_events/workspace_change_events.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::workspace_change_events {

using live_event_delivery::not_blank;

namespace {

template <named_enum::NamedEnum E>
std::optional<E> enum_of(const json::Value& v) {
  if (!v.is_string())
    return std::nullopt;
  return named_enum::from_string<E>(v.get<std::string>());
}

std::optional<WorkspaceChangeEvent> read_event(json::ObjectReader& r) {
  WorkspaceChangeEvent e;
  auto id = r.string("id");
  auto kind = live_event_delivery::read_enum<WorkspaceChangeKind>(r, "kind");
  auto project_id = r.optional_string("projectId");
  auto domains = r.array("domains");
  auto entity_id = r.optional_string("entityId");
  auto deleted = r.boolean("projectDeleted");
  auto occurred_at = r.string("occurredAt");
  if (!id || !kind || !project_id || !domains || !entity_id || !deleted || !occurred_at)
    return std::nullopt;
  e.id = std::move(*id);
  e.kind = *kind;
  e.project_id = std::move(*project_id);
  for (std::size_t i = 0; i < domains->size(); ++i) {
    auto domain = enum_of<WorkspaceChangeDomain>((*domains)[i]);
    if (!domain)
      return std::nullopt;
    e.domains.push_back(*domain);
  }
  if (const json::Value* type = r.optional_value("entityType"); type && !type->is_null()) {
    e.entity_type = enum_of<WorkspaceEntityType>(*type);
    if (!e.entity_type)
      return std::nullopt;
  }
  e.entity_id = std::move(*entity_id);
  e.project_deleted = *deleted;
  e.occurred_at = std::move(*occurred_at);
  if (const json::Value* activity = r.optional_value("activity");
      activity && !activity->is_null()) {
    auto record = detail::read_activity_record(*activity);
    if (!record)
      return std::nullopt;
    auto text = json::write(*record);
    if (!text)
      return std::nullopt;
    e.activity = std::move(*text);
  }
  return e;
}

}  // namespace

std::optional<WorkspaceChangeEvent> parse_workspace_change_event(std::string_view line) {
  return live_event_delivery::read_typed_line<WorkspaceChangeEvent>(
      line, kFamily.type, read_event, validate_workspace_change_event);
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
  if (e.entity_type.has_value() != e.entity_id.has_value())
    return false;
  const auto has_active_domain =
      std::find(e.domains.begin(), e.domains.end(), WorkspaceChangeDomain::active_project) !=
      e.domains.end();
  if (e.kind == WorkspaceChangeKind::active_project) {
    return e.domains.size() == 1 && has_active_domain &&
           e.entity_type == WorkspaceEntityType::active_project_context && e.entity_id == "app" &&
           !e.project_deleted;
  }
  return e.project_id.has_value() && !has_active_domain;
}

json::Value to_json(const WorkspaceChangeEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["kind"] = named_enum::to_string(e.kind);
  out["projectId"] = e.project_id ? json::Value(*e.project_id) : json::Value(nullptr);
  json::Value domains = json::Value::array();
  for (auto d : e.domains)
    domains.push_back(named_enum::to_string(d));
  out["domains"] = std::move(domains);
  out["entityType"] =
      e.entity_type ? json::Value(named_enum::to_string(*e.entity_type)) : json::Value(nullptr);
  out["entityId"] = e.entity_id ? json::Value(*e.entity_id) : json::Value(nullptr);
  out["projectDeleted"] = e.project_deleted;
  out["occurredAt"] = e.occurred_at;
  out["activity"] = nullptr;
  if (e.activity) {
    if (auto activity = json::parse(*e.activity, live_event_delivery::line_read_options()))
      out["activity"] = std::move(*activity);
  }
  return out;
}

std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry) {
  return live_event_delivery::add_live_family(registry, kFamily, parse_workspace_change_event,
                                              to_json);
}

}  // namespace caldermoss::sidecar::workspace_change_events
