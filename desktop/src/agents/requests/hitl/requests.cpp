/*
 * Holds the steps shared by the commands around agent requests. A record's reader takes get_body's
 * text, parses it with record_read_options and passes the value through record_object, so that the
 * description's reader sees named members whichever form was sent. The other functions clean
 * string lists, build form paths and judge addresses.
 */
#include "agents/requests/hitl/requests.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_requests::hitl {

std::vector<std::string> normalize_string_vec(std::vector<std::string> values) {
  std::vector<std::string> kept;
  for (auto& value : values) {
    std::string trimmed(text::trim(value));
    // {" a ", "", "b", "a"} gives {"a", "b"}: repeats are compared after trimming, and case
    // counts.
    if (trimmed.empty() || std::ranges::find(kept, trimmed) != kept.end())
      continue;
    kept.push_back(std::move(trimmed));
  }
  return kept;
}

json::ReadOptions record_read_options() {
  // Starts from the loopback client's options, so a change to those carries over except for the
  // two members set here.
  json::ReadOptions options = sidecar::loopback_client::reply_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  options.max_depth = 127;
  return options;
}

std::expected<json::Value, json::ReadError> record_object(const json::Value& value,
                                                          std::span<const std::string_view> fields,
                                                          std::size_t required) {
  if (value.is_object())
    return value;
  if (!value.is_array() || value.size() < required || value.size() > fields.size()) {
    return std::unexpected(json::ReadError{json::ReadErrorKind::wrong_type,
                                           "expected an object or an array of its fields", ""});
  }
  json::Value object = json::Value::object();
  std::size_t i = 0;
  // With fields key and providerUrl and required 1, ["K"] becomes {"key": "K"}: a field left off
  // stays absent and is not filled with null.
  for (const auto field : fields) {
    if (i == value.size())
      break;
    object[std::string(field)] = value[i++];
  }
  return object;
}

std::expected<std::string, std::string> form_path(std::string form_id) {
  CALDERMOSS_TRY(id, normalize_required(std::move(form_id), "formId"));
  return "/hitl/forms/" + sidecar::loopback_client::encode_component(id);
}

std::optional<url::Url> accepted_url(std::string_view text) {
  auto parsed = url::parse(text);
  // In name@host the part before the @ can pass for the site while the browser goes to host, so
  // either credential rules the address out.
  if (!parsed || parsed->host.empty() || !parsed->username.empty() || !parsed->password.empty())
    return std::nullopt;
  return std::move(*parsed);
}

std::expected<std::string, std::string> get_body(const sidecar::SidecarSupervisor& supervisor,
                                                 const std::string& path) {
  auto reply = sidecar::supervisor_http::get_sidecar_response(supervisor, path);
  if (!reply)
    return std::unexpected(std::move(reply.error().message));
  // A body cut short is refused here, before a parser sees it.
  if (!reply->body_complete)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return std::move(reply->body);
}

}  // namespace caldermoss::agent_requests::hitl
