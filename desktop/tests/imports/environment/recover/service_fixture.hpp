/*
 * Builds scripted replies in the shape the agent service uses and runs the environment services
 * against them over a real vault. A test wraps a context or a view with success(), passes it to
 * start() under a route name, and hands the returned client to the code under test. Afterwards
 * posted() gives back the bodies that arrived, so a test can check what was sent as well as what
 * was answered. The secret and environment services are made over the same vault, so what one
 * stores the other can find.
 */
#pragma once

// The development agent service with scripted environment routes, the vault in a temporary
// directory, and the environment and project-secret services over it, as the commands get them.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "../../../vault/project_secrets/sidecar_fixture.hpp"
#include "fixture.hpp"
#include "imports/environment/http/environment_http.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::environment_recover_fixture {

using Json = nlohmann::json;

// The tests compare these texts exactly, because the message tells which step refused: this one
// when the context or state does not match, the next when the vault cannot confirm the values.
inline constexpr const char* kEnvironment =
    "Environment information could not be confirmed. Review the request and try again.";
inline constexpr const char* kValues =
    "Environment values could not be confirmed. Review the request or reconcile the saved "
    "operation.";

// Writes the record through the application's own form and parses the text again, so expected
// values use the same member names and null handling as real messages.
template <class Form>
Json as_json(const typename Form::type& record) {
  json::Value out;
  Form::write(record, out);
  return Json::parse(out.dump());
}

// Revisions 7 and 4 repeat those in the tests' inputs, so the view describes the import that was
// asked about.
inline Json view_of(const std::string& import_ref) {
  return Json{{"importRef", import_ref},
              {"revision", 7},
              {"sourceRevision", 4},
              {"baselineSha", std::string(40, 'a')},
              {"proposal", {{"ref", ref(900)}, {"revision", 2}, {"digest", std::string(64, 'a')}}},
              {"environmentRevision", 0},
              {"workflowUpdate", nullptr},
              {"state", "needs_review"},
              {"leads", Json::array()},
              {"environmentFileCandidates", nullptr},
              {"inspection", nullptr},
              {"configuration", nullptr},
              {"request", nullptr},
              {"receipt", nullptr},
              {"pendingSaveOperationId", nullptr},
              {"blocker", nullptr},
              {"canReview", true},
              {"canRequest", false},
              {"canResume", false},
              {"canReconcile", false}};
}

inline Json success(Json result) {
  return Json{{"ok", true}, {"result", std::move(result)}};
}

// Absent values are written as null instead of being left out. The replay view starts as null, and
// a test that wants a replay overwrites it.
inline Json context(const EnvironmentAuthority& a, const NativeSaveIntent* save_intent,
                    const char* unissued = nullptr) {
  return Json{
      {"authority", as_json<environment_private::EnvironmentAuthorityForm>(a)},
      {"saveIntent", save_intent ? as_json<environment_private::NativeSaveIntentForm>(*save_intent)
                                 : Json(nullptr)},
      {"replayView", nullptr},
      {"unissuedOperationId", unissued ? Json(unissued) : Json(nullptr)}};
}

class ServiceFixture : public testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    // Recovery runs while the vault is still empty, so it cannot end a stage that a test makes
    // later.
    ASSERT_TRUE(environment->recover_staged());
  }
  // Starts the agent service with these routes, each answering once, in order.
  environment_http::EnvironmentHttp start(
      const std::vector<std::pair<std::string, Json>>& scripted) {
    Json all = Json::array();
    for (const auto& [path, body] : scripted) {
      Json r = route("POST", "/project-imports/" + path, 200, body);
      // One use for each entry lets the same path be listed twice with different replies, as the
      // viewer's two confirmations need.
      r["times"] = 1;
      all.push_back(std::move(r));
    }
    routes(all);
    start_sidecar();
    auto made = environment_http::EnvironmentHttp::create(*supervisor, selections);
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // The bodies posted to one environment route, in order.
  std::vector<Json> posted(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : received()) {
      // A request without a body is read as the text "null" and so becomes a null Json instead of
      // a parse error.
      if (r.value("path", "") == "/project-imports/" + path)
        out.push_back(Json::parse(r.value("body", "null")));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // vault opens in it, and the vault before the services made over it.
  test_support::TempDir vault_dir;
  secret_vault_handle::SecretVault vault = secret_vault_handle::SecretVault::open(vault_dir.path());
  std::shared_ptr<project_secrets::service::ProjectSecretService> secrets =
      project_secrets::service::ProjectSecretService::create(vault);
  std::shared_ptr<environment_native::NativeImportEnvironment> environment =
      environment_native::NativeImportEnvironment::create(vault);
  source_registry::SourceSelections selections{[] { return std::optional(ref(803)); }};
};

}  // namespace caldermoss::imports::environment_recover_fixture
