/*
 * Fetches the recovery options of a task and submits a chosen recovery to the agent service. For a
 * submission, from_json_arg settles the shape of the page's argument, validate() applies the rules
 * between its fields, and to_json builds the request body. recover_task_provider calls validate()
 * itself, so a request is sent only after the rules hold. Its reply is read strictly and
 * rewritten, while get_task_provider_recovery passes the reply on as JSON.
 */
#include "provider_availability/recovery.hpp"

#include <algorithm>
#include <array>

#include "json/members.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::provider_availability {
namespace {

using external_agent_provider::ExternalAgentProviderId;
using json::ObjectReader;
using json::ReadError;
using json::members::name;
using json::members::read_enum;
using projects::provider_recovery::valid_recovery_id;

bool version_stamp(std::string_view text) {
  // Exactly 64 hex digits in either case; the text is not normalised, so it is sent on as
  // received.
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool blank(std::string_view text) {
  // Empty text counts as blank too, because the search finds nothing in it.
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string recovery_path(std::string_view task_id) {
  // The id goes into the path unescaped, so both commands run valid_recovery_id on it before
  // calling this.
  return "/tasks/" + std::string(task_id) + "/provider-recovery";
}

// The result shared with the reviewed launch, which reads it leniently: here a member nobody
// lists makes the reply unreadable.
std::expected<projects::provider_recovery::RecoverTaskProviderResult, ReadError> read_result(
    const json::Value& v) {
  // A member added to the reply must be listed here as well, or every reply carrying it is
  // refused.
  constexpr std::array<std::string_view, 4> kListed{"scope", "runIds", "pendingTaskIds", "message"};
  // A value that is not an object skips the member check and is left to read_recover_result.
  if (v.is_object()) {
    for (const auto& [member, value] : v.items()) {
      if (std::ranges::find(kListed, member) == kListed.end())
        return std::unexpected(
            ReadError{json::ReadErrorKind::unknown_member, "not listed", member});
    }
  }
  return projects::provider_recovery::read_recover_result(v);
}

}  // namespace

std::expected<RecoverTaskProviderInput, std::string> RecoverTaskProviderInput::from_json_arg(
    const json::Value& v) {
  auto read = [&]() -> std::expected<RecoverTaskProviderInput, ReadError> {
    CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::reject));
    RecoverTaskProviderInput in;
    CALDERMOSS_TRY_ASSIGN(in.target_provider,
                          read_enum<ExternalAgentProviderId>(r, "targetProvider"));
    CALDERMOSS_TRY_ASSIGN(in.target_model_id, r.optional_string("targetModelId"));
    CALDERMOSS_TRY_ASSIGN(in.target_version, r.string("targetVersion"));
    CALDERMOSS_TRY_ASSIGN(in.plan_version, r.optional_string("planVersion"));
    CALDERMOSS_TRY_ASSIGN(in.scope, read_enum<ProviderRecoveryScope>(r, "scope"));
    CALDERMOSS_TRY_ASSIGN(in.source_run_id, r.string("sourceRunId"));
    CALDERMOSS_TRY_ASSIGN(in.recovery_version, r.string("recoveryVersion"));
    CALDERMOSS_TRY_ASSIGN(in.idempotency_id, r.string("idempotencyId"));
    CALDERMOSS_CHECK(r.finish());
    return in;
  };
  auto in = read();
  // Turns the reader's error into text, led by the member's path when there is one, as in "scope:
  // " and then the message.
  if (!in)
    return std::unexpected(in.error().path.empty() ? in.error().message
                                                   : in.error().path + ": " + in.error().message);
  return std::move(*in);
}

std::expected<void, std::string> RecoverTaskProviderInput::validate() const {
  // Malformed ids get their own text and are tested first; every later failure reports the request
  // as stale.
  if (!valid_recovery_id(source_run_id) || !valid_recovery_id(idempotency_id))
    return std::unexpected(std::string(kRecoveryIdText));
  auto stale = [] { return std::unexpected(std::string(kRecoveryStaleText)); };
  if (!version_stamp(recovery_version) || !version_stamp(target_version))
    return stale();
  // The plan version decides which form applies. Without one, the scope must be task, and a model
  // is optional but must not be blank or exceed 200 bytes.
  if (!plan_version) {
    if (scope != ProviderRecoveryScope::task)
      return stale();
    if (target_model_id && (blank(*target_model_id) || target_model_id->size() > 200))
      return stale();
    return {};
  }
  // With a plan version, the scope must be plan and no model may be named, not even an empty one.
  if (!version_stamp(*plan_version) || scope != ProviderRecoveryScope::plan || target_model_id)
    return stale();
  return {};
}

json::Value to_json(const RecoverTaskProviderInput& in) {
  json::Value out = json::Value::object();
  out["targetProvider"] = name(in.target_provider);
  // Optional members are left out when missing, not sent as null.
  if (in.target_model_id)
    out["targetModelId"] = *in.target_model_id;
  out["targetVersion"] = in.target_version;
  if (in.plan_version)
    out["planVersion"] = *in.plan_version;
  out["scope"] = name(in.scope);
  out["sourceRunId"] = in.source_run_id;
  out["recoveryVersion"] = in.recovery_version;
  out["idempotencyId"] = in.idempotency_id;
  return out;
}

std::expected<json::Value, std::string> get_task_provider_recovery(
    const sidecar::SidecarSupervisor& supervisor, std::string task_id) {
  if (!valid_recovery_id(task_id))
    return std::unexpected(std::string(kRecoveryIdText));
  return sidecar::supervisor_http::get_sidecar_json(supervisor, recovery_path(task_id));
}

std::expected<json::Value, std::string> recover_task_provider(
    const sidecar::SidecarSupervisor& supervisor, std::string task_id,
    RecoverTaskProviderInput input) {
  if (!valid_recovery_id(task_id))
    return std::unexpected(std::string(kRecoveryIdText));
  // Runs before the request, so a refused input never reaches the service.
  CALDERMOSS_CHECK(input.validate());
  CALDERMOSS_TRY(result, sidecar::supervisor_http::post_sidecar_json<
                             projects::provider_recovery::RecoverTaskProviderResult>(
                             supervisor, recovery_path(task_id), to_json(input), read_result));
  return projects::provider_recovery::to_json(result);
}

}  // namespace caldermoss::provider_availability
