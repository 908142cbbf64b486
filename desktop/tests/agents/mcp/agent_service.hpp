#pragma once

// The development agent service behind a real supervisor, a real vault in the test's directory
// and the connection secrets over both, with request limits short enough for a test to pass them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "agents/mcp/credentials/credentials.hpp"
#include "secret_vault/vault.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::mcp_connections::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline json remote_record(const std::string& id, std::int64_t revision, std::string auth_kind,
                          bool configured = true, std::int64_t credential_revision = 0) {
  return {{"id", id},
          {"revision", revision},
          {"credentialRevision", credential_revision},
          {"credentialsConfigured", configured},
          {"transport",
           {{"kind", "remote"},
            {"url", "https://mcp.example.test/mcp"},
            {"networkPolicy", "public"},
            {"auth", {{"kind", std::move(auth_kind)}, {"secretRefs", json::object()}}}}}};
}

// A scripted reply that answers `count` requests and then lets later entries answer.
inline json times(json route, int count) {
  route["times"] = count;
  return route;
}

inline json intent_reply(const std::string& id, std::int64_t revision,
                         std::int64_t credential_revision,
                         std::string endpoint = "https://mcp.example.test/mcp") {
  return {{"requestId", "q-1"},
          {"connectionId", id},
          {"connectionRevision", revision},
          {"credentialRevision", credential_revision},
          {"endpoint", std::move(endpoint)},
          {"expiresAt", "2030-01-01T00:00:00Z"}};
}

class AgentService : public caldermoss::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    start_sidecar();
    credentials::Timings timings;
    timings.request_limit = request_limit;
    timings.sign_in_poll = 50ms;
    timings.sign_in_limit = sign_in_limit;
    secrets = credentials::McpConnectionSecrets::create(vault, runtime, timings);
  }

  // The secrets stored for a connection, by name.
  std::vector<std::string> stored(const std::string& connection_id) const {
    auto listed = vault.execute([&](secret_vault::Vault& v) {
      return v.list(secret_vault::SecretScope::connection(connection_id));
    });
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> names;
    if (listed) {
      for (const auto& secret : listed->secrets)
        names.push_back(secret.name);
    }
    return names;
  }
  std::string stored_value(const std::string& connection_id, const std::string& name) const {
    auto got = vault.execute([&](secret_vault::Vault& v) {
      return v.get(secret_vault::SecretScope::connection(connection_id), name);
    });
    return got && *got ? std::string((*got)->value.reveal()) : std::string();
  }
  void store(const std::string& connection_id, const std::string& name, const std::string& text) {
    ASSERT_TRUE(vault.execute([&](secret_vault::Vault& v) {
      return v.save(secret_vault::SecretScope::connection(connection_id),
                    secret_vault::SecretInput(name, secret::SecretString::copy_of(text)));
    }));
  }

  // The requests of this subsystem the agent service received, in order.
  std::vector<json> connection_requests() {
    std::vector<json> out;
    for (auto& r : received()) {
      if (r.value("path", "").starts_with("/mcp-connections"))
        out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> connection_paths() {
    std::vector<std::string> out;
    for (const auto& r : connection_requests())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  // Starts the request log afresh, for tables of cases that each look at what they sent.
  void clear_log() { test_support::write_file(dir.path() / "log.jsonl", ""); }
  // The body of the one request to `path`, as the log keeps it; empty when there is not one.
  std::string body_sent_to(const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& r : connection_requests()) {
      if (r["path"] == path)
        bodies.push_back(r["body"].get<std::string>());
    }
    EXPECT_LE(bodies.size(), 1u) << path;
    return bodies.empty() ? std::string() : bodies.front();
  }
  // The credential values of an envelope, as the vault keeps it.
  static std::string envelope(std::int64_t revision, const std::string& values_json,
                              const std::string& endpoint = "https://mcp.example.test/mcp") {
    return R"({"endpoint":")" + endpoint + R"(","credentialRevision":)" + std::to_string(revision) +
           R"(,"values":)" + values_json + "}";
  }

  std::chrono::milliseconds request_limit = 2s;
  std::chrono::milliseconds sign_in_limit = 20s;
  secret_vault_handle::SecretVault vault =
      secret_vault_handle::SecretVault::open(dir.path() / "vault");
  std::shared_ptr<credentials::McpConnectionSecrets> secrets;
};

}  // namespace caldermoss::mcp_connections::testing
