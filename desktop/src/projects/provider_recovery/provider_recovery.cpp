#include "projects/provider_recovery/provider_recovery.hpp"

#include <algorithm>
#include <array>

#include "command_binding/bind.hpp"
#include "digest/digest.hpp"
#include "projects/records/codec.hpp"
#include "projects/requests/requests.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::projects::provider_recovery {
namespace {

using json::ObjectReader;
using json::ReadError;

constexpr std::array<std::string_view, 3> kInputNames{"targetModelId", "reviewVersion",
                                                      "idempotencyId"};
constexpr std::array<std::string_view, 4> kResultNames{"scope", "runIds", "pendingTaskIds",
                                                       "message"};

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_project_provider_recovery>("get_project_provider_recovery", {"projectId"}),
    bind<&launch_reviewed_provider_task>("launch_reviewed_provider_task", {"taskId", "input"}),
};

}  // namespace

bool valid_recovery_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::expected<ReviewProviderLaunchInput, std::string> ReviewProviderLaunchInput::from_json_arg(
    const json::Value& v) {
  auto read = codec::read_record(
      codec::sorted_members(v), kInputNames, {}, json::UnknownMembers::reject,
      [](ObjectReader& r) -> std::expected<ReviewProviderLaunchInput, ReadError> {
        ReviewProviderLaunchInput in;
        CALDERMOSS_TRY_ASSIGN(in.target_model_id, r.optional_string("targetModelId"));
        CALDERMOSS_TRY_ASSIGN(in.review_version, r.string("reviewVersion"));
        CALDERMOSS_TRY_ASSIGN(in.idempotency_id, r.string("idempotencyId"));
        return in;
      });
  if (!read) {
    const auto& e = read.error();
    return std::unexpected(e.path.empty() ? e.message : e.message + " at " + e.path);
  }
  return std::move(*read);
}

std::optional<std::string> ReviewProviderLaunchInput::validate() const {
  if (!valid_recovery_id(idempotency_id))
    return std::string(kInvalidIdText);
  if (target_model_id && (target_model_id->size() > 200 || text::trim(*target_model_id).empty()))
    return std::string(kReviewChangedText);
  if (review_version.size() != 64 || !std::ranges::all_of(review_version, digest::is_hex_digit))
    return std::string(kReviewChangedText);
  return std::nullopt;
}

json::Value to_json(const ReviewProviderLaunchInput& input) {
  json::Value out = json::Value::object();
  if (input.target_model_id)
    out["targetModelId"] = *input.target_model_id;
  out["reviewVersion"] = input.review_version;
  out["idempotencyId"] = input.idempotency_id;
  return out;
}

std::expected<RecoverTaskProviderResult, ReadError> read_recover_result(const json::Value& v) {
  return codec::read_record(
      v, kResultNames, {}, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<RecoverTaskProviderResult, ReadError> {
        RecoverTaskProviderResult out;
        CALDERMOSS_TRY_ASSIGN(out.scope, codec::enum_member<ProviderRecoveryScope>(r, "scope"));
        CALDERMOSS_TRY_ASSIGN(out.run_ids, codec::strings_member(r, "runIds"));
        if (const json::Value* pending = r.optional_value("pendingTaskIds");
            pending != nullptr && !pending->is_null()) {
          CALDERMOSS_TRY(ids, project_tasks::record_forms::read_strings(
                                  *pending, r.member_path("pendingTaskIds")));
          out.pending_task_ids = std::move(ids);
        }
        CALDERMOSS_TRY_ASSIGN(out.message, r.optional_string("message"));
        return out;
      });
}

json::Value to_json(const RecoverTaskProviderResult& result) {
  json::Value out = json::Value::object();
  out["scope"] = codec::name_of(result.scope);
  out["runIds"] = result.run_ids;
  if (result.pending_task_ids)
    out["pendingTaskIds"] = *result.pending_task_ids;
  if (result.message)
    out["message"] = *result.message;
  return out;
}

std::expected<json::Value, std::string> get_project_provider_recovery(
    const sidecar::SidecarSupervisor& s, std::string project_id) {
  if (!valid_recovery_id(project_id))
    return std::unexpected(std::string(kInvalidIdText));
  CALDERMOSS_TRY(reply, sidecar::supervisor_http::get_sidecar_json(
                            s, "/projects/" + project_id + "/provider-recovery"));
  return codec::sorted_members(reply);
}

std::expected<json::Value, std::string> launch_reviewed_provider_task(
    const sidecar::SidecarSupervisor& s, std::string task_id, ReviewProviderLaunchInput input) {
  if (!valid_recovery_id(task_id))
    return std::unexpected(std::string(kInvalidIdText));
  if (auto refused = input.validate())
    return std::unexpected(std::move(*refused));
  const json::Value body = to_json(input);
  return requests::exchange<json::Value>(
      s, requests::Method::post, "/tasks/" + task_id + "/provider-recovery/launch", &body,
      [](const json::Value& v) -> std::expected<json::Value, ReadError> {
        CALDERMOSS_TRY(result, read_recover_result(v));
        return to_json(result);
      });
}

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::projects::provider_recovery
