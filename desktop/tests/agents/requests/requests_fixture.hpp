#pragma once

// The request commands called as the page calls them, on an application that manages a real
// supervisor running the development agent service, the vault and an opener that records what it
// was asked to open instead of starting a browser.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "shared/command_binding/binding.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::agent_requests::testing {

using nlohmann::json;
using nlohmann::ordered_json;

class RequestsFixture : public caldermoss::testing::SidecarFixture {
 protected:
  // Starts the agent service (with the routes set so far) and builds the application.
  void start() {
    start_sidecar();
    vault = secret_vault_handle::SecretVault::open(data_dir());
    service = project_secrets::service::ProjectSecretService::create(*vault);
    opener = std::make_shared<platform::Opener>([this](std::vector<std::string> argv) {
      std::lock_guard lock(opened_mutex);
      opened.push_back(argv.back());
      if (opener_fails)
        return std::expected<void, std::string>(std::unexpected(std::string("no browser")));
      return std::expected<void, std::string>();
    });
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    builder.manage(supervisor);
    builder.manage(std::make_shared<secret_vault_handle::SecretVault>(*vault));
    builder.manage(service);
    builder.manage(opener);
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
  }

  command_binding::Reply call(std::span<const command_binding::Binding> bindings,
                              std::string_view command, const ordered_json& args) {
    return test_support::call_bound(*app, bindings, command, args);
  }

  // The body of the only request received.
  json only_body() {
    auto all = received();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty())
      return nullptr;
    return json::parse(all.front()["body"].get<std::string>(), nullptr, false);
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(opened_mutex);
    return opened;
  }

  static ordered_json ok(ordered_json value) { return value; }
  static std::string error_text(const command_binding::Reply& reply) {
    if (reply.has_value())
      return "<no error: " + reply->dump() + ">";
    return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
  }

  std::optional<secret_vault_handle::SecretVault> vault;
  std::shared_ptr<project_secrets::service::ProjectSecretService> service;
  std::shared_ptr<platform::Opener> opener;
  std::optional<platform::App> app;
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  bool opener_fails = false;
};

}  // namespace caldermoss::agent_requests::testing
