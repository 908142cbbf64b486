#include "agent_bundles/shared_values/shared_values.hpp"

#include <algorithm>

#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::shared_values {

Read<ObjectReader> record_of(const json::Value& value) {
  return ObjectReader::over(value, json::UnknownMembers::ignore);
}

Read<std::uint32_t> count(ObjectReader& r, std::string_view name) {
  return r.integer<std::uint32_t>(name);
}

Read<std::vector<std::string>> texts(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(list, r.array(name));
  return list.strings();
}

Read<AgentBundleValidationError> read_validation_error(ObjectReader& r) {
  AgentBundleValidationError out;
  CALDERMOSS_TRY_ASSIGN(out.file_path, r.string("filePath"));
  CALDERMOSS_TRY_ASSIGN(out.field_name, r.string("fieldName"));
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  return out;
}

Read<OutputContract> read_output_contract(ObjectReader& r) {
  OutputContract out;
  CALDERMOSS_TRY_ASSIGN(out.kind, choice<OutputContractKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(out.final_tool_ref, r.optional_string("finalToolRef"));
  return out;
}

Read<OutputContract> output_contract(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(contract, r.object(name));
  return read_output_contract(contract);
}

Read<std::optional<json::Value>> FreeForms::take(ObjectReader& r, std::string_view name) {
  const json::Value* value = r.optional_value(name);
  if (value == nullptr || value->is_null())
    return std::optional<json::Value>{};
  taken_.push_back(value);
  return std::optional<json::Value>{*value};
}

bool FreeForms::hold(const json::Value& root, const std::vector<json::Position>& repeats) const {
  return std::ranges::all_of(repeats, [&](const json::Position& position) {
    const auto along = json::values_along(root, position);
    // A way cut short ends in no object at all: no part of the record repeated a name there.
    if (along.size() != position.size() + 1)
      return true;
    return std::ranges::any_of(along, [&](const json::Value* value) {
      return std::ranges::find(taken_, value) != taken_.end();
    });
  });
}

std::optional<std::string> detail::get_with_free_forms(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path,
    const std::function<bool(const json::Value&, FreeForms&)>& read) {
  auto reply = sidecar::supervisor_http::get_sidecar_response(supervisor, path);
  if (!reply)
    return std::move(reply.error().message);
  if (!reply->body_complete)
    return sidecar::loopback_client::invalid_response_error();
  std::vector<json::Position> repeats;
  auto value = json::parse_noting_repeats(reply->body,
                                          sidecar::loopback_client::reply_read_options(), repeats);
  FreeForms free;
  if (!value || !read(*value, free) || !free.hold(*value, repeats))
    return sidecar::loopback_client::invalid_response_error();
  return std::nullopt;
}

json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value texts_of(const std::vector<std::string>& values) {
  json::Value out = json::Value::array();
  for (const auto& value : values)
    out.push_back(value);
  return out;
}

json::Value free_form(const json::Value& value) {
  // The sorted-map kind of value orders members by the bytes of their names.
  return json::Value(nlohmann::json(value));
}

json::Value free_form(const std::optional<json::Value>& value) {
  return value ? free_form(*value) : json::Value(nullptr);
}

json::Value to_json(const AgentBundleValidationError& error) {
  json::Value out = json::Value::object();
  out["filePath"] = error.file_path;
  out["fieldName"] = error.field_name;
  out["message"] = error.message;
  return out;
}

json::Value to_json(const OutputContract& contract) {
  json::Value out = json::Value::object();
  out["kind"] = name_of(contract.kind);
  out["finalToolRef"] = nullable(contract.final_tool_ref);
  return out;
}

}  // namespace caldermoss::agent_bundles::shared_values
