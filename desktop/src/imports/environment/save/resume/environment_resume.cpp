#include "imports/environment/save/resume/environment_resume.hpp"

#include <nlohmann/json.hpp>

#include "imports/environment/save/commit/environment_commit.hpp"
#include "imports/environment/save/stage/environment_stage.hpp"
#include "imports/environment/sources/environment_sources.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::imports::environment_resume {
namespace {

using environment_sources::kUnconfirmed;
using environment_sources::kValuesUnconfirmed;
using environment_view::EnvironmentView;
using types::ImportResult;

using Answer = std::expected<ImportResult<EnvironmentView>, std::string>;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The settled view, once the selection the request no longer needs is let go.
Answer settled(const ResumeServices& services, const environment_private::EnvironmentAuthority& a,
               Answer view) {
  if (!view || !view->is_success())
    return view;
  if (!services.environment.finish_selection(a, *view->result()))
    return fail(kUnconfirmed);
  return view;
}

}  // namespace

Answer resume(const environment_input::ResumeInput& input, const ResumeServices& services) {
  const auto& http = services.http;
  json::Value body = json::Value::object();
  body["kind"] = "resume";
  body["input"] = environment_input::to_value(input);
  body["nativeGeneration"] = http.native_generation();
  auto context = http.context(body);
  if (!context)
    return std::unexpected(std::move(context.error()));
  if (!context->is_success())
    return ImportResult<EnvironmentView>::failure(*context->error());
  const auto& authority = context->result()->authority;

  if (const auto& replay = context->result()->replay_view) {
    // Already settled: nothing to prove again.
    auto checked = environment_http::checked_view(ImportResult<EnvironmentView>::success(*replay),
                                                  input.import_ref);
    return settled(services, authority, std::move(checked));
  }

  const auto& intent = context->result()->save_intent;
  if (!intent || intent->authority.import_ref != input.import_ref ||
      intent->authority.request_ref != input.request_ref)
    return fail(kUnconfirmed);

  auto stored = services.secrets.import_operation(
      intent->authority.project_id, [scope = environment_stage::scope(*intent),
                                     receipt_ref = input.receipt_ref](secret_vault::Vault& v) {
        return v.validate_import_environment_receipt(scope, receipt_ref);
      });
  if (!stored)
    return std::unexpected(stored.error() ? std::move(*stored.error())
                                          : std::string(kValuesUnconfirmed));
  // Only a proof here: the agent service already holds the receipt.
  if (!environment_commit::receipt(std::move(*stored), *intent))
    return fail(kUnconfirmed);

  json::Value resumed = json::Value::object();
  resumed["authorityRef"] = authority.authority_ref;
  resumed["input"] = environment_input::to_value(input);
  auto view = environment_http::checked_view(http.post_view("environment-resume", resumed),
                                             input.import_ref);
  return settled(services, authority, std::move(view));
}

}  // namespace caldermoss::imports::environment_resume
