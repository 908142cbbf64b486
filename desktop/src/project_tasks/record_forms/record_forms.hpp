#pragma once

// Member helpers for the readers still written by hand over an ObjectReader. An enumeration is
// its name as a string, or an object with exactly one member, named by the value, whose value is
// null.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::project_tasks::record_forms {

namespace detail {
// The index of the name among `names`, from either form.
std::expected<std::size_t, json::ReadError> variant_index(const json::Value& value,
                                                          std::span<const std::string_view> names,
                                                          std::string_view path);
}  // namespace detail

template <named_enum::NamedEnum E>
std::expected<E, json::ReadError> read_enum(const json::Value& value, std::string_view path) {
  const auto& names = enum_names(E{});
  auto index = detail::variant_index(value, names, path);
  if (!index)
    return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// An enumeration member: required, or (optional_enum_member) none when absent or null.
template <named_enum::NamedEnum E>
std::expected<E, json::ReadError> enum_member(json::ObjectReader& r, std::string_view name) {
  auto v = r.value(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return read_enum<E>(**v, r.member_path(name));
}
template <named_enum::NamedEnum E>
std::expected<std::optional<E>, json::ReadError> optional_enum_member(json::ObjectReader& r,
                                                                      std::string_view name) {
  const json::Value* v = r.optional_value(name);
  if (v == nullptr || r.is_null(name))
    return std::optional<E>{};
  auto e = read_enum<E>(*v, r.member_path(name));
  if (!e)
    return std::unexpected(std::move(e.error()));
  return std::optional<E>{*e};
}

// A member that may be left out but, when present, must not be null (defaulted lists and flags).
std::expected<const json::Value*, json::ReadError> defaulted_member(json::ObjectReader& r,
                                                                    std::string_view name);

// Each element of an array read with `read(element, path)`; one failure fails the list.
template <class T, class F>
std::expected<std::vector<T>, json::ReadError> read_list(const json::Value& value,
                                                         std::string_view path, F&& read) {
  auto array = json::ArrayReader::over(value, json::UnknownMembers::ignore, std::string(path));
  if (!array)
    return std::unexpected(std::move(array.error()));
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto element = read((*array)[i], array->element_path(i));
    if (!element)
      return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

// An array of strings.
std::expected<std::vector<std::string>, json::ReadError> read_strings(const json::Value& value,
                                                                      std::string_view path);

// The required member `name` as a list, or a list member that may be absent (an empty list then)
// but not null.
template <class T, class F>
std::expected<std::vector<T>, json::ReadError> list_member(json::ObjectReader& r,
                                                           std::string_view name, F&& read) {
  auto v = r.value(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return read_list<T>(**v, r.member_path(name), std::forward<F>(read));
}
template <class T, class F>
std::expected<std::vector<T>, json::ReadError> defaulted_list_member(json::ObjectReader& r,
                                                                     std::string_view name,
                                                                     F&& read) {
  auto v = defaulted_member(r, name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  if (*v == nullptr)
    return std::vector<T>{};
  return read_list<T>(**v, r.member_path(name), std::forward<F>(read));
}
std::expected<std::vector<std::string>, json::ReadError> strings_member(json::ObjectReader& r,
                                                                        std::string_view name);

}  // namespace caldermoss::project_tasks::record_forms
