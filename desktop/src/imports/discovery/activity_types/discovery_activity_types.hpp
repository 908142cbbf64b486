#pragma once

// The progress of an import's discovery attempt as the agent service reports it: its state, its
// current message and the tool calls running or just ended. The desktop checks each snapshot and
// hands it on unchanged; it never makes one.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/types/safe_error.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::discovery_activity_types {

enum class ActivityState : std::uint8_t {
  preparing,
  running,
  waiting,
  succeeded,
  failed,
  cancelled,
  interrupted,
};
inline constexpr auto kActivityStateNames = named_enum::name_table<ActivityState::interrupted>(
    {"preparing", "running", "waiting", "succeeded", "failed", "cancelled", "interrupted"});
constexpr const auto& enum_names(ActivityState) {
  return kActivityStateNames;
}

enum class CallStatus : std::uint8_t { running, succeeded, failed };
inline constexpr auto kCallStatusNames =
    named_enum::name_table<CallStatus::failed>({"running", "succeeded", "failed"});
constexpr const auto& enum_names(CallStatus) {
  return kCallStatusNames;
}

enum class MessageKind : std::uint8_t { preamble, progress };
inline constexpr auto kMessageKindNames =
    named_enum::name_table<MessageKind::progress>({"preamble", "progress"});
constexpr const auto& enum_names(MessageKind) {
  return kMessageKindNames;
}

struct DiscoveryMessage {
  MessageKind kind = MessageKind::progress;
  std::string text;
  bool truncated = false;
  std::string at;

  friend bool operator==(const DiscoveryMessage&, const DiscoveryMessage&) = default;
};

struct DiscoveryCurrentCall {
  std::string call_ref;
  std::uint64_t start_sequence = 0;
  std::string label;
  std::optional<std::string> target;
  CallStatus status = CallStatus::running;
  std::optional<std::string> summary;
  bool truncated = false;
  std::optional<types::ErrorCode> error_code;
  std::string started_at;
  std::optional<std::string> ended_at;

  bool valid() const;
  friend bool operator==(const DiscoveryCurrentCall&, const DiscoveryCurrentCall&) = default;
};

struct DiscoveryActivityProjection {
  std::string import_ref;
  std::string attempt_ref;
  std::uint64_t source_revision = 0;
  std::uint64_t projection_revision = 0;
  ActivityState state = ActivityState::preparing;
  std::optional<DiscoveryMessage> message;
  std::vector<DiscoveryCurrentCall> calls;
  std::optional<std::string> waiting_reason;
  std::optional<std::string> outcome;
  types::NextAction next_action = types::NextAction::none;

  bool valid() const;
  friend bool operator==(const DiscoveryActivityProjection&,
                         const DiscoveryActivityProjection&) = default;
};

inline constexpr std::string_view kActivityEventType = "project.import.activity";

struct DiscoveryActivityChanged {
  std::string type;
  DiscoveryActivityProjection projection;

  friend bool operator==(const DiscoveryActivityChanged&,
                         const DiscoveryActivityChanged&) = default;
};

// The bounded text of a waiting reason or an outcome: at most 500 UTF-16 units of safe text.
bool text(std::string_view value);

// From an already parsed value (an event line, or a member of a parsed reply).
std::expected<DiscoveryActivityProjection, json::ReadError> read_projection(
    const json::Value& value, std::string_view path = {});
// From the text of a projection; a member given twice fails.
std::expected<DiscoveryActivityProjection, json::ReadError> read_projection_text(
    std::string_view text);
// An event line's value; its type must be the activity event's.
std::expected<DiscoveryActivityChanged, json::ReadError> read_activity_changed(
    const json::Value& value);

// The event road's whole test of a projection member: it reads and passes its rules.
bool projection_valid(const json::Value& value);

void write_projection(const DiscoveryActivityProjection& projection, json::Value& out);
// The front-end event's payload.
json::Value write_activity_changed(const DiscoveryActivityChanged& changed);

}  // namespace caldermoss::imports::discovery_activity_types
