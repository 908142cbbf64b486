#pragma once

// The agent runtime settings, installations, model catalogs and coding-agent updates that the
// agent service keeps. Every command forwards one request and hands the reply back as it came:
// the app neither reads nor stores any of it.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_runtime_settings {

using Reply = std::expected<json::Value, std::string>;
using Supervisor = sidecar::SidecarSupervisor;

Reply get_agent_runtime_settings(const Supervisor& s, std::optional<bool> snapshot_only);
Reply save_agent_runtime_settings(const Supervisor& s, std::string agent_name,
                                  std::string provider_preference, json::Value providers);
Reply select_provider_installation(const Supervisor& s, std::string provider,
                                   std::optional<std::string> installation_id);
Reply refresh_provider_model_catalogs(const Supervisor& s);
Reply get_claude_code_update_status(const Supervisor& s);
Reply update_claude_code(const Supervisor& s);
Reply get_codex_cli_update_status(const Supervisor& s);
Reply update_codex_cli(const Supervisor& s);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_runtime_settings
