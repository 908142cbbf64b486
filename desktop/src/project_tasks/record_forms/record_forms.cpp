#include "project_tasks/record_forms/record_forms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace caldermoss::project_tasks::record_forms {

namespace {

json::ReadError error(json::ReadErrorKind kind, std::string_view path, std::string message) {
  return json::ReadError{kind, std::move(message), std::string(path)};
}

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::expected<std::size_t, json::ReadError> index_of(std::string_view name,
                                                     std::span<const std::string_view> names,
                                                     std::string_view path) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name)
      return i;
  }
  return std::unexpected(error(json::ReadErrorKind::invalid_value, path,
                               "unknown variant, expected one of " + expected_names(names)));
}

}  // namespace

std::expected<ObjectForm, json::ReadError> object_form(const json::Value& value,
                                                       std::span<const std::string_view> names,
                                                       std::string_view path) {
  ObjectForm form;
  if (value.is_object()) {
    form.object_ = &value;
    return form;
  }
  if (!value.is_array())
    return std::unexpected(error(json::ReadErrorKind::wrong_type, path, "expected an object"));
  if (value.size() > names.size()) {
    return std::unexpected(error(json::ReadErrorKind::invalid_value, path,
                                 fmt::format("invalid length {}, expected at most {} elements",
                                             value.size(), names.size())));
  }
  json::Value object = json::Value::object();
  for (std::size_t i = 0; i < value.size(); ++i)
    object[std::string(names[i])] = value[i];
  form.owned_ = std::make_shared<const json::Value>(std::move(object));
  return form;
}

std::expected<std::size_t, json::ReadError> detail::variant_index(
    const json::Value& value, std::span<const std::string_view> names, std::string_view path) {
  if (value.is_string())
    return index_of(value.get_ref<const std::string&>(), names, path);
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(error(json::ReadErrorKind::invalid_value, path,
                                   "expected an object with exactly one variant"));
    }
    auto it = value.begin();
    if (!it.value().is_null()) {
      return std::unexpected(
          error(json::ReadErrorKind::wrong_type, path, "a variant carries no value"));
    }
    return index_of(it.key(), names, path);
  }
  return std::unexpected(
      error(json::ReadErrorKind::wrong_type, path, "expected one of " + expected_names(names)));
}

std::expected<const json::Value*, json::ReadError> defaulted_member(json::ObjectReader& r,
                                                                    std::string_view name) {
  const json::Value* v = r.optional_value(name);
  if (v != nullptr && v->is_null()) {
    return std::unexpected(
        error(json::ReadErrorKind::wrong_type, r.member_path(name), "null is not accepted"));
  }
  return v;
}

std::expected<std::vector<std::string>, json::ReadError> read_strings(const json::Value& value,
                                                                      std::string_view path) {
  auto array = json::ArrayReader::over(value, json::UnknownMembers::ignore, std::string(path));
  if (!array)
    return std::unexpected(std::move(array.error()));
  return array->strings();
}

std::expected<std::vector<std::string>, json::ReadError> strings_member(json::ObjectReader& r,
                                                                        std::string_view name) {
  auto v = r.value(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return read_strings(**v, r.member_path(name));
}

json::Value sorted_members(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : value)
      out.push_back(sorted_members(element));
    return out;
  }
  if (!value.is_object())
    return value;
  std::vector<std::string_view> names;
  names.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it)
    names.push_back(it.key());
  // std::string_view compares its bytes as unsigned char, which is byte order.
  std::sort(names.begin(), names.end());
  json::Value out = json::Value::object();
  for (const auto name : names) {
    const std::string key(name);
    out[key] = sorted_members(value.at(key));
  }
  return out;
}

}  // namespace caldermoss::project_tasks::record_forms
