/*
 * Ties a catalog id to a documentation page and opens that page in the browser. The command looks
 * the id up in the fixed table, fetches the agent service's current catalog, has the two compared,
 * and passes the agreed address to the opener. The catalog can veto an address but never supply
 * one.
 */
#include "agents/mcp/documentation/documentation.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::mcp_connections::documentation {

namespace {

// Each service's own page about its MCP server, on that vendor's documentation site.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPages = {{
    {"slack", "https://docs.slack.dev/ai/slack-mcp-server/"},
    {"linear", "https://linear.app/docs/mcp"},
    {"notion", "https://developers.notion.com/guides/mcp/get-started-with-mcp"},
    {"github", "https://github.com/github/github-mcp-server/blob/main/docs/remote-server.md"},
    {"sentry", "https://mcp.sentry.dev/"},
    {"supabase", "https://supabase.com/docs/guides/ai-tools/mcp"},
    {"atlassian", "https://atlassian.github.io/atlassian-mcp-server/"},
}};

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<std::string_view, std::string> official_documentation_url(
    std::string_view catalog_id) {
  for (const auto& [id, address] : kPages) {
    if (id == catalog_id)
      return address;
  }
  return fail(kUnsupportedText);
}

std::expected<std::string_view, std::string> validate_documentation_url(
    const json::Value& catalog, std::string_view catalog_id) {
  // The table is asked first, so an unlisted id gets the unsupported text even when the catalog is
  // malformed.
  CALDERMOSS_TRY(address, official_documentation_url(catalog_id));
  if (!catalog.is_array())
    return fail(kUnavailableText);
  for (const json::Value& entry : catalog) {
    if (!entry.is_object())
      continue;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != catalog_id)
      continue;
    // Only the first entry of the id counts.
    const auto source = entry.find("sourceUrl");
    // The comparison is byte for byte, so a trailing slash on one side is a mismatch. What is
    // returned is the table's view, which has static storage and so stays valid after the catalog
    // value is destroyed.
    if (source != entry.end() && source->is_string() &&
        source->get_ref<const std::string&>() == address)
      return address;
    return fail(kUnavailableText);
  }
  return fail(kUnavailableText);
}

std::expected<json::Value, std::string> open_mcp_catalog_documentation(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener,
    std::string catalog_id) {
  // Refuses an unlisted id before any request goes to the agent service; the address itself is
  // looked up again during validation.
  CALDERMOSS_CHECK(official_documentation_url(catalog_id));
  CALDERMOSS_TRY(catalog, sidecar::supervisor_http::get_sidecar_json(supervisor, kCatalogPath));
  CALDERMOSS_TRY(address, validate_documentation_url(catalog, catalog_id));
  if (!opener.open_url(address))
    return fail(kOpenFailedText);
  return json::Value(nullptr);
}

}  // namespace caldermoss::mcp_connections::documentation
