#pragma once

// The project activity timeline: who acted, what was done to what, when and how seriously. The
// agent service keeps it; the page asks for one page of it at a time and gets the agent service's
// answer back with every field kept.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_activity::activity {

enum class ActivityCategory : std::uint8_t {
  project,
  task,
  resource,
  tool,
  voice,
  run,
  readiness,
  settings,
  assistant,
  system,
};
inline constexpr auto kCategoryNames = named_enum::name_table<ActivityCategory::system>(
    {"project", "task", "resource", "tool", "voice", "run", "readiness", "settings", "assistant",
     "system"});
constexpr const auto& enum_names(ActivityCategory) {
  return kCategoryNames;
}

enum class ActivityActorType : std::uint8_t { user, system, agent, tool };
inline constexpr auto kActorTypeNames =
    named_enum::name_table<ActivityActorType::tool>({"user", "system", "agent", "tool"});
constexpr const auto& enum_names(ActivityActorType) {
  return kActorTypeNames;
}

enum class ActivityTargetType : std::uint8_t {
  project,
  task,
  resource,
  tool,
  voice_session,
  run,
  readiness,
  settings,
  assistant_thread,
  system,
  unknown,
};
inline constexpr auto kTargetTypeNames = named_enum::name_table<ActivityTargetType::unknown>(
    {"project", "task", "resource", "tool", "voice_session", "run", "readiness", "settings",
     "assistant_thread", "system", "unknown"});
constexpr const auto& enum_names(ActivityTargetType) {
  return kTargetTypeNames;
}

struct ActivityActorRecord {
  ActivityActorType type = ActivityActorType::user;
  std::optional<std::string> id;
  std::string display_name;
};

struct ActivityTargetRecord {
  ActivityTargetType type = ActivityTargetType::unknown;
  std::optional<std::string> id;
  std::string display_name;
};

struct ActivityEventRecord {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> resource_id;
  std::string type;
  ActivityCategory category = ActivityCategory::project;
  std::string severity;
  ActivityActorRecord actor;
  std::string action;
  ActivityTargetRecord target;
  std::string summary;
  std::string timestamp;
  // Any value, null included, its objects' keys in byte order; never empty once read.
  std::shared_ptr<const json::Value> metadata;
};

struct ActivityTimelineResult {
  std::vector<ActivityEventRecord> events;
  std::uint32_t total = 0;
  std::optional<std::string> next_cursor;
};

// From a parsed value. A document parsed with last-wins (the workspace change line) and a reply
// parsed with repeated members refused both read here.
std::expected<ActivityEventRecord, json::ReadError> read_activity_event(const json::Value& value);
std::expected<ActivityTimelineResult, json::ReadError> read_timeline_result(
    const json::Value& value);
// A reply body: one value, repeated members refused, nothing but white space after it.
std::expected<ActivityTimelineResult, json::ReadError> read_timeline_result_text(
    std::string_view text);

json::Value to_json(const ActivityEventRecord& event);
json::Value to_json(const ActivityTimelineResult& result);

// "/activity" with the given filters in a fixed order; texts that are blank are left out.
std::string activity_timeline_path(const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& scope,
                                   const std::optional<std::string>& category,
                                   const std::optional<std::string>& actor_type,
                                   std::optional<std::uint32_t> limit,
                                   const std::optional<std::string>& cursor);

std::expected<json::Value, std::string> get_activity_timeline(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> scope, std::optional<std::string> category,
    std::optional<std::string> actor_type, std::optional<std::uint32_t> limit,
    std::optional<std::string> cursor);

}  // namespace caldermoss::agent_activity::activity
