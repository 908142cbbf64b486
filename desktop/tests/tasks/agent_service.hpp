#pragma once

// The development agent service behind a real supervisor, an application that manages it, and
// the requests the service recorded.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "tasks/commands/bindings.hpp"

namespace caldermoss::tasks::testing {

class AgentService : public caldermoss::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    start_sidecar();
  }

  command_binding::Reply call(std::string_view command, const nlohmann::ordered_json& args) {
    if (!app) {
      auto context = generated_context::create_context();
      EXPECT_TRUE(context.has_value());
      platform::Builder builder;
      builder.manage(supervisor);
      auto built = builder.build(std::move(*context));
      EXPECT_TRUE(built.has_value());
      app.emplace(std::move(*built));
    }
    return test_support::call_bound(*app, commands::bindings(), command, args);
  }

  // What the service received, health probes left out.
  std::vector<nlohmann::json> requests() {
    return test_support::application_requests(
        test_support::read_json_lines(dir.path() / "log.jsonl"));
  }

  std::optional<platform::App> app;
};

}  // namespace caldermoss::tasks::testing
