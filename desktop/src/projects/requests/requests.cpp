/*
 * Encodes project ids for use in request paths and relays replies as JSON with sorted members.
 * Both functions return failures as plain text, so a command can hand the error straight back to
 * its caller.
 */
#include "projects/requests/requests.hpp"

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::projects::requests {

std::expected<std::string, std::string> project_segment(std::string_view project_id) {
  auto segment = sidecar::loopback_client::encode_path_segment(project_id);
  if (!segment)
    return std::unexpected(std::string(kInvalidProjectText));
  return std::move(*segment);
}

std::expected<json::Value, std::string> passed_on(const SidecarSupervisor& s, Method method,
                                                  std::string_view path, const json::Value* body) {
  namespace http = sidecar::supervisor_http;
  namespace loopback = sidecar::loopback_client;
  CALDERMOSS_TRY(reply, http::detail::unlimited(http::exchange(s, method, path, body, {}, {})));
  json::ReadOptions options = loopback::reply_read_options();
  // Must be set before the body is read, because a repeat is gone once the value exists:
  // {"a":1,"a":2} becomes {"a":2}.
  options.duplicate_members = json::DuplicateMembers::last_wins;
  CALDERMOSS_TRY(value, loopback::read_json_value(std::move(reply), options));
  return json::record::sorted(value);
}

}  // namespace caldermoss::projects::requests
