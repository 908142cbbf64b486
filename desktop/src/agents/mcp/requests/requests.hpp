#pragma once

// The front end's management of MCP connections through one command: each request is read
// strictly, every identifier bound for a path or query is checked, and exactly one request goes
// to the agent service, whose reply comes back unread. Deleting a connection also clears its
// credentials from the vault before the command answers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/mcp/credentials/credentials.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::mcp_connections::requests {

inline constexpr std::string_view kInvalidCleanupEvidenceText =
    "Connection removal returned invalid cleanup evidence.";
inline constexpr std::string_view kInvalidEvidenceText =
    "Connection removal returned invalid evidence.";
inline constexpr std::string_view kCleanupWarningText =
    "The connection was removed. Protected credential cleanup did not finish; retry its cleanup "
    "request after repairing vault access.";
inline constexpr std::string_view kEvidenceNotReturnedText =
    "Connection cleanup evidence could not be returned.";

enum class Action : std::uint8_t {
  list,
  list_cleanup,
  oauth_status,
  oauth_cancel,
  catalog,
  get,
  create,
  update,
  delete_,
  list_assignments,
  save_assignment,
  delete_assignment,
};
inline constexpr auto kActionNames = named_enum::name_table<Action::delete_assignment>(
    {"list", "list_cleanup", "oauth_status", "oauth_cancel", "catalog", "get", "create", "update",
     "delete", "list_assignments", "save_assignment", "delete_assignment"});
constexpr const auto& enum_names(Action) {
  return kActionNames;
}

struct ConnectionRequest {
  Action action = Action::list;
  std::optional<std::string> connection_id;
  std::optional<std::string> session_id;
  std::optional<std::string> id;
  std::optional<std::int64_t> expected_revision;
  std::shared_ptr<const json::Value> connection;  // passed on unread, null included
  std::shared_ptr<const json::Value> assignment;  // passed on unread, null included

  // Exactly the members of its action, each once and of its type.
  static std::expected<ConnectionRequest, std::string> from_json_arg(const json::Value& value);
};

std::expected<ConnectionRequest, json::ReadError> read_request(const json::Value& value);

// The command.
std::expected<json::Value, std::string> manage_mcp_connections(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    ConnectionRequest request);

}  // namespace caldermoss::mcp_connections::requests
