#pragma once

// Starting an import, listing the imports and finding the conversation that started one: each
// reads its argument as an input record, posts it to the agent service once and answers the
// envelope it got back, checked. A failure is one of three fixed texts.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "framework/invoke.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::imports::source_commands {

inline constexpr std::string_view kRequestPath = "/project-imports/request";
inline constexpr std::string_view kListPath = "/project-imports/list";
inline constexpr std::string_view kConversationPath = "/project-imports/conversation";

inline constexpr std::string_view kUnreachable = "The import service could not be reached.";
inline constexpr std::string_view kUnconfirmed = "Import information could not be confirmed.";

// No request waits longer than this for its reply.
inline constexpr std::chrono::seconds kTimeout{5};

std::expected<json::Value, std::string> request_project_import(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor);
// Ended imports let go of their picked sources once the whole list passed its checks.
std::expected<json::Value, std::string> list_project_imports(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections);
std::expected<json::Value, std::string> resolve_project_import_conversation(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor);

}  // namespace caldermoss::imports::source_commands
