/*
 * Implements the non-template helpers behind read_record and the member readers. Most of the work
 * is handed to the task record forms; what is added here is the stricter length rule for arrays.
 */
#include "projects/records/codec.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "result/try.hpp"

namespace caldermoss::projects::codec {

std::expected<json::Value, json::ReadError> detail::record_object(
    const json::Value& value, std::span<const std::string_view> names, std::string_view path) {
  // Unlike the task records, a project record's array form must carry every member.
  if (value.is_array() && value.size() != names.size()) {
    // Tested before the conversion, which would otherwise decide for itself about a short array.
    // With three names and two elements the text is "invalid length 2, expected a record of 3
    // members".
    return std::unexpected(json::ReadError::invalid(
        std::string(path), fmt::format("invalid length {}, expected a record of {} members",
                                       value.size(), names.size())));
  }
  CALDERMOSS_TRY(form, project_tasks::record_forms::object_form(value, names, path));
  return form.value();
}

std::expected<std::vector<std::string>, json::ReadError> strings_member(json::ObjectReader& r,
                                                                        std::string_view name) {
  return project_tasks::record_forms::strings_member(r, name);
}

std::expected<json::Value, json::ReadError> free_member(json::ObjectReader& r,
                                                        std::string_view name) {
  CALDERMOSS_TRY(value, r.value(name));
  return sorted_members(*value);
}

// Tests presence, not content: an empty string is still written as a string, and null appears only
// when there is no value.
json::Value or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace caldermoss::projects::codec
