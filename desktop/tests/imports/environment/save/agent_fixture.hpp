/*
 * Drives one save of imported environment values from request to answer, against a running agent
 * service and a vault on disk. Set-up starts the service and lets the environment service recover,
 * since it hands out no tokens before that. A test then reports an inspection, turns the request
 * it gets back into a save input and runs it through `save`. The project-secret and environment
 * services are built on the same vault handle, so the lookups afterwards see what the save left
 * there.
 */
#pragma once

// The development agent service holding one import's request for values, with a real vault,
// project-secret service and environment service beside it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../../vault/project_secrets/sidecar_fixture.hpp"
#include "fixture.hpp"
#include "imports/environment/save/environment_save.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::imports::environment_save {

using environment_save_fixture::ref;

inline constexpr const char* kImport = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// What the development agent service answers for every import.
inline constexpr const char* kProject = "d0000000-0000-4000-8000-000000000001";
// The reported inspection carries this proposal, and the scripted authorities in the save tests
// repeat it, so both sides describe the same proposal.
inline const nlohmann::ordered_json kProposal = {{"ref", "d0000000-0000-4000-8000-000000000003"},
                                                 {"revision", 1},
                                                 {"digest", std::string(64, 'a')}};

class SaveAgentFixture : public testing::SidecarFixture {
 protected:
  // A failed recovery ends the set-up with a fatal assertion, because a service that has not
  // recovered refuses tokens and the saves would fail for that reason instead.
  void SetUp() override {
    SidecarFixture::SetUp();
    start_sidecar();
    ASSERT_TRUE(environment->recover_staged());
  }

  EnvironmentHttp client() {
    auto made = EnvironmentHttp::create(*supervisor, selections);
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  // Reports an inspection of API_KEY and PUBLIC_URL, which the agent service turns into a
  // request for both.
  environment_view::EnvironmentRequest request_for_values() {
    const auto http = client();
    json::Value ask = {{"kind", "inspect"},
                       {"input",
                        {{"importRef", kImport},
                         {"expectedRevision", 3},
                         {"sourceRevision", 2},
                         {"operationId", ref(600)}}},
                       {"nativeGeneration", http.native_generation()}};
    // The context comes before the report because the report has to quote the authority ref handed
    // out here. This helper returns a value, so it records failures with ADD_FAILURE and returns
    // an empty request; ASSERT macros need a void function.
    auto context = http.context(ask);
    if (!context || !context->is_success()) {
      ADD_FAILURE() << "no authority: " << (context ? context->error()->message : context.error());
      return {};
    }
    const auto key = [](const char* name, const char* classification, int line) {
      return nlohmann::ordered_json{{"key", name},      {"fileRef", ref(101)},
                                    {"line", line},     {"classification", classification},
                                    {"state", "found"}, {"comparison", "absent"}};
    };
    json::Value report = {
        {"authorityRef", context->result()->authority.authority_ref},
        {"inspection",
         {{"importRef", kImport},
          {"revision", 3},
          {"sourceRevision", 2},
          {"proposal", kProposal},
          {"selectionRef", ref(400)},
          {"snapshotProofRef", ref(301)},
          {"selectionDigest", std::string(64, 'b')},
          {"files", nlohmann::ordered_json::array(
                        {{{"fileRef", ref(101)}, {"label", "1. .env"}, {"precedence", 0}}})},
          {"keys", nlohmann::ordered_json::array(
                       {key("API_KEY", "credential", 1), key("PUBLIC_URL", "public", 2)})},
          {"errors", nlohmann::ordered_json::array()}}}};
    // A successful view is not enough: it must also carry a request, or there is nothing for a
    // save to answer.
    auto view = http.post_view("environment-inspection", report);
    if (!view || !view->is_success() || !view->result()->request) {
      ADD_FAILURE() << "no request: "
                    << (view ? json::write(environment_http::envelope_value(*view)).value_or("")
                             : view.error());
      return {};
    }
    return *view->result()->request;
  }

  // Revision and request ref are copied from the request, so the input matches it until a test
  // alters a field. Typed values keep their order, which lets a test reach API_KEY as
  // `native_values[0]`.
  static environment_input::NativeSave save_of(
      const environment_view::EnvironmentRequest& request, unsigned operation,
      std::vector<std::pair<std::string, std::string>> typed, std::vector<std::string> reuse = {}) {
    environment_input::NativeSave s;
    s.input.request_ref = request.request_ref;
    s.input.expected_request_revision = request.revision;
    s.input.operation_id = ref(operation);
    s.input.reuse_keys = std::move(reuse);
    for (auto& [key, value] : typed)
      s.native_values.push_back({key, secret::SecretString::copy_of(value)});
    return s;
  }

  Answer run(environment_input::NativeSave s, environment_actions::PolicySource policy = {}) {
    const auto http = client();
    // Without a policy source of its own, a test gets one built from an empty list. Passing one
    // also lets a test run code in the middle of a save.
    if (!policy)
      policy = [] { return source_selection_policy::SourceSelectionPolicy::create({}); };
    return save(std::move(s), SaveServices{http, *environment, *secrets, policy, runtime.get()});
  }

  // What the vault holds of an operation of the save's project.
  std::optional<secret_vault::ImportEnvironmentState> stored(unsigned operation) {
    // There are two layers here: the vault job may fail, which is reported, or it may succeed and
    // find no operation, which is a plain nullopt.
    auto state = vault.execute([&](secret_vault::Vault& v) {
      return v.lookup_import_environment_operation(kProject, ref(operation));
    });
    EXPECT_TRUE(state);
    return state ? std::move(*state) : std::nullopt;
  }
  template <class T>
  bool stored_as(unsigned operation) {
    auto state = stored(operation);
    return state && std::holds_alternative<T>(*state);
  }
  // Tokens are given per import, so the fixture authority is pointed at kImport first. A suspended
  // import gets no token.
  bool usable() {
    auto a = environment_save_fixture::authority();
    a.import_ref = kImport;
    return environment->token(a).has_value();
  }

  // The scripted authorities in the save tests name this same ref(803) as their native generation.
  source_registry::SourceSelections selections{[] { return std::optional(ref(803)); }};
  // Declared ahead of the two services because members are initialised in declaration order and
  // both are created from this handle.
  secret_vault_handle::SecretVault vault =
      secret_vault_handle::SecretVault::open(dir.path() / "vault");
  std::shared_ptr<project_secrets::service::ProjectSecretService> secrets =
      project_secrets::service::ProjectSecretService::create(vault);
  // Tests may replace this pointer with a new service on the same vault, which acts as a fresh run
  // for an import suspended earlier.
  std::shared_ptr<NativeImportEnvironment> environment = NativeImportEnvironment::create(vault);
};

}  // namespace caldermoss::imports::environment_save
