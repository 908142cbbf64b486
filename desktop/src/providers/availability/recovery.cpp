/*
 * Reads a task's provider recovery state and sends the request to recover it, both on one path
 * built from the task id. Ids are checked before they go into a path. The request input is settled
 * in two stages, members and types in from_json_arg and content in validate, and
 * recover_task_provider runs the second itself before sending.
 */
#include "providers/availability/recovery.hpp"

#include <algorithm>
#include <array>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::provider_availability {
namespace {

using external_agent_provider::ExternalAgentProviderId;
namespace record = json::record;
using json::ReadError;
using projects::provider_recovery::valid_recovery_id;
using record::Name;
using record::Text;

// Exactly 64 hexadecimal digits in either case; 63 digits or a single "g" fails.
bool version_stamp(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Also true for empty text, since nothing is found there either.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The id goes in without encoding, so it must have passed valid_recovery_id first, as both callers
// ensure.
std::string recovery_path(std::string_view task_id) {
  return "/tasks/" + std::string(task_id) + "/provider-recovery";
}

// The result shared with the reviewed launch, which reads it leniently: here a member nobody
// lists makes the reply unreadable.
std::expected<projects::provider_recovery::RecoverTaskProviderResult, ReadError> read_result(
    const json::Value& v) {
  constexpr std::array<std::string_view, 4> kListed{"scope", "runIds", "pendingTaskIds", "message"};
  // A value that is not an object skips the name check and is left to read_recover_result. A
  // member added to the shared result must also be added to the list above, or replies that carry
  // it are refused here.
  if (v.is_object()) {
    for (const auto& [member, value] : v.items()) {
      if (std::ranges::find(kListed, member) == kListed.end())
        return std::unexpected(
            ReadError{json::ReadErrorKind::unknown_member, "not listed", member});
    }
  }
  return projects::provider_recovery::read_recover_result(v);
}

using I = RecoverTaskProviderInput;
constexpr auto kInput = record::fields<I>(
    record::Options{.array_form = false, .located = true},
    record::required<Name<ExternalAgentProviderId>>("targetProvider", &I::target_provider),
    record::optional<Text>("targetModelId", &I::target_model_id),
    record::required<Text>("targetVersion", &I::target_version),
    record::optional<Text>("planVersion", &I::plan_version),
    record::required<Name<ProviderRecoveryScope>>("scope", &I::scope),
    record::required<Text>("sourceRunId", &I::source_run_id),
    record::required<Text>("recoveryVersion", &I::recovery_version),
    record::required<Text>("idempotencyId", &I::idempotency_id));

}  // namespace

// The error names the member when the reader knows its path, in the form "scope: message";
// otherwise it is the message alone.
std::expected<RecoverTaskProviderInput, std::string> RecoverTaskProviderInput::from_json_arg(
    const json::Value& v) {
  auto in = record::read(kInput, v);
  if (!in)
    return std::unexpected(in.error().path.empty() ? in.error().message
                                                   : in.error().path + ": " + in.error().message);
  return std::move(*in);
}

// Accepts two shapes. Without a plan version the scope must be task and a target model may be
// named; with one the scope must be plan and no model may be named. A bad id has its own text,
// while every other failure reports the request as stale.
std::expected<void, std::string> RecoverTaskProviderInput::validate() const {
  if (!valid_recovery_id(source_run_id) || !valid_recovery_id(idempotency_id))
    return std::unexpected(std::string(kRecoveryIdText));
  auto stale = [] { return std::unexpected(std::string(kRecoveryStaleText)); };
  if (!version_stamp(recovery_version) || !version_stamp(target_version))
    return stale();
  if (!plan_version) {
    if (scope != ProviderRecoveryScope::task)
      return stale();
    // A model id may be left out, but one that is given must hold more than white space and be at
    // most 200 bytes.
    if (target_model_id && (blank(*target_model_id) || target_model_id->size() > 200))
      return stale();
    return {};
  }
  if (!version_stamp(*plan_version) || scope != ProviderRecoveryScope::plan || target_model_id)
    return stale();
  return {};
}

json::Value to_json(const RecoverTaskProviderInput& in) {
  return record::write(kInput, in);
}

// The reply is passed on as JSON without being read into a typed record, unlike the reply to a
// recovery.
std::expected<json::Value, std::string> get_task_provider_recovery(
    const sidecar::SidecarSupervisor& supervisor, std::string task_id) {
  if (!valid_recovery_id(task_id))
    return std::unexpected(std::string(kRecoveryIdText));
  return sidecar::supervisor_http::get_sidecar_json(supervisor, recovery_path(task_id));
}

// The task id and the input are both checked before the post, so a refused request never reaches
// the agent service. The reply is rebuilt from the typed result, not forwarded as received.
std::expected<json::Value, std::string> recover_task_provider(
    const sidecar::SidecarSupervisor& supervisor, std::string task_id,
    RecoverTaskProviderInput input) {
  if (!valid_recovery_id(task_id))
    return std::unexpected(std::string(kRecoveryIdText));
  CALDERMOSS_CHECK(input.validate());
  CALDERMOSS_TRY(result, sidecar::supervisor_http::post_sidecar_json<
                             projects::provider_recovery::RecoverTaskProviderResult>(
                             supervisor, recovery_path(task_id), to_json(input), read_result));
  return projects::provider_recovery::to_json(result);
}

}  // namespace caldermoss::provider_availability
