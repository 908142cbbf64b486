#pragma once

// The notification records the agent service owns and this side only reads, checks and passes
// on. Readers are strict: an unlisted member, a member given twice, a missing member (nullable
// ones included) or a wrong type rejects the whole record. Lengths, identifiers, times and the
// relations between members are left to the `valid` checks, which callers run after reading.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::notifications {

enum class NotificationKind : std::uint8_t {
  attention,
  project_failed,
  project_completed,
  planning_completed,
  preview_ready,
  preview_failed,
};
inline constexpr auto kNotificationKindNames =
    named_enum::name_table<NotificationKind::preview_failed>(
        {"attention", "project_failed", "project_completed", "planning_completed", "preview_ready",
         "preview_failed"});
constexpr const auto& enum_names(NotificationKind) {
  return kNotificationKindNames;
}

enum class HealthStatus : std::uint8_t { ready, error };
inline constexpr auto kHealthStatusNames =
    named_enum::name_table<HealthStatus::error>({"ready", "error"});
constexpr const auto& enum_names(HealthStatus) {
  return kHealthStatusNames;
}

enum class NotificationFilter : std::uint8_t { all, unread };
inline constexpr auto kNotificationFilterNames =
    named_enum::name_table<NotificationFilter::unread>({"all", "unread"});
constexpr const auto& enum_names(NotificationFilter) {
  return kNotificationFilterNames;
}

// Identifiers of notifications, projects and tasks: 1 to 200 ASCII letters, digits, "_", "-".
bool valid_id(std::string_view id);
// A title of 1 to 160 characters on one line; a body of at most 400 characters.
bool valid_copy(std::string_view title, std::string_view body);

struct ProjectTarget {
  std::string project_id;
  bool operator==(const ProjectTarget&) const = default;
};
struct TaskTarget {
  std::string project_id;
  std::string task_id;
  bool operator==(const TaskTarget&) const = default;
};
struct PreviewTarget {
  std::string project_id;
  bool operator==(const PreviewTarget&) const = default;
};

// Where activating a notification leads; every variant lies inside one project.
struct NotificationTarget {
  std::variant<ProjectTarget, TaskTarget, PreviewTarget> where;

  const std::string& project_id() const;
  bool valid() const;
  bool operator==(const NotificationTarget&) const = default;
};

struct NotificationRecord {
  std::string id;
  std::string project_id;
  std::string project_name;
  NotificationKind kind{};
  std::string title;
  std::string body;
  NotificationTarget target;
  std::uint64_t revision = 0;
  std::string occurred_at;
  std::string updated_at;
  std::optional<std::string> read_at;
  std::optional<std::string> resolved_at;

  bool valid() const;
};

struct NotificationHealth {
  HealthStatus status = HealthStatus::ready;
  std::optional<std::string> message;
};

// What the desktop may show for one notification; only ever read.
struct DesktopClaim {
  std::string notification_id;
  std::uint64_t revision = 0;
  std::string title;
  std::string body;
};

struct NotificationListResult {
  std::vector<NotificationRecord> notifications;
  std::uint64_t unread_count = 0;
  std::optional<std::string> next_cursor;
  std::string read_cutoff;
  NotificationHealth health;
};

struct ReadIds {
  std::vector<std::string> ids;
};
struct ReadCutoff {
  std::string cutoff;
};
// Told apart by their members alone.
struct NotificationReadInput {
  std::variant<ReadIds, ReadCutoff> form;

  // The command argument: ReadIds, else ReadCutoff, else the untagged-input refusal.
  static std::expected<NotificationReadInput, std::string> from_json_arg(const json::Value& v);
};

struct NotificationReadResult {
  bool updated = false;
};

struct NotificationTargetResult {
  std::optional<NotificationTarget> target;
  std::optional<std::string> message;
};

struct NotificationPreferences {
  bool desktop_enabled = false;
  bool attention = false;
  bool finished_work = false;
  bool preview = false;
  bool show_names = false;

  static std::expected<NotificationPreferences, std::string> from_json_arg(const json::Value& v);
};

struct NotificationPreferencesUpdate {
  NotificationPreferences preferences;
  std::optional<bool> resolve_desktop_prompt;  // left out of the body when not given
};

struct NotificationPreferencesResult {
  NotificationPreferences preferences;
  NotificationHealth health;
  bool desktop_prompt_due = false;
};

// ---- readers over a parsed value ----

std::expected<NotificationTarget, json::ReadError> read_target(const json::Value& v);
std::expected<NotificationRecord, json::ReadError> read_record(const json::Value& v);
std::expected<NotificationHealth, json::ReadError> read_health(const json::Value& v);
// Nothing for the JSON null: the agent service keeps this notification off the desktop.
std::expected<std::optional<DesktopClaim>, json::ReadError> read_claim_reply(const json::Value& v);
std::expected<NotificationListResult, json::ReadError> read_list_result(const json::Value& v);
std::expected<NotificationReadResult, json::ReadError> read_read_result(const json::Value& v);
std::expected<NotificationTargetResult, json::ReadError> read_target_result(const json::Value& v);
std::expected<NotificationPreferences, json::ReadError> read_preferences(const json::Value& v);
std::expected<NotificationPreferencesResult, json::ReadError> read_preferences_result(
    const json::Value& v);

// ---- writers, members in their declared order ----

json::Value to_json(const NotificationTarget& target);
json::Value to_json(const NotificationRecord& record);
json::Value to_json(const NotificationHealth& health);
json::Value to_json(const NotificationListResult& result);
json::Value to_json(const NotificationReadInput& input);
json::Value to_json(const NotificationTargetResult& result);
json::Value to_json(const NotificationPreferences& preferences);
json::Value to_json(const NotificationPreferencesUpdate& update);
json::Value to_json(const NotificationPreferencesResult& result);

}  // namespace caldermoss::notifications
