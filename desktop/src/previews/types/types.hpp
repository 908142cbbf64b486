#pragma once

// The preview records as the agent service sends them and the page receives them. The agent
// service owns every one; this side reads them leniently (unknown members skipped, a member given
// twice or a value outside its set refused), and writes them back in their declared order with
// absent members as null, except the three leading members of a preview record, which are left
// out. Phone parts are read and written by the phone records' own rules, so a phone part that
// breaks them fails the record that carries it.

#include <cstdint>
#include <expected>
#include <map>
// Records hold carried JSON values whole.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "previews/phone_types/phone_types.hpp"

namespace caldermoss::previews::types {

enum class ProjectPreviewKind : std::uint8_t { web, api, docs, admin, slides, db, worker, other };
inline constexpr auto kKindNames = named_enum::name_table<ProjectPreviewKind::other>(
    {"web", "api", "docs", "admin", "slides", "db", "worker", "other"});
constexpr const auto& enum_names(ProjectPreviewKind) {
  return kKindNames;
}

enum class ProjectPreviewStatus : std::uint8_t {
  idle,
  installing,
  starting,
  ready,
  stopping,
  stopped,
  failed
};
inline constexpr auto kStatusNames = named_enum::name_table<ProjectPreviewStatus::failed>(
    {"idle", "installing", "starting", "ready", "stopping", "stopped", "failed"});
constexpr const auto& enum_names(ProjectPreviewStatus) {
  return kStatusNames;
}

enum class ProjectPreviewSetupStatus : std::uint8_t {
  not_required,
  pending,
  running,
  success,
  failed,
  skipped
};
inline constexpr auto kSetupStatusNames =
    named_enum::name_table<ProjectPreviewSetupStatus::skipped>(
        {"not_required", "pending", "running", "success", "failed", "skipped"});
constexpr const auto& enum_names(ProjectPreviewSetupStatus) {
  return kSetupStatusNames;
}

enum class ProjectPreviewRefreshStatus : std::uint8_t {
  not_running,
  current,
  queued,
  updating,
  failed
};
inline constexpr auto kRefreshStatusNames =
    named_enum::name_table<ProjectPreviewRefreshStatus::failed>(
        {"not_running", "current", "queued", "updating", "failed"});
constexpr const auto& enum_names(ProjectPreviewRefreshStatus) {
  return kRefreshStatusNames;
}

enum class ProjectPreviewLogStream : std::uint8_t { system, standard_output, standard_error };
inline constexpr auto kLogStreamNames =
    named_enum::name_table<ProjectPreviewLogStream::standard_error>({"system", "stdout", "stderr"});
constexpr const auto& enum_names(ProjectPreviewLogStream) {
  return kLogStreamNames;
}

enum class ProjectPreviewEventType : std::uint8_t { status, log };
inline constexpr auto kEventTypeNames =
    named_enum::name_table<ProjectPreviewEventType::log>({"preview.status", "preview.log"});
constexpr const auto& enum_names(ProjectPreviewEventType) {
  return kEventTypeNames;
}

using phone_types::PhoneConnection;
using phone_types::ProjectPhonePreviewRuntime;
using phone_types::ProjectPhonePreviewSpec;

// Replies and lines may nest this deep, the outermost value counting as the first level.
inline constexpr std::size_t kMaxDepth = 127;
// A preview reply is never near this; the loopback client caps bodies below it anyway.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxLineBytes = std::size_t{8} << 20;

// Unknown members skipped, a member given twice refused, integers kept exact.
json::ReadOptions read_options(std::size_t max_bytes = kMaxReplyBytes);

struct ProjectPreviewLogRecord {
  std::string id;
  std::string project_id;
  std::string preview_id;
  ProjectPreviewLogStream stream = ProjectPreviewLogStream::system;
  std::uint32_t sequence = 0;
  std::string message;
  std::string created_at;
  bool operator==(const ProjectPreviewLogRecord&) const = default;
};

struct ProjectPreviewRecord {
  std::optional<std::string> runtime_kind;
  std::optional<bool> cleanup_pending;
  std::optional<std::string> qa_state;
  std::optional<std::string> external_url;
  std::optional<std::vector<std::string>> required_key_names;
  std::optional<std::vector<std::string>> required_service_refs;
  std::optional<std::string> preview_id;
  std::string project_id;
  std::optional<std::string> slug;
  std::optional<std::string> display_name;
  std::optional<ProjectPreviewKind> kind;
  ProjectPreviewStatus status = ProjectPreviewStatus::idle;
  ProjectPreviewSetupStatus setup_status = ProjectPreviewSetupStatus::not_required;
  std::optional<std::string> url;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> preferred_port;
  ProjectPreviewRefreshStatus refresh_status = ProjectPreviewRefreshStatus::not_running;
  std::optional<std::string> refresh_failure_reason;
  std::optional<std::string> command_label;
  std::optional<std::string> working_directory;
  std::optional<std::string> health_check_path;
  std::optional<std::string> started_at;
  std::optional<std::string> ready_at;
  std::optional<std::string> stopped_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> failure_reason;
  std::optional<ProjectPhonePreviewRuntime> phone;
  std::vector<std::string> depends_on;
  std::vector<ProjectPreviewLogRecord> logs;
};

struct ProjectPreviewLaunchSpec {
  std::optional<json::Value> docker;
  std::vector<std::string> setup_commands;
  std::string start_command;
  std::string working_directory;
  std::optional<std::string> health_check_path;
  std::optional<std::string> base_path;
};

struct ProjectPreviewSpecRecord {
  std::optional<std::string> external_url;
  std::optional<std::vector<std::string>> required_key_names;
  std::optional<std::vector<std::string>> required_service_refs;
  std::string preview_id;
  std::string project_id;
  std::string slug;
  std::string display_name;
  ProjectPreviewKind kind = ProjectPreviewKind::web;
  std::optional<std::uint16_t> port;
  std::optional<ProjectPreviewLaunchSpec> launch_spec;
  std::vector<std::string> depends_on;
  std::optional<ProjectPhonePreviewSpec> phone;
  std::string created_at;
  std::string updated_at;
};

// What the page sends to create or change a saved spec; forwarded as it reads.
struct ProjectPreviewSpecInput {
  std::optional<json::Value> docker;
  std::optional<std::string> external_url;
  std::optional<std::vector<std::string>> required_key_names;
  std::optional<std::vector<std::string>> required_service_refs;
  std::optional<std::string> preview_id;
  std::optional<std::string> slug;
  std::string display_name;
  std::optional<ProjectPreviewKind> kind;
  std::optional<std::uint16_t> port;
  std::optional<std::string> start_command;
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::string>> setup_commands;
  std::optional<std::string> health_check_path;
  std::optional<std::string> base_path;
  std::optional<std::vector<std::string>> depends_on;

  // The command argument; the error is the reader's detail.
  static std::expected<ProjectPreviewSpecInput, std::string> from_json_arg(const json::Value& v);
};

struct ProjectPreviewStackSummary {
  std::uint32_t total = 0;
  std::uint32_t idle = 0;
  std::uint32_t installing = 0;
  std::uint32_t starting = 0;
  std::uint32_t ready = 0;
  std::uint32_t stopping = 0;
  std::uint32_t stopped = 0;
  std::uint32_t failed = 0;
  bool operator==(const ProjectPreviewStackSummary&) const = default;
};

// The `input` of a stack start; every member may be absent.
struct StartProjectPreviewStackInput {
  std::optional<std::vector<std::string>> preview_ids;
  std::optional<bool> force_setup;
  std::optional<std::map<std::string, PhoneConnection>> phone_connections;

  static std::expected<StartProjectPreviewStackInput, std::string> from_json_arg(
      const json::Value& v);
};

struct ProjectPreviewSpecDeleteResult {
  bool deleted = false;
};

// The page's form of a preview line: its event type, not the line's type.
struct ProjectPreviewEvent {
  ProjectPreviewEventType type = ProjectPreviewEventType::status;
  std::string project_id;
  std::optional<std::string> preview_id;
  std::optional<ProjectPreviewRecord> record;
  std::optional<ProjectPreviewLogRecord> log;
  std::string created_at;
};

inline constexpr std::string_view kPreviewLineType = "project.preview.event";

// ---- readers: one JSON value each, parsed with read_options ----

std::expected<ProjectPreviewLogRecord, json::ReadError> read_log_record(const json::Value& v,
                                                                        std::string_view path = {});
std::expected<ProjectPreviewRecord, json::ReadError> read_preview_record(
    const json::Value& v, std::string_view path = {});
std::expected<ProjectPreviewLaunchSpec, json::ReadError> read_launch_spec(
    const json::Value& v, std::string_view path = {});
std::expected<ProjectPreviewSpecRecord, json::ReadError> read_spec_record(
    const json::Value& v, std::string_view path = {});
std::expected<ProjectPreviewSpecInput, json::ReadError> read_spec_input(const json::Value& v);
std::expected<ProjectPreviewStackSummary, json::ReadError> read_summary(const json::Value& v,
                                                                        std::string_view path = {});
std::expected<StartProjectPreviewStackInput, json::ReadError> read_stack_input(
    const json::Value& v);
std::expected<ProjectPreviewSpecDeleteResult, json::ReadError> read_delete_result(
    const json::Value& v);

// The event of one agent-service line whose `type` is exactly the preview line type, or nothing.
std::optional<ProjectPreviewEvent> parse_sidecar_project_preview_line(std::string_view line);

// ---- writers: declared order ----

json::Value to_json(const ProjectPreviewLogRecord& log);
json::Value to_json(const ProjectPreviewRecord& record);
json::Value to_json(const ProjectPreviewLaunchSpec& spec);
json::Value to_json(const ProjectPreviewSpecRecord& spec);
json::Value to_json(const ProjectPreviewSpecInput& input);
json::Value to_json(const ProjectPreviewStackSummary& summary);
json::Value to_json(const ProjectPreviewSpecDeleteResult& result);
json::Value to_json(const ProjectPreviewEvent& event);

}  // namespace caldermoss::previews::types
