/*
 * Carries one environment save from the submitted values to the acknowledged commit. save fetches
 * the request's context from the agent service and passes it to save_bound, which stages the
 * values in the vault, has the agent service record a save intent, checks that intent against the
 * staged binding, commits on the vault worker and acknowledges the receipt. The commit follows the
 * intent the agent service returned, so staging and recording must come first. The import's stop
 * token runs through staging and commit, and a failure after staging makes save suspend the
 * import.
 */
#include "imports/environment/save/environment_save.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "imports/environment/save/commit/environment_commit.hpp"
#include "imports/environment/save/stage/environment_stage.hpp"
#include "imports/environment/selection/environment_selection.hpp"
#include "imports/environment/sources/environment_sources.hpp"
#include "result/try.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::imports::environment_save {
namespace {

namespace et = environment_types;
using environment_actions::kValuesUnconfirmed;
using environment_sources::kUnconfirmed;
using secret_vault::VaultError;
using source_selection_policy::SourceSelectionPolicy;
using types::ImportResult;

// Limits the wait only when the policy is made on the pool; without a pool the call runs on the
// caller's thread for as long as it takes.
constexpr auto kPolicyWait = std::chrono::seconds(5);

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Keeps the agent service's own error when a reply of another type has to be returned as a view.
// Call it only on a result that is not a success, since error() is dereferenced.
template <class T>
Answer pass_on(const ImportResult<T>& failure) {
  return ImportResult<EnvironmentView>::failure(*failure.error());
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

// An empty text is blank too, as all_of holds when there are no characters.
bool blank(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Runs on the vault worker, so nothing can change the stage or the project's values between
// the checks and the commit.
std::expected<secret_vault::ImportEnvironmentReceipt, VaultError> commit_job(
    secret_vault::Vault& v, const NativeSaveIntent& intent, const SourceSelectionPolicy& policy,
    const std::stop_token& cancelled) {
  // environment_commit::receipt derives the scope from the intent in the same way and compares it
  // with the receipt's.
  const auto scope = environment_stage::scope(intent);
  CALDERMOSS_TRY(state, v.read_import_environment(scope));
  if (!state)
    return std::unexpected(VaultError::secret_missing);
  // The operation may be in another state than staged. There is then nothing to commit, which is a
  // conflict and not a missing secret.
  const auto* stage = std::get_if<secret_vault::ImportEnvironmentStage>(&*state);
  if (stage == nullptr)
    return std::unexpected(VaultError::revision_conflict);
  // The binding kept with the stage ties the values to one save, so the intent of a different save
  // cannot commit them. An unreadable binding counts as a mismatch.
  auto binding = environment_stage::read_binding(stage->binding);
  if (!binding || !binding->matches(intent) || cancelled.stop_requested())
    return std::unexpected(VaultError::revision_conflict);
  // The files the values were read from must still be the ones inspected.
  auto proofs = environment_selection::read_proofs(stage->private_proof);
  if (!proofs)
    return std::unexpected(VaultError::corrupt_vault);
  // One file that no longer verifies refuses the whole save, including the values that did not
  // come from it.
  for (const auto& proof : *proofs) {
    if (!environment_selection::verify(proof, policy))
      return std::unexpected(VaultError::revision_conflict);
  }

  const std::string& project_id = intent.authority.project_id;
  // A key kept blank has no stored value, only its name in this list, so a reused key without a
  // value is looked up here before it counts as missing.
  CALDERMOSS_TRY(blank_list, v.import_environment_blank_keys(project_id));
  const std::set<std::string, std::less<>> stored_blank(blank_list.begin(), blank_list.end());
  const auto project = secret_vault::SecretScope::project(project_id);
  secret_vault::ImportEnvironmentCommit request;
  request.scope = scope;
  request.intent = environment_private::stored_form(intent);
  request.replaced_keys = intent.replace_keys;
  for (const auto& key : intent.keys) {
    if (intent.deferred(key))
      continue;
    // Both must agree: the key's own flag and what its classification permits.
    const bool blank_ok = key.allow_blank && et::blank_allowed(key.classification);
    if (listed(intent.reuse_keys, key.key)) {
      CALDERMOSS_TRY(stored, v.get(project, key.key));
      // A reused key has a stored value, is a kept blank, or is neither, and the last ends the
      // save.
      const bool kept_blank = !stored && stored_blank.contains(key.key);
      if (!stored && !kept_blank)
        return std::unexpected(VaultError::secret_missing);
      // A credential needs a real value. One stored as two spaces is refused, and so is a kept
      // blank even with allow_blank set, because it has no stored value. Other classifications
      // skip this test and answer only to blank_ok below.
      if (key.classification == et::Classification::credential &&
          (!stored || blank(stored->value.reveal()) ||
           environment_selection::placeholder(stored->value.reveal())))
        return std::unexpected(VaultError::invalid_input);
      if (kept_blank && !blank_ok)
        return std::unexpected(VaultError::invalid_input);
      // No source reference marks a value the project already has; a staged value passes its
      // source_ref instead.
      request.selections.push_back({key.key, std::nullopt});
      request.reused_keys.push_back(key.key);
      if (kept_blank)
        request.blank_keys.push_back(key.key);
      continue;
    }
    const auto value =
        std::ranges::find(stage->values, key.key, &secret_vault::ImportEnvironmentValue::key);
    // A key that is neither deferred nor reused must have been staged under exactly this name.
    if (value == stage->values.end())
      return std::unexpected(VaultError::secret_missing);
    if (value->value.empty()) {
      if (!blank_ok)
        return std::unexpected(VaultError::invalid_input);
      request.blank_keys.push_back(key.key);
    }
    request.selections.push_back({key.key, value->source_ref});
  }
  // A suspension that landed during the checks still wins.
  if (cancelled.stop_requested())
    return std::unexpected(VaultError::revision_conflict);
  // The one commit of this job. Each refusal above returns before it, so the stage is left for
  // save to revoke.
  return v.commit_import_environment(std::move(request));
}

std::expected<SourceSelectionPolicy, std::string> pick_policy(const SaveServices& services) {
  if (!services.policy)
    return fail(kUnconfirmed);
  if (services.pool == nullptr) {
    auto policy = services.policy();
    if (!policy)
      return fail(kUnconfirmed);
    return std::move(*policy);
  }
  // The task owns a copy of the function, because it may outlast the wait below and the caller's
  // services.
  auto task = services.pool->spawn([policy = services.policy] { return policy(); });
  auto joined =
      task.join(async_runtime::Deadline::after(async_runtime::steady_clock(), kPolicyWait));
  // The outer result tells whether the task finished in time, the inner one whether a policy could
  // be made; both failures give the same message.
  if (!joined || !*joined)
    return fail(kUnconfirmed);
  return std::move(**joined);
}

// Reads the binding and not the submitted save, which has been moved into the stage by then.
// manualKeys names the keys entered by hand, without their values.
json::Value save_intent_body(const environment_stage::StageBinding& binding,
                             const std::vector<std::string>& manual_keys,
                             const EnvironmentHttp& http) {
  json::Value body = json::Value::object();
  body["authorityRef"] = binding.authority.authority_ref;
  body["input"] = environment_input::to_value(binding.input);
  json::Value& manual = body["manualKeys"] = json::Value::array();
  for (const auto& key : manual_keys)
    manual.push_back(key);
  body["snapshotProofRef"] = binding.snapshot_proof_ref;
  body["selectionDigest"] = binding.selection_digest;
  body["nativeSubmissionRef"] = binding.native_submission_ref;
  body["nativeGeneration"] = http.native_generation();
  return body;
}

}  // namespace

std::expected<secret_vault::ImportEnvironmentReceipt, std::string> commit_values(
    project_secrets::service::ProjectSecretService& secrets, const NativeSaveIntent& intent,
    const SourceSelectionPolicy& policy, std::stop_token stop) {
  // The job captures by reference, so it relies on import_operation not returning while the job
  // can still run.
  auto committed = secrets.import_operation(
      intent.authority.project_id,
      [&](secret_vault::Vault& v) { return commit_job(v, intent, policy, stop); });
  // The error is itself optional; without a text of its own the general message stands in.
  if (!committed)
    return std::unexpected(committed.error() ? std::move(*committed.error())
                                             : std::string(kValuesUnconfirmed));
  return std::move(*committed);
}

// Takes any outcome, though save_bound reports only Committed; a save that fails before this point
// returns its error without an acknowledgement.
Answer acknowledge(const EnvironmentHttp& http, std::string_view authority_ref,
                   const NativeCommitResult& result, std::string_view import_ref) {
  auto answered = http.post_view("environment-native-ack",
                                 environment_private::acknowledgement(authority_ref, result));
  return environment_http::checked_view(std::move(answered), import_ref);
}

// Sets staged once the vault holds the values and otherwise leaves it alone, so the caller must
// start it at false. A null pointer is accepted.
Answer save_bound(const NativeEnvironmentContext& context, environment_input::NativeSave save,
                  const SaveServices& services, bool* staged) {
  const EnvironmentHttp& http = services.http;
  const std::string import_ref = context.authority.import_ref;
  // Collected now because save is moved into stage() below, while the intent body still needs the
  // names afterwards.
  std::vector<std::string> manual_keys;
  manual_keys.reserve(save.native_values.size());
  for (const auto& v : save.native_values)
    manual_keys.push_back(v.key);

  // Held until the function returns: the shared pointer, not the token taken from it, keeps the
  // import's slot from being pruned while the save runs.
  auto held_stop = services.environment.token(context.authority);
  if (!held_stop)
    return fail(kUnconfirmed);
  const std::stop_token stop = (*held_stop)->get_token();
  auto current = http.view(import_ref);
  if (!current)
    return std::unexpected(std::move(current.error()));
  if (!current->is_success())
    return current;
  auto built =
      services.environment.stage(context.authority, *current->result(), std::move(save), stop);
  if (!built)
    return std::unexpected(std::move(built.error()));
  // Copied out before built is moved away, since both the intent body and the check of the reply
  // need it.
  const environment_stage::StageBinding binding = built->binding;
  CALDERMOSS_CHECK(environment_actions::stage_values(services.secrets, std::move(*built), stop));
  if (staged != nullptr)
    *staged = true;

  auto recorded =
      http.post_context("environment-save-intent", save_intent_body(binding, manual_keys, http));
  if (!recorded)
    return std::unexpected(std::move(recorded.error()));
  if (!recorded->is_success())
    return pass_on(*recorded);
  const NativeEnvironmentContext& reply = *recorded->result();
  // The reply may be committed only if it describes what was staged: an intent without a replay,
  // the same authority, and a match with the binding.
  if (!reply.save_intent || reply.replay_view || !(reply.authority == binding.authority) ||
      !binding.matches(*reply.save_intent))
    return fail(kUnconfirmed);
  const NativeSaveIntent& intent = *reply.save_intent;

  CALDERMOSS_TRY(policy, pick_policy(services));
  CALDERMOSS_TRY(vault_receipt, commit_values(services.secrets, intent, policy, stop));
  // The vault has already committed here. A mismatch refuses only the report of it, and the vault
  // keeps the commit.
  CALDERMOSS_TRY(receipt, environment_commit::receipt(std::move(vault_receipt), intent));
  return acknowledge(http, reply.authority.authority_ref,
                     environment_private::Committed{std::move(receipt)}, import_ref);
}

Answer save(environment_input::NativeSave save, const SaveServices& services) {
  const EnvironmentHttp& http = services.http;
  json::Value body = json::Value::object();
  body["kind"] = "request";
  body["requestRef"] = save.input.request_ref;
  body["nativeGeneration"] = http.native_generation();
  auto context = http.context(body);
  if (!context)
    return std::unexpected(std::move(context.error()));
  if (!context->is_success())
    return pass_on(*context);
  const NativeEnvironmentContext& authority = *context->result();

  bool staged = false;
  auto saved = save_bound(authority, std::move(save), services, &staged);
  // An answer alone is not enough: a reply that carries a refusal also goes on to the revocation
  // below.
  if (saved && saved->is_success())
    return saved;
  // Values in the vault that this run will not commit are revoked at once; a refusal before
  // anything was staged leaves the import as it was, so a mistyped value can be fixed.
  if (staged) {
    // Suspending also requests the import's stop, so token() refuses further saves for it in this
    // run. If the revocation fails, its error replaces the save's own.
    if (auto suspended = services.environment.suspend_import(authority.authority.import_ref);
        !suspended)
      return std::unexpected(std::move(suspended.error()));
  }
  return saved;
}

}  // namespace caldermoss::imports::environment_save
