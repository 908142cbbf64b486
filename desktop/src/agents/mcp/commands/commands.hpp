#pragma once

// The connection commands whose bodies are not a module's own operation: the credential
// commands, the program pick and the connection test.

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents/mcp/credentials/credentials.hpp"
#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::mcp_connections::commands {

using credentials::McpConnectionSecrets;
using secret_vault_handle::SecretVault;
using sidecar::SidecarSupervisor;

inline constexpr std::string_view kDialogTitle = "Choose MCP server executable";
inline constexpr std::string_view kNotLocalText = "Choose a local executable file.";
inline constexpr std::string_view kPickUnfinishedText = "Executable selection did not finish.";
inline constexpr std::string_view kPickNotSavedText = "Executable selection could not be saved.";
inline constexpr std::string_view kStateInvalidText = "Connection credential state is invalid.";
inline constexpr std::string_view kInterruptedText = "Caldermoss is preparing to restart.";

// The `values` argument: an object of named strings, kept only in zeroed buffers.
struct CredentialValues {
  credentials::Values values;
  static std::expected<CredentialValues, std::string> from_call(const command_binding::Call& call,
                                                                std::string_view argument);
};

// Stores typed values as the connection's next credential revision; the commit's record.
std::expected<json::Value, std::string> mcp_connection_save_credential(
    const SecretVault& vault, const SidecarSupervisor& supervisor,
    const McpConnectionSecrets& secrets, std::string connection_id, std::int64_t expected_revision,
    CredentialValues values, std::stop_token stop);

// Signs the connection out: commits the next revision without credentials, then drops every
// stored credential version (its programs stay).
std::expected<json::Value, std::string> mcp_connection_remove_credential(
    const SecretVault& vault, const SidecarSupervisor& supervisor,
    const McpConnectionSecrets& secrets, std::string connection_id, std::int64_t expected_revision,
    std::stop_token stop);

// {"configured","revision"}: whether the revision the agent service counts as current is stored.
std::expected<json::Value, std::string> mcp_connection_credential_status(
    const SidecarSupervisor& supervisor, const McpConnectionSecrets& secrets,
    std::string connection_id, std::int64_t expected_revision);

// Lets the user pick a program, pins it by digest under a fresh reference; {"reference","label"},
// or null when the dialog was closed.
std::expected<json::Value, std::string> mcp_connection_pick_executable(
    const SecretVault& vault, const SidecarSupervisor& supervisor,
    const McpConnectionSecrets& secrets, platform::Dialogs& dialogs, std::string connection_id,
    std::int64_t expected_revision, std::stop_token stop);

// Delivers the connection's credentials for one test, then asks the agent service to run it.
std::expected<json::Value, std::string> test_mcp_connection(const SecretVault& vault,
                                                            const SidecarSupervisor& supervisor,
                                                            const McpConnectionSecrets& secrets,
                                                            std::string connection_id,
                                                            std::int64_t expected_revision,
                                                            std::stop_token stop);

}  // namespace caldermoss::mcp_connections::commands
