/*
 * Turns three page commands into single calls on the agent service's assistant-execution routes:
 * listing is a GET whose filters travel in the query, while confirming and cancelling are POSTs to
 * a path built from the request id and a verb. The binding table at the end maps the page's
 * argument names onto the functions' parameters. Each function hands back the supervisor helper's
 * result unchanged, errors included, and nothing is kept between calls.
 */
#include "agents/planning_chat/assistant_execution/assistant_execution.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "shared/command_binding/bind.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::planning_chat::assistant_execution {

namespace {

using sidecar::loopback_client::encode_component;

constexpr std::string_view kRequestsPath = "/assistant-execution/requests";

// The id comes from the page and goes through encode_component; the verb is a literal chosen by
// the caller and is appended as it stands.
std::string request_path(std::string_view request_id, std::string_view verb) {
  return std::string(kRequestsPath) + "/" + encode_component(request_id) + "/" + std::string(verb);
}

}  // namespace

std::string requests_path(const std::optional<std::string>& project_id,
                          const std::optional<std::string>& status) {
  std::string query;
  // Pointers keep the optionals from being copied into the list, and the list's order fixes the
  // order in the query.
  for (const auto& [name, value] : {std::pair{"projectId=", &project_id}, {"status=", &status}}) {
    if (!*value)
      continue;
    const std::string_view trimmed = text::trim(**value);
    if (trimmed.empty())
      continue;
    // The "?" goes to the first filter kept, not the first one listed: a blank project id with
    // status "open" gives "?status=open", and both together give "?projectId=..&status=..".
    query += (query.empty() ? "?" : "&") + std::string(name) + encode_component(trimmed);
  }
  return std::string(kRequestsPath) + query;
}

std::expected<json::Value, std::string> list_assistant_execution_requests(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> status) {
  return sidecar::supervisor_http::get_sidecar_json(supervisor, requests_path(project_id, status));
}

std::expected<json::Value, std::string> confirm_assistant_execution_request(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id,
    std::optional<bool> do_not_show_again, std::optional<std::string> expected_updated_at) {
  json::Value body = json::Value::object();
  // An unanswered choice is sent as an explicit false, whereas expectedUpdatedAt is left out of
  // the body when it was not given.
  body["doNotShowAgain"] = do_not_show_again.value_or(false);
  if (expected_updated_at)
    body["expectedUpdatedAt"] = std::move(*expected_updated_at);
  return sidecar::supervisor_http::post_sidecar_json(supervisor,
                                                     request_path(request_id, "confirm"), body);
}

std::expected<json::Value, std::string> cancel_assistant_execution_request(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id) {
  return sidecar::supervisor_http::post_sidecar_json(supervisor, request_path(request_id, "cancel"),
                                                     json::Value::object());
}

namespace {
using command_binding::bind;
using command_binding::segment;
// Names pair by position with the parameters after the supervisor, so reordering a signature means
// reordering its list.
constexpr std::array kBindings{
    bind<&list_assistant_execution_requests>("list_assistant_execution_requests",
                                             {"projectId", "status"}),
    bind<&confirm_assistant_execution_request>(
        "confirm_assistant_execution_request",
        {segment("requestId"), "doNotShowAgain", "expectedUpdatedAt"}),
    bind<&cancel_assistant_execution_request>("cancel_assistant_execution_request",
                                              {segment("requestId")}),
};
}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::planning_chat::assistant_execution
