/*
 * Runs preview commands through the real bindings and lets a test see what they caused. A test
 * scripts the agent service's answers, calls start() to open the vault and build the application,
 * and then uses call(). Effects are read back from the service's request log, from the recorded
 * Docker cancels and from the list of opened command lines. The start registry exists before
 * start(), which hands it to the application, so a test that needs other limits has to replace it
 * before that call.
 */
#pragma once

// An application as the shell builds it for previews: a real supervisor running the development
// agent service, the vault with the project secrets and the outside-service keys over it, the
// start registry, a Docker job owner that records its cancels and an opener that records what
// it would open.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "admission/admission.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "previews/commands/commands.hpp"
#include "previews/start_ownership/start_ownership.hpp"
#include "providers/keys/service/service.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::previews::testing {

using nlohmann::json;
using nlohmann::ordered_json;

// Stands in for the Docker job owner and keeps each cancel as one line, in the order of arrival.
// Commands may run on another thread than the test, so the list is used under the mutex.
class RecordingDockerJobs final : public commands::PreviewDockerJobs {
 public:
  // Project "p" with preview "web" becomes "p web"; a cancel without a preview becomes "p *".
  void cancel(std::string_view project, const std::optional<std::string>& preview) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::string(project) + " " + preview.value_or("*"));
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class PreviewsFixture : public caldermoss::testing::SidecarFixture {
 protected:
  // The order matters: the supervisor and runtime handed to the builder belong to the sidecar
  // started first, and both key services need the opened vault. Routes can be scripted before or
  // after this call.
  void start() {
    start_sidecar();
    // Replaces the unavailable vault the member begins with. Both services are built over this one
    // vault, which lives below the test's own directory.
    vault = secret_vault_handle::SecretVault::open(dir.path() / "vault");
    secrets = project_secrets::service::ProjectSecretService::create(vault);
    keys = provider_keys::ProviderKeyService::with_vault(vault);
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    builder.manage(supervisor);
    builder.manage(runtime);
    builder.manage(secrets);
    builder.manage(keys);
    builder.manage(starts);
    // Converted to a pointer to the interface, so the builder is given the interface's type and
    // not the recorder's.
    builder.manage(std::shared_ptr<commands::PreviewDockerJobs>(docker_jobs));
    builder.manage(opener);
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
  }

  // Needs start() first, since the application is empty until then. It blocks until the command
  // has its reply, so a test that acts during a command has to run it on another thread.
  command_binding::Reply call(std::string_view command, const ordered_json& args = {}) {
    return test_support::call_bound(*app, commands::bindings(), command, args);
  }
  // A success yields a marker text with the reply in it instead of touching a missing error. A
  // comparison with an expected refusal then fails and prints what came back.
  static std::string error_text(const command_binding::Reply& reply) {
    if (reply.has_value())
      return "<no error: " + reply->dump() + ">";
    return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
  }

  // "METHOD path" of every request the agent service received, oldest first.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& entry : received())
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    return out;
  }
  // The body of the last request to `path` with `method`, parsed.
  json body_of(const std::string& method, const std::string& path) {
    // Later matches overwrite earlier ones, which is how the last request wins. Without a match
    // the result is JSON null, so a test comparing with an expected object fails.
    json found;
    for (const auto& entry : received()) {
      if (entry["method"] == method && entry["path"] == path)
        found = entry["body"].is_string() ? json::parse(entry["body"].get<std::string>())
                                          : entry["body"];
    }
    return found;
  }

  // Holds the base members a test needs for a preview; tests add what they are about, such as
  // runtimeKind, phone or externalUrl.
  static json record(std::string project, std::string preview, std::string status = "idle") {
    return {{"previewId", std::move(preview)},
            {"projectId", std::move(project)},
            {"status", std::move(status)},
            {"setupStatus", "not_required"},
            {"refreshStatus", "not_running"},
            {"dependsOn", json::array()},
            {"logs", json::array()}};
  }
  // The smallest phone part the phone records accept, reached over `connection`.
  static json phone(std::string connection) {
    // Both platforms get the same values, so a test can vary the connection alone.
    const json platform = {{"support", "unknown"},
                           {"expoGo", "not_qualified"},
                           {"testApp", {{"recipe", "missing"}, {"compatibility", "unchecked"}}},
                           {"urls", json::object()}};
    return {{"connection", std::move(connection)},
            {"link", "ready"},
            {"platforms", {{"ios", platform}, {"android", platform}}},
            {"accountConfigured", false},
            {"notices", json::array()}};
  }
  // The shape of the answer to a prepareStart request. The target is one preview record or a whole
  // stack.
  static json prepared(json target, json configurations = json::object()) {
    return {{"target", std::move(target)}, {"configurations", std::move(configurations)}};
  }

  secret_vault_handle::SecretVault vault =
      secret_vault_handle::SecretVault::unavailable(secret_vault::VaultError::storage_io);
  std::shared_ptr<project_secrets::service::ProjectSecretService> secrets;
  std::shared_ptr<provider_keys::ProviderKeyService> keys;
  // Must stay above the registry: members are initialised in declaration order, and the registry
  // is created from this gate.
  std::shared_ptr<admission::NativeAdmission> gate = admission::NativeAdmission::create();
  std::shared_ptr<start_ownership::PreviewStartOwnership> starts =
      start_ownership::PreviewStartOwnership::create(gate);
  std::shared_ptr<RecordingDockerJobs> docker_jobs = std::make_shared<RecordingDockerJobs>();
  std::mutex opened_mutex;
  std::vector<std::vector<std::string>> opened;
  // Reports success without opening anything. The callback writes to opened and its mutex through
  // `this`; both are declared above it and so outlive it.
  std::shared_ptr<platform::Opener> opener =
      std::make_shared<platform::Opener>([this](std::vector<std::string> argv) {
        std::lock_guard lock(opened_mutex);
        opened.push_back(std::move(argv));
        return std::expected<void, std::string>{};
      });
  // As the last member it is destroyed first, before the services and lists it works with.
  std::optional<platform::App> app;
};

}  // namespace caldermoss::previews::testing
