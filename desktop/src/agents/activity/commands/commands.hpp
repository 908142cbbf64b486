#pragma once

// The page's reads of agent activity: one session page by page, the latest activity of one or
// many parents, and a run's artifact images and browser QA screenshots. Each is one GET to the
// agent service whose reply is read strictly and passed on; nothing is kept between calls.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/activity/records/records.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_activity::commands {

inline constexpr std::string_view kUnsupportedViewText = "Unsupported activity view";

using Limit = std::optional<std::uint32_t>;
using Cursor = std::optional<std::uint64_t>;
using SourceType = AgentActivitySourceType;

std::expected<json::Value, std::string> get_agent_activity_session(
    const sidecar::SidecarSupervisor& supervisor, std::string session_id, Limit limit,
    Cursor before_sequence, std::optional<std::string> view);
// Null when the parent has no activity.
std::expected<json::Value, std::string> get_latest_agent_activity(
    const sidecar::SidecarSupervisor& supervisor, SourceType source_type, std::string parent_id,
    Limit limit);
std::expected<json::Value, std::string> get_latest_agent_activity_batch(
    const sidecar::SidecarSupervisor& supervisor, SourceType source_type,
    std::vector<std::string> parent_ids, Limit limit);

std::expected<json::Value, std::string> get_task_artifact_image(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id, std::string artifact_id);
std::expected<json::Value, std::string> get_browser_qa_screenshot(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id, std::string artifact_id);

// An image payload fetched from `path` and passed on as received.
std::expected<json::Value, std::string> get_image_payload(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path);

}  // namespace caldermoss::agent_activity::commands
