#include "imports/environment/save/reconcile/environment_reconcile.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "imports/environment/save/commit/environment_commit.hpp"
#include "imports/environment/save/environment_save.hpp"
#include "imports/environment/save/stage/environment_stage.hpp"
#include "imports/environment/save/unissued/environment_unissued.hpp"
#include "imports/environment/sources/environment_sources.hpp"
#include "safe_text/safe_text.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::imports::environment_reconcile {
namespace {

namespace ep = environment_private;
using environment_sources::kUnconfirmed;
using environment_sources::kValuesUnconfirmed;
using environment_view::EnvironmentView;
using secret_vault::ImportEnvironmentAbort;
using secret_vault::ImportEnvironmentReceipt;
using secret_vault::ImportEnvironmentStage;
using secret_vault::ImportEnvironmentState;
using secret_vault::VaultError;
using types::ImportResult;

using Answer = std::expected<ImportResult<EnvironmentView>, std::string>;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// What the vault holds of a recorded intent once the job is done; nothing when nothing is stored.
using Settled = std::optional<ImportEnvironmentState>;

// On the vault worker: a staged operation made for exactly this intent is aborted (an aborted one
// keeps its record); a committed one answers its receipt. A stage or a commit of another intent is
// a vault error.
std::expected<Settled, VaultError> settle_intent(secret_vault::Vault& v,
                                                 const ep::NativeSaveIntent& intent) {
  const auto scope = environment_stage::scope(intent);
  auto stored = v.read_import_environment(scope);
  if (!stored)
    return std::unexpected(stored.error());
  if (!*stored)
    return Settled{};
  const std::string* binding = nullptr;
  if (const auto* staged = std::get_if<ImportEnvironmentStage>(&**stored))
    binding = &staged->binding;
  else if (const auto* aborted = std::get_if<ImportEnvironmentAbort>(&**stored))
    binding = &aborted->binding;
  if (binding != nullptr) {
    auto parsed = environment_stage::read_binding(*binding);
    if (!parsed)
      return std::unexpected(VaultError::corrupt_vault);
    if (!parsed->matches(intent))
      return std::unexpected(VaultError::revision_conflict);
  }
  auto ended = v.abort_import_environment(scope, ep::stored_form(intent));
  if (!ended)
    return std::unexpected(ended.error());
  return std::move(*ended);
}

// The agent service's reply names this save of this request, under this run's generation.
bool intent_shape(const ep::NativeEnvironmentContext& c,
                  const environment_input::ReconcileInput& in,
                  const environment_http::EnvironmentHttp& http) {
  return c.save_intent && c.authority.import_ref == in.import_ref &&
         c.save_intent->operation_id == in.original_save_operation_id &&
         c.save_intent->authority.import_ref == in.import_ref &&
         c.save_intent->authority.request_ref == in.request_ref &&
         c.authority.native_generation == http.native_generation() && !c.replay_view;
}

bool unissued_shape(const ep::NativeEnvironmentContext& c,
                    const environment_input::ReconcileInput& in,
                    const environment_http::EnvironmentHttp& http) {
  return *c.unissued_operation_id == in.original_save_operation_id &&
         c.authority.import_ref == in.import_ref && c.authority.request_ref == in.request_ref &&
         c.authority.native_generation == http.native_generation() &&
         c.authority.source_revision == in.source_revision && c.authority.valid() &&
         safe_text::uuid(*c.unissued_operation_id);
}

}  // namespace

Answer reconcile(const environment_input::ReconcileInput& input,
                 const ReconcileServices& services) {
  const auto& http = services.http;
  json::Value body = json::Value::object();
  body["input"] = environment_input::to_value(input);
  body["nativeGeneration"] = http.native_generation();
  auto reply = http.post_context("environment-reconcile", body);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  if (!reply->is_success())
    return ImportResult<EnvironmentView>::failure(*reply->error());
  const ep::NativeEnvironmentContext& context = *reply->result();

  ep::NativeCommitResult outcome;
  if (context.unissued_operation_id) {
    if (!unissued_shape(context, input, http))
      return fail(kUnconfirmed);
    auto settled = environment_unissued::reconcile_unissued(services.secrets, context.authority,
                                                            *context.unissued_operation_id);
    if (!settled)
      return std::unexpected(std::move(settled.error()));
    if (*settled)
      outcome = ep::NotIssued{*context.unissued_operation_id, (*settled)->stage_authority_ref,
                              (*settled)->attestation_ref, (*settled)->checked_at};
    else
      outcome = ep::UnissuedUnknown{*context.unissued_operation_id};
  } else {
    if (!intent_shape(context, input, http))
      return fail(kUnconfirmed);
    const ep::NativeSaveIntent& intent = *context.save_intent;
    auto settled = services.secrets.import_operation(
        intent.authority.project_id,
        [&intent](secret_vault::Vault& v) { return settle_intent(v, intent); });
    if (!settled)
      return std::unexpected(settled.error() ? std::move(*settled.error())
                                             : std::string(kValuesUnconfirmed));
    if (!*settled) {
      outcome = ep::UnknownOutcome{intent};
    } else if (auto* receipt = std::get_if<ImportEnvironmentReceipt>(&**settled)) {
      auto reported = environment_commit::receipt(std::move(*receipt), intent);
      if (!reported)
        return std::unexpected(std::move(reported.error()));
      outcome = ep::Committed{std::move(*reported)};
    } else if (const auto* aborted = std::get_if<ImportEnvironmentAbort>(&**settled)) {
      outcome = ep::NotCommitted{intent, aborted->attestation_ref, aborted->checked_at};
    } else {
      // Still staged after the abort: nothing can be reported.
      return fail(kUnconfirmed);
    }
  }

  if (!services.environment.clear(input.import_ref))
    return fail(kUnconfirmed);
  return environment_save::acknowledge(http, context.authority.authority_ref, outcome,
                                       input.import_ref);
}

}  // namespace caldermoss::imports::environment_reconcile
