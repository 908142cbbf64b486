/*
 * Carries the two provider recovery commands from their arguments to an HTTP request and back to
 * JSON. Each command checks the ids that go into its path before anything is sent, so a refused
 * call makes no request. The lookup hands on what the request returns. The launch goes further: it
 * validates its input, sends it as the body, then reads the reply through kResult and writes it
 * out again. The two field tables serve both reading and writing, so a member added to a struct
 * needs a row in its table to travel at all.
 */
#include "projects/provider_recovery/provider_recovery.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "projects/records/form.hpp"
#include "projects/requests/requests.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::projects::provider_recovery {
namespace {

namespace record = json::record;
using json::ReadError;
using record::Text;

using Input = ReviewProviderLaunchInput;
// The strict form makes a misspelt or extra argument member a fault instead of dropping it
// silently. Row order matters too, because the array form is matched by position: target model
// first, then review version, then idempotency id.
constexpr auto kInput = record::fields<Input>(
    records::kStrictForm, record::optional<Text>("targetModelId", &Input::target_model_id),
    record::required<Text>("reviewVersion", &Input::review_version),
    record::required<Text>("idempotencyId", &Input::idempotency_id));

using Result = RecoverTaskProviderResult;
// Replies use the lenient form, so a member with no row here is skipped on reading and is
// therefore missing from what the launch command returns.
constexpr auto kResult = record::fields<Result>(
    records::kRecordForm,
    record::required<record::Enum<ProviderRecoveryScope>>("scope", &Result::scope),
    record::required<record::Texts>("runIds", &Result::run_ids),
    record::optional<record::Texts>("pendingTaskIds", &Result::pending_task_ids),
    record::optional<Text>("message", &Result::message));

using command_binding::bind;

// The listed argument names line up with the function's parameters after the supervisor, in the
// same order.
constexpr std::array kBindings{
    bind<&get_project_provider_recovery>("get_project_provider_recovery", {"projectId"}),
    bind<&launch_reviewed_provider_task>("launch_reviewed_provider_task", {"taskId", "input"}),
};

}  // namespace

// Accepts 1 to 128 bytes of ASCII letters, digits, underscore and hyphen. The ids are joined into
// request paths unescaped, so characters such as '/', '?', '%' and '.' must stay out: "run_7-b"
// passes, "a/b" does not. The ranges are spelled out so that the answer does not depend on the
// locale.
bool valid_recovery_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Checks only the shape of the argument. Lengths and allowed characters are left to validate().
std::expected<ReviewProviderLaunchInput, std::string> ReviewProviderLaunchInput::from_json_arg(
    const json::Value& v) {
  return records::read_argument<kInput>(v);
}

// The first failing check decides the text, so a bad idempotency id is reported even when the
// review fields are wrong as well.
std::optional<std::string> ReviewProviderLaunchInput::validate() const {
  if (!valid_recovery_id(idempotency_id))
    return std::string(kInvalidIdText);
  // An absent model id passes, but a present one may not be blank or longer than 200 bytes: "   "
  // is refused. Trimming serves the test alone; the value is sent with its spaces.
  if (target_model_id && (target_model_id->size() > 200 || text::trim(*target_model_id).empty()))
    return std::string(kReviewChangedText);
  // The length is tested apart from the digits because all_of is true for an empty string.
  if (review_version.size() != 64 || !std::ranges::all_of(review_version, digest::is_hex_digit))
    return std::string(kReviewChangedText);
  return std::nullopt;
}

json::Value to_json(const ReviewProviderLaunchInput& input) {
  return record::write(kInput, input);
}

std::expected<RecoverTaskProviderResult, ReadError> read_recover_result(const json::Value& v) {
  return record::read(kResult, v);
}

json::Value to_json(const RecoverTaskProviderResult& result) {
  return record::write(kResult, result);
}

std::expected<json::Value, std::string> get_project_provider_recovery(
    const sidecar::SidecarSupervisor& s, std::string project_id) {
  if (!valid_recovery_id(project_id))
    return std::unexpected(std::string(kInvalidIdText));
  return requests::passed_on(s, requests::Method::get,
                             "/projects/" + project_id + "/provider-recovery");
}

std::expected<json::Value, std::string> launch_reviewed_provider_task(
    const sidecar::SidecarSupervisor& s, std::string task_id, ReviewProviderLaunchInput input) {
  // Checked apart from the input, since the task id travels in the path and not in the body.
  if (!valid_recovery_id(task_id))
    return std::unexpected(std::string(kInvalidIdText));
  if (auto refused = input.validate())
    return std::unexpected(std::move(*refused));
  // A named local, because exchange is given its address and the value has to live through the
  // call.
  const json::Value body = to_json(input);
  return requests::exchange<json::Value>(
      s, requests::Method::post, "/tasks/" + task_id + "/provider-recovery/launch", &body,
      [](const json::Value& v) -> std::expected<json::Value, ReadError> {
        // A reply that does not fit kResult ends here as a ReadError. One that fits is rebuilt
        // from the struct, so the caller sees named members only.
        CALDERMOSS_TRY(result, read_recover_result(v));
        return to_json(result);
      });
}

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::projects::provider_recovery
