/*
 * Three commands over the agent service's HTTP interface: two read, one patches. The settings
 * commands hand a failure back as the error of the expected, while the profiles command turns it
 * into an ordinary JSON value. All three stand in a constant table that bindings() exposes, and no
 * state is kept between calls.
 */
#include "agents/execution_settings/execution_settings.hpp"

#include <array>

#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::execution_settings {
namespace {

namespace http = sidecar::supervisor_http;

// The test is on presence, not on the value: a given false or 0 is still written. The value is
// moved out, so a caller must not read its optional afterwards.
template <class T>
void set_if(json::Value& body, const char* member, std::optional<T>& value) {
  if (value)
    body[member] = std::move(*value);
}

}  // namespace

std::expected<json::Value, std::string> get_execution_settings(
    const sidecar::SidecarSupervisor& s) {
  return http::get_sidecar_json(s, "/execution-settings");
}

std::expected<json::Value, std::string> save_execution_settings(
    const sidecar::SidecarSupervisor& s, std::optional<std::string> default_provider,
    std::optional<json::Value> provider_profiles,
    std::optional<std::uint32_t> max_concurrent_task_runs,
    std::optional<std::uint32_t> plan_retry_limit,
    std::optional<bool> confirm_assistant_task_execution,
    std::optional<bool> confirm_assistant_plan_execution,
    std::optional<bool> confirm_voice_task_execution,
    std::optional<bool> confirm_voice_plan_execution) {
  // Begins as an empty object, so a call with no member given patches with {} and one with only a
  // retry limit of 3 sends {"planRetryLimit":3}.
  json::Value body = json::Value::object();
  set_if(body, "defaultProvider", default_provider);
  set_if(body, "providerProfiles", provider_profiles);
  set_if(body, "maxConcurrentTaskRuns", max_concurrent_task_runs);
  set_if(body, "planRetryLimit", plan_retry_limit);
  set_if(body, "confirmAssistantTaskExecution", confirm_assistant_task_execution);
  set_if(body, "confirmAssistantPlanExecution", confirm_assistant_plan_execution);
  set_if(body, "confirmVoiceTaskExecution", confirm_voice_task_execution);
  set_if(body, "confirmVoicePlanExecution", confirm_voice_plan_execution);
  return http::patch_sidecar_json(s, "/execution-settings", body);
}

json::Value get_provider_execution_profiles(const sidecar::SidecarSupervisor& s) {
  auto reply = http::get_sidecar_json(s, "/providers/execution-profiles");
  if (reply)
    return std::move(*reply);
  // Members in name order.
  json::Value unavailable = json::Value::object();
  unavailable["defaultProfileId"] = "default_permissions";
  // error() may be read here only because the success case has returned above.
  unavailable["lastError"] = std::move(reply.error());
  unavailable["profiles"] = json::Value::array();
  unavailable["providerMappings"] = json::Value::array();
  unavailable["status"] = "unavailable";
  return unavailable;
}

namespace {
using command_binding::bind;
// The eight names of the save command follow its parameters after the supervisor, one for one. The
// four confirm flags share a type, so a swapped pair would not show up as a type mismatch.
constexpr std::array kBindings{
    bind<&get_execution_settings>("get_execution_settings"),
    bind<&save_execution_settings>(
        "save_execution_settings",
        {"defaultProvider", "providerProfiles", "maxConcurrentTaskRuns", "planRetryLimit",
         "confirmAssistantTaskExecution", "confirmAssistantPlanExecution",
         "confirmVoiceTaskExecution", "confirmVoicePlanExecution"}),
    bind<&get_provider_execution_profiles>("get_provider_execution_profiles"),
};
}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::execution_settings
