/*
 * Opens JSON objects for reading with unknown members ignored and a path kept for errors, and
 * writes an empty optional string as null.
 */
#include "project_creation/wire/wire.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::project_creation::wire {

std::expected<json::ObjectReader, json::ReadError> object_of(const json::Value& value,
                                                             std::string path) {
  return json::ObjectReader::over(value, json::UnknownMembers::ignore, std::move(path));
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace caldermoss::project_creation::wire
