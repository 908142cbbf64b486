#pragma once

// The reading rules every project, note and search record shares. A record arrives as an object
// or as the array of all its members in table order; an enumeration as its name or as an object
// whose one member is the name with a null value. Free values are kept with each object's members
// in byte order of their names, which is how they go back out.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "project_tasks/record_forms/record_forms.hpp"

namespace caldermoss::projects::codec {

using project_tasks::record_forms::enum_member;
using project_tasks::record_forms::optional_enum_member;
using project_tasks::record_forms::read_enum;
using project_tasks::record_forms::sorted_members;

namespace detail {
std::expected<json::Value, json::ReadError> record_object(const json::Value& value,
                                                          std::span<const std::string_view> names,
                                                          std::string_view path);
}

// Reads the record with `read(ObjectReader&)`; `unknown` says whether members the record does not
// name are skipped or refuse it.
template <class F>
auto read_record(const json::Value& value, std::span<const std::string_view> names,
                 std::string_view path, json::UnknownMembers unknown, F&& read)
    -> decltype(read(std::declval<json::ObjectReader&>())) {
  auto object = detail::record_object(value, names, path);
  if (!object)
    return std::unexpected(std::move(object.error()));
  auto r = json::ObjectReader::over(*object, unknown, std::string(path));
  if (!r)
    return std::unexpected(std::move(r.error()));
  auto record = read(*r);
  if (!record)
    return record;
  if (auto done = r->finish(); !done)
    return std::unexpected(std::move(done.error()));
  return record;
}

// Each element read with `read(element, path)`; the first fault refuses the list.
template <class T, class F>
std::expected<std::vector<T>, json::ReadError> list_member(json::ObjectReader& r,
                                                           std::string_view name, F&& read) {
  return project_tasks::record_forms::list_member<T>(r, name, std::forward<F>(read));
}

std::expected<std::vector<std::string>, json::ReadError> strings_member(json::ObjectReader& r,
                                                                        std::string_view name);

// A member that must be present; null is a value. Kept sorted.
std::expected<json::Value, json::ReadError> free_member(json::ObjectReader& r,
                                                        std::string_view name);

// Optional values written as null when they have none.
json::Value or_null(const std::optional<std::string>& text);
template <class T>
json::Value or_null(const std::optional<T>& record) {
  return record ? to_json(*record) : json::Value(nullptr);
}

template <named_enum::NamedEnum E>
json::Value name_of(E value) {
  return json::Value(std::string(named_enum::to_string(value)));
}

}  // namespace caldermoss::projects::codec
