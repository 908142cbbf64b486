#pragma once

// The execution settings of agent work and the providers' execution profiles, kept by the agent
// service. Replies pass through as they came; the profiles never fail the page: when the agent
// service cannot answer, a fixed "unavailable" reply carries the failure text.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::execution_settings {

std::expected<json::Value, std::string> get_execution_settings(const sidecar::SidecarSupervisor& s);
// Only the members given are sent; the agent service keeps the others.
std::expected<json::Value, std::string> save_execution_settings(
    const sidecar::SidecarSupervisor& s, std::optional<std::string> default_provider,
    std::optional<json::Value> provider_profiles,
    std::optional<std::uint32_t> max_concurrent_task_runs,
    std::optional<std::uint32_t> plan_retry_limit,
    std::optional<bool> confirm_assistant_task_execution,
    std::optional<bool> confirm_assistant_plan_execution,
    std::optional<bool> confirm_voice_task_execution,
    std::optional<bool> confirm_voice_plan_execution);
json::Value get_provider_execution_profiles(const sidecar::SidecarSupervisor& s);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::execution_settings
