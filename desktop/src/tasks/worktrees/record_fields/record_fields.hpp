#pragma once

// Reading the agent service's worktree records member by member.
//
// A record arrives as a JSON object, or as an array holding exactly its member values in
// declared order. Members are matched by exact name; names the record does not know are skipped
// unless the record refuses them. A duplicated member never gets this far: the reply was parsed
// with duplicates refused. Null counts as absent only where a getter says "optional".
//
// The failures name members, never values; the commands report every one of them with the same
// unreadable-reply text, so the detail is for tests and debugging only.

#include <cstdint>
#include <expected>
// Only the record modules' sources include this, so the whole JSON type is fine here.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::task_worktrees::record_fields {

template <class T>
using Read = std::expected<T, json::ReadError>;

enum class Unknown { skip, refuse };

// An enumeration value: its name as a string, or an object whose one member is named by the
// value and holds null or {}.
Read<std::string_view> choice_name(const json::Value& value, std::string_view path);

template <named_enum::NamedEnum E>
Read<E> read_choice(const json::Value& value, std::string_view path) {
  auto name = choice_name(value, path);
  if (!name)
    return std::unexpected(std::move(name.error()));
  if (auto e = named_enum::from_string<E>(*name))
    return *e;
  return std::unexpected(json::ReadError::invalid(std::string(path), "not a known value"));
}

Read<std::uint64_t> read_count(const json::Value& value, std::string_view path);

// Absent (nullptr) or null.
bool absent(const json::Value* value);
std::size_t size_of(const json::Value& array);
const json::Value& element(const json::Value& array, std::size_t i);

// The members of one record, by their declared names.
class Fields {
 public:
  static Read<Fields> of(const json::Value& value, std::span<const std::string_view> names,
                         std::string path, Unknown unknown = Unknown::skip);

  // The member's value; nullptr when absent.
  const json::Value* find(std::string_view name) const;
  std::string path(std::string_view name) const;

  Read<std::string> text(std::string_view name) const;
  Read<std::optional<std::string>> optional_text(std::string_view name) const;
  Read<bool> flag(std::string_view name) const;
  // Absent gives `fallback`; null is refused.
  Read<bool> flag_or(std::string_view name, bool fallback) const;
  Read<std::optional<bool>> optional_flag(std::string_view name) const;
  Read<std::uint64_t> count(std::string_view name) const;

  template <named_enum::NamedEnum E>
  Read<E> choice(std::string_view name) const {
    auto v = required(name);
    if (!v)
      return std::unexpected(std::move(v.error()));
    return read_choice<E>(**v, path(name));
  }

  template <named_enum::NamedEnum E>
  Read<std::optional<E>> optional_choice(std::string_view name) const {
    const json::Value* v = find(name);
    if (absent(v))
      return std::optional<E>{};
    auto e = read_choice<E>(*v, path(name));
    if (!e)
      return std::unexpected(std::move(e.error()));
    return std::optional<E>(*e);
  }

  // A nested record read by `read(value, path)`.
  template <class F>
  auto record(std::string_view name, F&& read) const
      -> decltype(read(std::declval<const json::Value&>(), std::string{})) {
    auto v = required(name);
    if (!v)
      return std::unexpected(std::move(v.error()));
    return read(**v, path(name));
  }

  template <class F>
  auto optional_record(std::string_view name, F&& read) const
      -> Read<std::optional<typename decltype(read(std::declval<const json::Value&>(),
                                                   std::string{}))::value_type>> {
    using T =
        typename decltype(read(std::declval<const json::Value&>(), std::string{}))::value_type;
    const json::Value* v = find(name);
    if (absent(v))
      return std::optional<T>{};
    auto r = read(*v, path(name));
    if (!r)
      return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

  // A list of records; one failing element fails the list. `absent_is_empty` lets a missing
  // member read as the empty list (null is refused either way).
  template <class F>
  auto records(std::string_view name, F&& read, bool absent_is_empty = false) const
      -> Read<std::vector<typename decltype(read(std::declval<const json::Value&>(),
                                                 std::string{}))::value_type>> {
    using T =
        typename decltype(read(std::declval<const json::Value&>(), std::string{}))::value_type;
    const json::Value* v = find(name);
    if (v == nullptr && absent_is_empty)
      return std::vector<T>{};
    auto list = required_array(name);
    if (!list)
      return std::unexpected(std::move(list.error()));
    std::vector<T> out;
    const std::size_t n = size_of(**list);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto r = read(element(**list, i), path(name) + "[" + std::to_string(i) + "]");
      if (!r)
        return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }

  Read<std::vector<std::string>> texts(std::string_view name) const;

 private:
  Fields(std::span<const std::string_view> names, std::string path);
  Read<const json::Value*> required(std::string_view name) const;
  Read<const json::Value*> required_array(std::string_view name) const;

  std::span<const std::string_view> names_;
  std::vector<const json::Value*> values_;  // by declared position; nullptr when absent
  std::string path_;
};

// ---- writing ----

// The text, or null.
json::Value nullable(const std::optional<std::string>& text);
json::Value nullable(const std::optional<bool>& flag);

template <named_enum::NamedEnum E>
json::Value choice_value(E value) {
  return nullable(std::optional<std::string>(std::string(named_enum::to_string(value))));
}

template <named_enum::NamedEnum E>
json::Value nullable(const std::optional<E>& value) {
  return nullable(value ? std::optional<std::string>(std::string(named_enum::to_string(*value)))
                        : std::optional<std::string>{});
}

}  // namespace caldermoss::task_worktrees::record_fields
