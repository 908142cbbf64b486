/*
 * Holds the small steps the record readers share: opening an object that refuses unknown members,
 * parsing text that refuses repeated ones, and moving string lists in and out of JSON.
 */
#include "project_imports/discovery_support_types/record_reading.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"

namespace caldermoss::project_imports::discovery_support_types::record {

bool commit_sha(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && digest::is_lower_hex(text);
}

Read<json::ObjectReader> object(const json::Value& v, std::string_view path) {
  return json::ObjectReader::over(v, json::UnknownMembers::reject, std::string(path));
}

// Starts from the default options and changes just the handling of repeated members.
Read<json::Value> parse_strict(std::string_view text) {
  json::ReadOptions options;
  options.duplicate_members = json::DuplicateMembers::reject;
  return json::parse(text, options);
}

bool is_null(const json::Value& v) {
  return v.is_null();
}

bool is_object(const json::Value& v) {
  return v.is_object();
}

// The member has to be present; null gives an empty optional, and any other value must read as a
// string.
Read<std::optional<std::string>> nullable_string(json::ObjectReader& r, std::string_view name) {
  return nullable<std::string>(r, name, [](const json::Value& v, std::string_view path) {
    return json::as_string(v, path);
  });
}

Read<std::vector<std::string>> strings(json::ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(array, r.array(name));
  return array.strings();
}

// Starts from an explicit array, because a default `Value` is null and an empty list would then be
// written as null instead of `[]`.
json::Value string_array(const std::vector<std::string>& entries) {
  json::Value out = json::Value::array();
  for (const auto& e : entries)
    out.push_back(e);
  return out;
}

}  // namespace caldermoss::project_imports::discovery_support_types::record
