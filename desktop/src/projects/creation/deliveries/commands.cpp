/*
 * Carries out the delivery commands by sending requests to the agent service and reading the
 * replies into typed records. A command first builds its path through project_base or
 * delivery_base, which refuse bad identifiers, so a refusal comes back before anything is sent. It
 * then goes through the small get, post or put helpers, which pair the reply type with its reader.
 * Errors of every step reach the caller as plain text, and nothing is stored between calls.
 */
#include "projects/creation/deliveries/commands.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "framework/invoke.hpp"
#include "result/try.hpp"
#include "shared/command_binding/path_segment.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::project_creation::deliveries {

namespace http = sidecar::supervisor_http;

namespace {

// Identifiers that need no encoding go into the path as they are.
std::expected<std::string, std::string> project_base(std::string_view project_id) {
  // The check is what allows plain joining: the id is not encoded afterwards, so loosening the
  // check would let characters with a meaning in URLs into the path.
  if (!command_binding::valid_request_identifier(project_id))
    return std::unexpected(std::string(kInvalidProjectText));
  return "/projects/" + std::string(project_id);
}

// The project is checked first, so when both ids are bad the answer is the project text. For
// accepted ids "p1" and "d1" the result is "/projects/p1/deliveries/d1".
std::expected<std::string, std::string> delivery_base(std::string_view project_id,
                                                      std::string_view delivery_id) {
  CALDERMOSS_TRY(base, project_base(project_id));
  if (!command_binding::valid_request_identifier(delivery_id))
    return std::unexpected(std::string(kInvalidDeliveryText));
  return base + "/deliveries/" + std::string(delivery_id);
}

// T is named by the caller, as it cannot be deduced from the arguments; the reader must produce
// that same type.
template <class T, class Read>
std::expected<T, std::string> get(const SidecarSupervisor& supervisor, const std::string& path,
                                  Read read) {
  return http::get_sidecar_json<T>(supervisor, path, read);
}

template <class T, class Read>
std::expected<T, std::string> post(const SidecarSupervisor& supervisor, const std::string& path,
                                   const json::Value& body, Read read) {
  return http::post_sidecar_json<T>(supervisor, path, body, read);
}

// Typed like the GET and POST forms, so a member given twice is refused here too.
template <class T, class Read>
std::expected<T, std::string> put(const SidecarSupervisor& supervisor, const std::string& path,
                                  const json::Value& body, Read read) {
  // Unlike the two forms above, request_json reports its failure as a variant, so the text has to
  // be taken out before it can be returned.
  auto record = http::request_json<T>(supervisor, http::Method::put, path, &body, read);
  if (record)
    return std::move(*record);
  // Without a time limit the exchange cannot elapse.
  if (auto* text = std::get_if<std::string>(&record.error()))
    return std::unexpected(std::move(*text));
  // Gives the remaining alternative of the variant a text too, so that every path returns a
  // result.
  return std::unexpected(std::string(sidecar::loopback_client::kReconnectingText));
}

// Gives read_delivery the exact one-argument signature that the function pointer in
// delivery_action asks for.
std::expected<ProjectDeliveryRecord, json::ReadError> read_top_delivery(const json::Value& value) {
  return read_delivery(value);
}

// Shared by retry, open and reveal, which differ only in the last path part and the reply type.
// The action comes without a slash: "retry" gives "/projects/p1/deliveries/d1/retry". The body is
// an empty object, since the path already says everything.
template <class T>
std::expected<T, std::string> delivery_action(
    const SidecarSupervisor& supervisor, std::string_view project_id, std::string_view delivery_id,
    std::string_view action, std::expected<T, json::ReadError> (*read)(const json::Value&)) {
  CALDERMOSS_TRY(base, delivery_base(project_id, delivery_id));
  return post<T>(supervisor, base + "/" + std::string(action), json::Value::object(), read);
}

}  // namespace

std::expected<DispositionArgument, std::string> DispositionArgument::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(value, platform::arg_json(call.invoke(), name));
  // The type is tested first because get_ref throws when the value is not a string.
  if (value.is_string()) {
    if (auto word = named_enum::from_string<ProjectDeliveryFinalFileDisposition>(
            value.get_ref<const std::string&>()))
      return DispositionArgument{*word};
  }
  // Reached by null, numbers and other non-strings as well as by unknown words, so "Eligible" or 1
  // gets the same text, naming the command and the key. The default value of the field is never
  // used as a fallback here.
  return std::unexpected(
      platform::invalid_args_text(call.command(), name, R"(expected "eligible" or "internal")"));
}

std::expected<ProjectDeliveryListResult, std::string> list_project_deliveries(
    const SidecarSupervisor& supervisor, std::string project_id) {
  CALDERMOSS_TRY(base, project_base(project_id));
  return get<ProjectDeliveryListResult>(supervisor, base + "/deliveries", read_list_result);
}

std::expected<ProjectDeliverySettings, std::string> get_project_delivery_settings(
    const SidecarSupervisor& supervisor, std::string project_id) {
  CALDERMOSS_TRY(base, project_base(project_id));
  return get<ProjectDeliverySettings>(supervisor, base + "/delivery-settings", read_settings);
}

std::expected<ProjectDeliverySettings, std::string> save_project_delivery_settings(
    const SidecarSupervisor& supervisor, std::string project_id, std::string directory) {
  CALDERMOSS_TRY(base, project_base(project_id));
  // The directory goes out as given, without a check on this side. What is returned is the
  // settings read from the reply, not the record that was sent.
  return put<ProjectDeliverySettings>(supervisor, base + "/delivery-settings",
                                      to_json(ProjectDeliverySettings{std::move(directory)}),
                                      read_settings);
}

std::expected<ProjectDeliveryRecord, std::string> classify_project_delivery(
    const SidecarSupervisor& supervisor, std::string project_id, std::string delivery_id,
    DispositionArgument disposition, std::optional<std::string> final_file_outcome_id) {
  CALDERMOSS_TRY(base, delivery_base(project_id, delivery_id));
  json::Value body = json::Value::object();
  body["disposition"] = named_enum::to_string(disposition.value);
  // Left out when absent and never sent as null, while the disposition is present in every
  // request.
  if (final_file_outcome_id)
    body["finalFileOutcomeId"] = std::move(*final_file_outcome_id);
  return put<ProjectDeliveryRecord>(supervisor, base + "/classification", body, read_top_delivery);
}

std::expected<ProjectDeliveryRecord, std::string> retry_project_delivery(
    const SidecarSupervisor& supervisor, std::string project_id, std::string delivery_id) {
  return delivery_action<ProjectDeliveryRecord>(supervisor, project_id, delivery_id, "retry",
                                                read_top_delivery);
}

std::expected<ProjectDeliveryActionResult, std::string> open_project_delivery(
    const SidecarSupervisor& supervisor, std::string project_id, std::string delivery_id) {
  // The reply is an action result and not the delivery record that retry reads, which is why the
  // reader differs.
  return delivery_action<ProjectDeliveryActionResult>(supervisor, project_id, delivery_id, "open",
                                                      read_action_result);
}

std::expected<ProjectDeliveryActionResult, std::string> reveal_project_delivery(
    const SidecarSupervisor& supervisor, std::string project_id, std::string delivery_id) {
  return delivery_action<ProjectDeliveryActionResult>(supervisor, project_id, delivery_id, "reveal",
                                                      read_action_result);
}

std::expected<ProjectDeliveryExportResult, std::string> export_project_deliveries(
    const SidecarSupervisor& supervisor, std::string project_id) {
  CALDERMOSS_TRY(base, project_base(project_id));
  // Covers the whole project: no delivery id is taken, so only the project id is checked.
  return post<ProjectDeliveryExportResult>(supervisor, base + "/deliveries/export",
                                           json::Value::object(), read_export_result);
}

std::expected<ProjectDeliveryRecoveryCandidates, std::string>
list_project_delivery_recovery_candidates(const SidecarSupervisor& supervisor,
                                          std::string project_id) {
  CALDERMOSS_TRY(base, project_base(project_id));
  // The path sits beside the delivery ids, under "/deliveries/", but is a fixed word and so needs
  // no check.
  return get<ProjectDeliveryRecoveryCandidates>(
      supervisor, base + "/deliveries/recovery-candidates", read_recovery_candidates);
}

std::expected<ProjectDeliveryRecoveryResult, std::string> recover_project_deliveries(
    const SidecarSupervisor& supervisor, std::string project_id,
    ProjectDeliveryRecoveryInputs deliveries) {
  CALDERMOSS_TRY(base, project_base(project_id));
  // Made an array explicitly: a default value would stay null when the loop adds nothing. With no
  // deliveries the body is {"deliveries": []}, and the request is still sent.
  json::Value inputs = json::Value::array();
  // Inputs keep the caller's order, and duplicates are passed on as they are.
  for (const auto& input : deliveries.value)
    inputs.push_back(to_json(input));
  json::Value body = json::Value::object();
  body["deliveries"] = std::move(inputs);
  return post<ProjectDeliveryRecoveryResult>(supervisor, base + "/deliveries/recover", body,
                                             read_recovery_result);
}

}  // namespace caldermoss::project_creation::deliveries
