#pragma once

// The project commands called as the page calls them, on an application that manages a real
// supervisor running the development agent service, a scripted folder dialog and an opener that
// records what it was asked to open.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "project_json.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::projects::testing {

using nlohmann::json;
using nlohmann::ordered_json;

class ProjectsFixture : public caldermoss::testing::SidecarFixture {
 protected:
  // Builds the application; with `with_sidecar` the agent service runs with the routes set so far.
  void start(bool with_sidecar = true) {
    if (with_sidecar) {
      start_sidecar();
    } else {
      sidecar::SupervisorConfig config;
      config.runtime = runtime;
      config.app_data_dir = data_dir();
      supervisor = *sidecar::SidecarSupervisor::create(std::move(config));
    }
    opener = std::make_shared<platform::Opener>([this](std::vector<std::string> argv) {
      std::lock_guard lock(opened_mutex);
      opened_links.push_back(argv.back());
      return std::expected<void, std::string>();
    });
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    builder.manage(supervisor);
    builder.manage(opener);
    builder.manage(dialogs);
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
  }

  command_binding::Reply call(std::span<const command_binding::Binding> bindings,
                              std::string_view command,
                              const ordered_json& args = ordered_json::object()) {
    return test_support::call_bound(*app, bindings, command, args);
  }

  // What the agent service received, in order, without the supervisor's health checks.
  std::vector<json> received() {
    return test_support::application_requests(
        test_support::read_json_lines(dir.path() / "log.jsonl"));
  }
  // The body of the last request, as sent.
  std::string last_body() {
    auto all = received();
    return all.empty() ? std::string("<nothing sent>") : all.back()["body"].get<std::string>();
  }
  std::string last_path() {
    auto all = received();
    return all.empty() ? std::string("<nothing sent>") : all.back()["path"].get<std::string>();
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(opened_mutex);
    return opened_links;
  }

  static std::string error_text(const command_binding::Reply& reply) {
    if (reply.has_value())
      return "<no error: " + reply->dump() + ">";
    return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
  }

  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::Dialogs> dialogs = std::make_shared<platform::Dialogs>();
  std::optional<platform::App> app;
  std::mutex opened_mutex;
  std::vector<std::string> opened_links;
};

inline constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

}  // namespace caldermoss::projects::testing
