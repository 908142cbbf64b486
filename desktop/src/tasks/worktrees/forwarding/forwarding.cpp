/*
 * Turns the arguments of a call into parts of a request to the agent service and sends it through
 * the sidecar supervisor. Segment and query supply text for the path, Metadata supplies JSON from
 * the caller, and get and post run the exchange. Replies and metadata both go through passed_on,
 * so member order is settled in one place.
 */
#include "tasks/worktrees/forwarding/forwarding.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "result/try.hpp"
#include "shared/command_binding/path_segment.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::task_worktrees::forwarding {
std::expected<Segment, std::string> Segment::from_call(const command_binding::Call& call,
                                                       std::string_view name) {
  CALDERMOSS_TRY(text, platform::arg_string(call.invoke(), name));
  // Tested on the raw text, before encoding, so a refused id never becomes a Segment.
  if (!command_binding::one_path_segment(text))
    return std::unexpected(command_binding::path_segment_refusal(call.command(), name));
  return Segment{sidecar::loopback_client::encode_component(text)};
}

std::expected<Metadata, std::string> Metadata::from_call(const command_binding::Call& call,
                                                         std::string_view name) {
  CALDERMOSS_TRY(value, platform::optional_arg_json(call.invoke(), name));
  if (!value)
    return Metadata{json::Value::object()};
  return Metadata{passed_on(*value)};
}

json::Value passed_on(const json::Value& value) {
  // nlohmann's plain json keeps object members in a std::map: sorted by bytes, last value wins.
  return json::Value(nlohmann::json(value));
}

std::string query(const std::vector<std::pair<std::string_view, std::string_view>>& parts) {
  std::string out;
  for (const auto& [name, value] : parts) {
    // An empty result so far marks the first part: (a, 1) and (b, 2) give ?a=1&b=2. Only values
    // are encoded, so callers must pass names that can stand in a URL as they are.
    out += out.empty() ? '?' : '&';
    out += name;
    out += '=';
    out += sidecar::loopback_client::encode_component(value);
  }
  return out;
}

std::expected<json::Value, std::string> get(const sidecar::SidecarSupervisor& supervisor,
                                            std::string_view path) {
  CALDERMOSS_TRY(value, sidecar::supervisor_http::get_sidecar_json(supervisor, path));
  return passed_on(value);
}

std::expected<json::Value, std::string> post(const sidecar::SidecarSupervisor& supervisor,
                                             std::string_view path, const json::Value& body) {
  CALDERMOSS_TRY(value, sidecar::supervisor_http::post_sidecar_json(supervisor, path, body));
  return passed_on(value);
}

}  // namespace caldermoss::task_worktrees::forwarding
