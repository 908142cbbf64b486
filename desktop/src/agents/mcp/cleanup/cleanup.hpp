#pragma once

// The vault side of removed connections. The agent service keeps a cleanup record for each
// removal; this side asks for the cleanup's intent, removes every secret of the connection it
// names, and settles the record with the outcome, checking each reply against what it asked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/mcp/credentials/credentials.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::mcp_connections::cleanup {

inline constexpr std::string_view kInvalidCleanupIdText =
    "Choose a valid connection cleanup request.";
inline constexpr std::string_view kEvidenceInvalidText = "Connection cleanup evidence is invalid.";
inline constexpr std::string_view kInterruptedText =
    "Connection cleanup was interrupted. Try again.";
inline constexpr std::string_view kNotConfirmedText =
    "The connection was removed, but protected cleanup status was not confirmed. Reload cleanup "
    "requests and retry.";
inline constexpr std::string_view kReturnedInvalidText =
    "Connection cleanup returned invalid evidence. Reload cleanup requests before retrying.";
inline constexpr std::string_view kNativeCleanupFailed = "native_cleanup_failed";

enum class CleanupStatus : std::uint8_t { pending, failed, complete };
inline constexpr auto kCleanupStatusNames =
    named_enum::name_table<CleanupStatus::complete>({"pending", "failed", "complete"});
constexpr const auto& enum_names(CleanupStatus) {
  return kCleanupStatusNames;
}

struct CleanupIntent {
  std::string cleanup_id;
  std::string connection_id;
  std::int64_t revision = 0;
  std::string request_id;
  std::string expires_at;
  friend bool operator==(const CleanupIntent&, const CleanupIntent&) = default;
};

struct CleanupRecord {
  std::string id;
  std::string connection_id;
  std::string label;
  std::int64_t revision = 0;
  CleanupStatus status = CleanupStatus::pending;
  std::optional<std::string> code;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const CleanupRecord&, const CleanupRecord&) = default;
};

// What the agent service answers a connection's deletion with.
struct DeletionReceipt {
  bool deleted = false;
  std::string cleanup_id;
  std::optional<std::string> cleanup_warning;
};

// Each reads exactly its members; `code` and `cleanupWarning` may be missing or null.
std::expected<CleanupIntent, json::ReadError> read_intent(const json::Value& value);
std::expected<CleanupRecord, json::ReadError> read_record(const json::Value& value);
std::expected<DeletionReceipt, json::ReadError> read_receipt(const json::Value& value);
// All eight members in their order, `code` null when there is none.
json::Value to_json(const CleanupRecord& record);
// {"cleanupId"[,"cleanupWarning"],"deleted"}: members in byte order of their names.
json::Value to_json(const DeletionReceipt& receipt);

// 36 bytes: hexadecimal digits of either case with "-" at 8, 13, 18 and 23.
bool valid_cleanup_id(std::string_view id);

// Runs the cleanup of `cleanup_id` under the credential lock. Right after a deletion
// `deleted_connection` names the connection just removed, and an intent for any other is refused
// before anything is deleted; on demand the intent's connection must pass the identifier rule.
std::expected<CleanupRecord, std::string> repair(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    std::string_view cleanup_id, const std::optional<std::string>& deleted_connection);

// The command: repairs one unfinished cleanup.
std::expected<json::Value, std::string> repair_mcp_connection_cleanup(
    const secret_vault_handle::SecretVault& vault, const sidecar::SidecarSupervisor& supervisor,
    const credentials::McpConnectionSecrets& secrets, std::string cleanup_id);

}  // namespace caldermoss::mcp_connections::cleanup
