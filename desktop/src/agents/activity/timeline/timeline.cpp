#include "agents/activity/timeline/timeline.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agents/activity/client/reading.hpp"
#include "agents/activity/wire/wire.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_activity::activity {

namespace {

using json::ReadError;
using json::Value;

constexpr std::array<std::string_view, 12> kEventFields = {
    "id",    "projectId", "resourceId", "type",    "category",  "severity",
    "actor", "action",    "target",     "summary", "timestamp", "metadata"};
constexpr std::array<std::string_view, 3> kPartyFields = {"type", "id", "displayName"};
constexpr std::array<std::string_view, 3> kResultFields = {"events", "total", "nextCursor"};

template <class Record, class Type>
std::expected<Record, ReadError> read_party(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kPartyFields, "struct ActivityParty"));
  Record r;
  CALDERMOSS_TRY_ASSIGN(r.type, wire::enumeration<Type>(f[0], "type"));
  CALDERMOSS_TRY_ASSIGN(r.id, wire::optional_text(f[1], "id"));
  CALDERMOSS_TRY_ASSIGN(r.display_name, wire::text(f[2], "displayName"));
  return r;
}

template <class Record>
Value party_json(const Record& r) {
  Value out = Value::object();
  out["type"] = wire::spelling(r.type);
  out["id"] = wire::text_or_null(r.id);
  out["displayName"] = r.display_name;
  return out;
}

}  // namespace

std::expected<ActivityEventRecord, ReadError> read_activity_event(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kEventFields, "struct ActivityEventRecord"));
  ActivityEventRecord e;
  CALDERMOSS_TRY_ASSIGN(e.id, wire::text(f[0], "id"));
  CALDERMOSS_TRY_ASSIGN(e.project_id, wire::optional_text(f[1], "projectId"));
  CALDERMOSS_TRY_ASSIGN(e.resource_id, wire::optional_text(f[2], "resourceId"));
  CALDERMOSS_TRY_ASSIGN(e.type, wire::text(f[3], "type"));
  CALDERMOSS_TRY_ASSIGN(e.category, wire::enumeration<ActivityCategory>(f[4], "category"));
  CALDERMOSS_TRY_ASSIGN(e.severity, wire::text(f[5], "severity"));
  CALDERMOSS_TRY_ASSIGN(
      e.actor, (wire::record(f[6], "actor", read_party<ActivityActorRecord, ActivityActorType>)));
  CALDERMOSS_TRY_ASSIGN(e.action, wire::text(f[7], "action"));
  CALDERMOSS_TRY_ASSIGN(
      e.target,
      (wire::record(f[8], "target", read_party<ActivityTargetRecord, ActivityTargetType>)));
  CALDERMOSS_TRY_ASSIGN(e.summary, wire::text(f[9], "summary"));
  CALDERMOSS_TRY_ASSIGN(e.timestamp, wire::text(f[10], "timestamp"));
  // The member must be there; null is one of its values.
  if (f[11] == nullptr)
    return std::unexpected(wire::missing("metadata"));
  e.metadata = wire::free_form_value(*f[11]);
  return e;
}

std::expected<ActivityTimelineResult, ReadError> read_timeline_result(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kResultFields, "struct ActivityTimelineResult"));
  ActivityTimelineResult r;
  if (f[0] == nullptr)
    return std::unexpected(wire::missing("events"));
  if (!f[0]->is_array())
    return std::unexpected(wire::wrong("events", "a sequence"));
  r.events.reserve(f[0]->size());
  for (const auto& element : *f[0]) {
    CALDERMOSS_TRY(event, read_activity_event(element));
    r.events.push_back(std::move(event));
  }
  CALDERMOSS_TRY_ASSIGN(r.total, wire::integer<std::uint32_t>(f[1], "total"));
  CALDERMOSS_TRY_ASSIGN(r.next_cursor, wire::optional_text(f[2], "nextCursor"));
  return r;
}

std::expected<ActivityTimelineResult, ReadError> read_timeline_result_text(std::string_view text) {
  return wire::read_text(text, sidecar::loopback_client::reply_read_options().max_bytes,
                         read_timeline_result);
}

Value to_json(const ActivityEventRecord& e) {
  Value out = Value::object();
  out["id"] = e.id;
  out["projectId"] = wire::text_or_null(e.project_id);
  out["resourceId"] = wire::text_or_null(e.resource_id);
  out["type"] = e.type;
  out["category"] = wire::spelling(e.category);
  out["severity"] = e.severity;
  out["actor"] = party_json(e.actor);
  out["action"] = e.action;
  out["target"] = party_json(e.target);
  out["summary"] = e.summary;
  out["timestamp"] = e.timestamp;
  out["metadata"] = wire::value_or_null(e.metadata);
  return out;
}

Value to_json(const ActivityTimelineResult& r) {
  Value events = Value::array();
  for (const auto& e : r.events)
    events.push_back(to_json(e));
  Value out = Value::object();
  out["events"] = std::move(events);
  out["total"] = r.total;
  out["nextCursor"] = wire::text_or_null(r.next_cursor);
  return out;
}

std::string activity_timeline_path(const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& scope,
                                   const std::optional<std::string>& category,
                                   const std::optional<std::string>& actor_type,
                                   std::optional<std::uint32_t> limit,
                                   const std::optional<std::string>& cursor) {
  std::string query;
  const auto add = [&](std::string_view key, std::string_view value) {
    query += fmt::format("{}{}={}", query.empty() ? "?" : "&", key, value);
  };
  // A blank text is left out, but a kept one goes with its surrounding white space.
  const auto add_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value && !text::trim(*value).empty())
      add(key, sidecar::loopback_client::encode_component(*value));
  };
  add_text("projectId", project_id);
  add_text("scope", scope);
  add_text("category", category);
  add_text("actorType", actor_type);
  if (limit)
    add("limit", fmt::format("{}", *limit));
  add_text("cursor", cursor);
  return "/activity" + query;
}

std::expected<Value, std::string> get_activity_timeline(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> scope, std::optional<std::string> category,
    std::optional<std::string> actor_type, std::optional<std::uint32_t> limit,
    std::optional<std::string> cursor) {
  const std::string path =
      activity_timeline_path(project_id, scope, category, actor_type, limit, cursor);
  CALDERMOSS_TRY(result, client::get_record(supervisor, path, read_timeline_result));
  return to_json(result);
}

}  // namespace caldermoss::agent_activity::activity
