#pragma once

// Agent-run, availability, settings and cost commands called as the page calls them, on an
// application that manages a real supervisor running the development agent service with
// scripted routes, a stand-in for the native cleanup of a cancel, and headless dialogs.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "providers/external/runs.hpp"
#include "scripted_agent_service.hpp"
#include "shared/command_binding/binding.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::external_agent_provider::testing {

struct Recovery {
  std::string project_id;
  std::string task_id;
  std::string run_id;
  bool operator==(const Recovery&) const = default;
};

class AgentServiceCommands : public ::testing::Test {
 protected:
  explicit AgentServiceCommands(std::span<const command_binding::Binding> bindings)
      : bindings_(bindings) {
    auto context = generated_context::create_context();
    EXPECT_TRUE(context.has_value());
    platform::Builder builder;
    builder.manage(service.supervisor());
    builder.manage(std::make_shared<TaskOwnerRecovery>(
        [this](const std::string& project, const std::string& task, const std::string& run) {
          recoveries.push_back({project, task, run});
          if (replace_during_recovery)
            replace_instance();
          return recovered;
        }));
    builder.manage(dialogs);
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
  }

  void start() { ASSERT_TRUE(service.start_connected()); }
  void routes(const nlohmann::json& list) { service.routes(list.dump()); }
  static nlohmann::json route(std::string method, std::string path, int status,
                              nlohmann::json body) {
    return {{"method", std::move(method)},
            {"path", std::move(path)},
            {"status", status},
            {body.is_string() ? "raw" : "body", std::move(body)}};
  }

  // The compact reply line, or the failure text prefixed with "error: ".
  std::string call(std::string_view command, const nlohmann::ordered_json& args) {
    auto reply = test_support::call_bound(*app_, bindings_, command, args);
    if (!reply)
      return "error: " +
             (reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump());
    return reply->dump();
  }

  // "METHOD path body" of every request the agent service received, health checks left out.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : test_support::application_requests(service.requests()))
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                    r["body"].get<std::string>());
    return out;
  }

  // Ends the running instance so the supervisor launches a new one, and waits for it.
  void replace_instance() {
    const std::uint64_t before = service.supervisor()->generation();
    for (pid_t pid : app_harness::agent_services_of(::getpid()))
      ::kill(pid, SIGKILL);
    EXPECT_TRUE(test_support::eventually([&] {
      auto now = service.supervisor()->connection_with_generation();
      return now && now->second > before;
    })) << "no new instance";
  }

  sidecar::testing::ScriptedAgentService service;
  bool replace_during_recovery = false;
  std::shared_ptr<platform::Dialogs> dialogs = std::make_shared<platform::Dialogs>();
  // What the native cleanup stand-in answers, and what it was asked.
  std::expected<std::vector<TaskOwnerRecovery::Settlement>, std::string> recovered =
      std::vector<TaskOwnerRecovery::Settlement>{};
  std::vector<Recovery> recoveries;

 private:
  std::span<const command_binding::Binding> bindings_;
  std::optional<platform::App> app_;
};

}  // namespace caldermoss::external_agent_provider::testing
