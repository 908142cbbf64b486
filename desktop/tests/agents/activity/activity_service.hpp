#pragma once

// The activity commands called as the page calls them, on an application that manages a real
// supervisor running the development agent service with scripted routes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "scripted_agent_service.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_activity::testing {

class ActivityService : public ::testing::Test {
 protected:
  explicit ActivityService(std::span<const command_binding::Binding> bindings)
      : bindings_(bindings) {
    auto context = generated_context::create_context();
    EXPECT_TRUE(context.has_value());
    platform::Builder builder;
    builder.manage(service.supervisor());
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
  }

  void start() { ASSERT_TRUE(service.start_connected()); }

  // One scripted GET answer (`body` a JSON value, or `raw` text sent as it stands).
  static nlohmann::json answer(const std::string& path, int status, nlohmann::json body) {
    return {{"method", "GET"}, {"path", path}, {"status", status}, {"body", std::move(body)}};
  }
  static nlohmann::json raw_answer(const std::string& path, int status, std::string raw) {
    return {{"method", "GET"}, {"path", path}, {"status", status}, {"raw", std::move(raw)}};
  }
  void routes(const nlohmann::json& list) { service.routes(list.dump()); }

  // The compact reply line, or the failure text prefixed with "error: ".
  std::string call(std::string_view command, const nlohmann::ordered_json& args) {
    auto reply = test_support::call_bound(*app_, bindings_, command, args);
    if (!reply)
      return "error: " +
             (reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump());
    return reply->dump();
  }

  // The paths (query included) the agent service was asked for, health checks left out.
  std::vector<std::string> requested() const {
    return test_support::application_request_paths(service.requests());
  }

  sidecar::testing::ScriptedAgentService service;

 private:
  std::span<const command_binding::Binding> bindings_;
  std::optional<platform::App> app_;
};

}  // namespace caldermoss::agent_activity::testing
