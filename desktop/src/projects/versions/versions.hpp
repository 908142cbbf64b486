#pragma once

// Reviewing the project folder before a task runs, and saving exactly the reviewed revision as a
// version. The agent service's replies pass through as they came.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::projects::versions {

inline constexpr std::string_view kInvalidProjectText = "Choose a valid project.";
inline constexpr std::string_view kStaleReviewText =
    "Review the project files again before saving.";

std::expected<std::string, std::string> project_path(std::string_view project_id,
                                                     std::string_view suffix);

std::expected<json::Value, std::string> review_project_version(const sidecar::SidecarSupervisor& s,
                                                               std::string project_id);
std::expected<json::Value, std::string> save_project_version(const sidecar::SidecarSupervisor& s,
                                                             std::string project_id,
                                                             std::string revision);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::projects::versions
