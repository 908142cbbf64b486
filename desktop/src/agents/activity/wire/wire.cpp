#include "agents/activity/wire/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace caldermoss::agent_activity::wire {

json::ReadOptions read_options(std::size_t max_bytes) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  // 128 levels or more are refused; the outermost value is the first level.
  options.max_depth = 127;
  options.unknown_members = json::UnknownMembers::ignore;
  return options;
}

std::expected<void, ReadError> detail::collect(const Value& value,
                                               std::span<const std::string_view> names,
                                               std::size_t min_positional, std::string_view record,
                                               std::span<const Value*> out) {
  if (value.is_array()) {
    if (value.size() < min_positional || value.size() > names.size()) {
      return std::unexpected(
          ReadError{json::ReadErrorKind::invalid_value,
                    fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                record, names.size()),
                    std::string(record)});
    }
    for (std::size_t i = 0; i < value.size(); ++i)
      out[i] = &value[i];
    return {};
  }
  if (!value.is_object()) {
    return std::unexpected(ReadError{json::ReadErrorKind::wrong_type,
                                     fmt::format("invalid type, expected {}", record),
                                     std::string(record)});
  }
  json::record::note_record(value, names);
  for (const auto& [key, member] : value.items()) {
    const auto found = std::find(names.begin(), names.end(), key);
    if (found != names.end())
      out[static_cast<std::size_t>(found - names.begin())] = &member;
  }
  return {};
}

bool absent(const Value* field) {
  return field == nullptr || field->is_null();
}

ReadError missing(std::string_view name) {
  return ReadError{json::ReadErrorKind::missing_member, fmt::format("missing field `{}`", name),
                   std::string(name)};
}

ReadError wrong(std::string_view name, std::string_view wanted) {
  return ReadError{json::ReadErrorKind::wrong_type,
                   fmt::format("invalid type, expected {}", wanted), std::string(name)};
}

std::expected<std::string, ReadError> text(const Value* field, std::string_view name) {
  if (field == nullptr)
    return std::unexpected(missing(name));
  if (!field->is_string())
    return std::unexpected(wrong(name, "a string"));
  return field->get<std::string>();
}

std::expected<std::optional<std::string>, ReadError> optional_text(const Value* field,
                                                                   std::string_view name) {
  if (absent(field))
    return std::optional<std::string>{};
  if (!field->is_string())
    return std::unexpected(wrong(name, "a string"));
  return std::optional<std::string>(field->get<std::string>());
}

std::expected<bool, ReadError> boolean_or(const Value* field, std::string_view name,
                                          bool fallback) {
  if (field == nullptr)
    return fallback;
  if (!field->is_boolean())
    return std::unexpected(wrong(name, "a boolean"));
  return field->get<bool>();
}

FreeForm free_form(const Value* field) {
  if (absent(field))
    return nullptr;
  return free_form_value(*field);
}

FreeForm free_form_value(const Value& field) {
  return std::make_shared<const Value>(json::record::sorted(field));
}

std::expected<std::string, ReadError> detail::enumeration_name(const Value& value,
                                                               std::string_view name) {
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return value.begin().key();
  return std::unexpected(
      ReadError{json::ReadErrorKind::wrong_type, "expected value", std::string(name)});
}

Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

Value value_or_null(const FreeForm& value) {
  return value ? *value : Value(nullptr);
}

}  // namespace caldermoss::agent_activity::wire
