#include "task_environment_routes.hpp"

#include <string_view>

#include "mcp_routes.hpp"
// Coding-agent sign-in input.
#include "provider_routes.hpp"
// Project previews.
#include "preview_routes.hpp"
// Phone previews: the account body and typed signing input.
#include "phone_routes.hpp"

namespace caldermoss::dev_sidecar {

namespace {

constexpr std::string_view kPrefix = "/agent-providers/task-environments/";

class TaskEnvironmentRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (!req.path.starts_with(kPrefix))
      return false;
    const std::string_view route = std::string_view(req.path).substr(kPrefix.size());
    if (req.method == "GET" && route == "pending") {
      set_json(res, 200, ordered_json{{"requests", ordered_json::array()}});
    } else if (req.method == "POST" && route == "preflight") {
      set_json(res, 200, ordered_json{{"status", "admitted"}});
    } else if (req.method == "POST" &&
               (route == "materialized" || route == "materialization-failed")) {
      set_json(res, 200, ordered_json{{"accepted", true}});
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<RouteFamily> task_environment_routes() {
  return std::make_unique<TaskEnvironmentRoutes>();
}

ordered_json logged_body(const httplib::Request& req) {
  // MCP server connections: delivered credential values are logged by name only.
  if (auto mcp = mcp_logged_body(req))
    return *mcp;
  // Coding-agent sign-in: typed input is logged by length only.
  if (auto typed = provider_logged_body(req))
    return *typed;
  // Phone previews: names of the account body's members, typed signing input by length;
  // before the previews, whose start bodies share the route prefix.
  if (auto phone = phone_logged_body(req))
    return *phone;
  // Project previews: the values of a start body are logged by name only.
  if (auto start = preview_logged_body(req))
    return *start;
  if (req.path != std::string(kPrefix) + "materialized")
    return req.body;
  ordered_json body = ordered_json::parse(req.body, nullptr, false);
  if (!body.is_object())
    return ordered_json{{"unreadable", req.body.size()}};
  if (auto env = body.find("projectEnv"); env != body.end() && env->is_object()) {
    for (auto& [name, value] : env->items()) {
      value = value.is_string()
                  ? ordered_json{{"length", value.get_ref<const std::string&>().size()}}
                  : ordered_json{{"type", value.type_name()}};
    }
  }
  return body.dump();
}

}  // namespace caldermoss::dev_sidecar
