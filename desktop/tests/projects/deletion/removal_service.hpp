#pragma once

// Removal commands called as the page calls them, on an application that manages a real
// supervisor running the development agent service with scripted routes, the project-secret
// service over a real vault, and a stand-in for the recovery of imported-command processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "projects/deletion/commands/commands.hpp"
#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::deletion::testing {

using nlohmann::json;

// What the vault answers for a project whose values were removed with it.
inline const std::string kRemovedProjectText =
    "Secrets cannot be changed or used after project deletion.";

struct Recovery {
  std::string project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> run_id = std::nullopt;
  bool settle_stale = true;
  bool operator==(const Recovery&) const = default;
};

inline json receipt(std::string kind, std::string entity, std::string project, std::string removal,
                    std::string state, const json& changes = json::object()) {
  json r = {{"entityKind", std::move(kind)},
            {"entityId", std::move(entity)},
            {"projectId", std::move(project)},
            {"title", "Atlas"},
            {"taskCount", 1},
            {"activeRunCount", 0},
            {"savedWorkspaceCount", 0},
            {"removalId", std::move(removal)},
            {"state", std::move(state)},
            {"message", "Stopping work."},
            {"createdAt", "2026-12-27T10:00:00.000Z"},
            {"updatedAt", "2026-12-27T10:00:00.000Z"}};
  for (const auto& [key, value] : changes.items())
    r[key] = value;
  return r;
}

// A settlement record as the owner of a guarded import process writes it.
inline json process_settlement(std::string run, std::string task) {
  return {{"runId", std::move(run)},
          {"taskId", std::move(task)},
          {"worktreeId", "w1"},
          {"workspacePath", "/data/task-worktrees/p1/w1"},
          {"deviceId", "64769"},
          {"fileId", "1234"},
          {"settlementRef", "s-" + std::string(8, 'a')},
          {"jobRefs", json::array({"j1", "j2"})}};
}

class RemovalService : public ::testing::Test {
 protected:
  RemovalService() {
    secrets = project_secrets::service::ProjectSecretService::create(
        secret_vault_handle::SecretVault::open(vault_dir.path() / "data"));
    owners = std::make_shared<settlement::ProcessOwners>(
        [this](
            const std::string& project, const std::optional<std::string>& task,
            const std::optional<std::string>& run,
            bool settle_stale) -> std::expected<std::vector<caldermoss::json::Value>, std::string> {
          std::lock_guard lock(mutex);
          recoveries.push_back({project, task, run, settle_stale});
          if (replace_during_recovery)
            replace_instance();
          if (!recovered)
            return std::unexpected(recovered.error());
          std::vector<caldermoss::json::Value> out;
          for (const auto& s : *recovered)
            out.emplace_back(caldermoss::json::Value(s));
          return out;
        });
    auto context = generated_context::create_context();
    EXPECT_TRUE(context.has_value());
    platform::Builder builder;
    builder.manage(service.supervisor());
    builder.manage(service.runtime());
    builder.manage(secrets);
    builder.manage(owners);
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
  }

  void start() { ASSERT_TRUE(service.start_connected()); }
  void routes(const json& list) { service.routes(list.dump()); }
  static json route(std::string method, std::string path, int status, json body) {
    return {{"method", std::move(method)},
            {"path", std::move(path)},
            {"status", status},
            {body.is_string() ? "raw" : "body", std::move(body)}};
  }

  // The compact reply, or the failure text after "error: ".
  std::string call(std::string_view command, const nlohmann::ordered_json& args) {
    auto reply = test_support::call_bound(*app_, commands::bindings(), command, args);
    if (!reply)
      return "error: " +
             (reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump());
    return reply->dump();
  }

  const platform::App& app() const { return *app_; }

  settlement::Services services() { return {*service.supervisor(), *secrets, *owners}; }

  // "METHOD path body" of every request the agent service received, health checks left out.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : test_support::application_requests(service.requests()))
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                    r["body"].get<std::string>());
    return out;
  }

  void save_secret(const std::string& project, const std::string& key) {
    auto saved = secrets->save_project_secret(
        project, key, secret_vault::SecretValue::copy_of("value"), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
  }
  // How many values the vault holds for the project, read through a service of its own (the
  // shared one refuses a deleted project), or the vault's refusal.
  std::expected<std::size_t, std::string> stored(const std::string& project) {
    auto listed = project_secrets::service::ProjectSecretService(secrets->vault())
                      .list_project_secrets(project);
    if (!listed)
      return std::unexpected(listed.error());
    return listed->size();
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

  std::vector<Recovery> recoveries_seen() {
    std::lock_guard lock(mutex);
    return recoveries;
  }

  sidecar::testing::ScriptedAgentService service;
  test_support::TempDir vault_dir;
  std::shared_ptr<project_secrets::service::ProjectSecretService> secrets;
  std::shared_ptr<settlement::ProcessOwners> owners;
  std::mutex mutex;
  bool replace_during_recovery = false;
  std::expected<std::vector<json>, std::string> recovered = std::vector<json>{};
  std::vector<Recovery> recoveries;

 private:
  std::optional<platform::App> app_;
};

}  // namespace caldermoss::deletion::testing
