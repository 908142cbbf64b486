/*
 * Forwards each runtime settings command to the sidecar as a single request and returns the reply
 * or error text untouched. Reads are GETs, saving the settings is a PATCH, and selecting,
 * refreshing and updating are POSTs. The table near the end makes the functions callable by
 * command name.
 */
#include "agents/runtime_settings/agent_runtime_settings.hpp"

#include <array>

#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_runtime_settings {
namespace {

namespace http = sidecar::supervisor_http;

constexpr std::string_view kSettings = "/agent-runtime-settings";
// Each update path serves two commands: a GET asks for the status and a POST starts the update, so
// the method alone tells them apart.
constexpr std::string_view kClaudeUpdate = "/agent-runtime-settings/claude-update";
constexpr std::string_view kCodexUpdate = "/agent-runtime-settings/codex-update";

// A POST without a body of its own sends the JSON null.
Reply post_without_body(const Supervisor& s, std::string_view path) {
  return http::post_sidecar_json(s, path, json::Value(nullptr));
}

}  // namespace

Reply get_agent_runtime_settings(const Supervisor& s, std::optional<bool> snapshot_only) {
  // An absent flag and an explicit false send the same request, with no query at all.
  if (snapshot_only.value_or(false))
    return http::get_sidecar_json(s, "/agent-runtime-settings?snapshotOnly=true");
  return http::get_sidecar_json(s, kSettings);
}

Reply save_agent_runtime_settings(const Supervisor& s, std::string agent_name,
                                  std::string provider_preference, json::Value providers) {
  // All three members are sent on every save, and `providers` goes out unexamined, so a wrong
  // shape shows up only in the service's reply.
  json::Value body = json::Value::object();
  body["agentName"] = std::move(agent_name);
  body["providerPreference"] = std::move(provider_preference);
  body["providers"] = std::move(providers);
  return http::patch_sidecar_json(s, kSettings, body);
}

Reply select_provider_installation(const Supervisor& s, std::string provider,
                                   std::optional<std::string> installation_id) {
  json::Value body = json::Value::object();
  body["provider"] = std::move(provider);
  // With no installation given, the member is still sent, as null, so the service can tell that
  // the choice is empty and not forgotten.
  body["installationId"] =
      installation_id ? json::Value(std::move(*installation_id)) : json::Value(nullptr);
  return http::post_sidecar_json(s, "/agent-runtime-settings/installation", body);
}

Reply refresh_provider_model_catalogs(const Supervisor& s) {
  return post_without_body(s, "/agent-runtime-settings/refresh");
}
Reply get_claude_code_update_status(const Supervisor& s) {
  return http::get_sidecar_json(s, kClaudeUpdate);
}
Reply update_claude_code(const Supervisor& s) {
  return post_without_body(s, kClaudeUpdate);
}
Reply get_codex_cli_update_status(const Supervisor& s) {
  return http::get_sidecar_json(s, kCodexUpdate);
}
Reply update_codex_cli(const Supervisor& s) {
  return post_without_body(s, kCodexUpdate);
}

namespace {
using command_binding::bind;
// Names pair with parameters by position, after the supervisor. agentName and providerPreference
// are both strings, so swapping them would still compile and would send each value under the
// other's name. Commands without a list take nothing from the caller.
constexpr std::array kBindings{
    bind<&get_agent_runtime_settings>("get_agent_runtime_settings", {"snapshotOnly"}),
    bind<&save_agent_runtime_settings>("save_agent_runtime_settings",
                                       {"agentName", "providerPreference", "providers"}),
    bind<&select_provider_installation>("select_provider_installation",
                                        {"provider", "installationId"}),
    bind<&refresh_provider_model_catalogs>("refresh_provider_model_catalogs"),
    bind<&get_claude_code_update_status>("get_claude_code_update_status"),
    bind<&update_claude_code>("update_claude_code"),
    bind<&get_codex_cli_update_status>("get_codex_cli_update_status"),
    bind<&update_codex_cli>("update_codex_cli"),
};
}  // namespace

// The view is of a static array, so callers may keep it without copying.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_runtime_settings
