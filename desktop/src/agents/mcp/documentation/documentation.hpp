#pragma once

// Official documentation pages of the catalog's services. Only an address of this fixed table is
// ever opened, and only when the agent service's current catalog names the same address for the
// same service.

#include <expected>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::mcp_connections::documentation {

inline constexpr std::string_view kCatalogPath = "/mcp-connections/catalog";
inline constexpr std::string_view kUnsupportedText =
    "Choose a supported catalog service to open its documentation.";
inline constexpr std::string_view kUnavailableText =
    "Official documentation is unavailable. Reload the catalog and try again.";
inline constexpr std::string_view kOpenFailedText =
    "Could not open the documentation. Check your default browser and try again.";

// The table's address for a catalog id (exact, case and length included).
std::expected<std::string_view, std::string> official_documentation_url(
    std::string_view catalog_id);

// The table's address when the catalog's first entry of that id carries exactly it.
std::expected<std::string_view, std::string> validate_documentation_url(
    const json::Value& catalog, std::string_view catalog_id);

// The command: opens the page in the default browser; answers null.
std::expected<json::Value, std::string> open_mcp_catalog_documentation(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string catalog_id);

}  // namespace caldermoss::mcp_connections::documentation
