#pragma once

// Reading helpers shared by the discovery records. Every record refuses members it does not list;
// repeated members are refused where the text is parsed.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "project_imports/types/records_json.hpp"
#include "result/try.hpp"

namespace caldermoss::project_imports::discovery_support_types::record {

template <class T>
using Read = std::expected<T, json::ReadError>;

inline constexpr std::uint64_t kSafeIntegerMax = 9007199254740991ULL;

// In 1 (or `min`) to 2^53 - 1.
constexpr bool safe_integer(std::uint64_t n, std::uint64_t min = 1) {
  return n >= min && n <= kSafeIntegerMax;
}

// Exactly 40 or 64 lower-case hexadecimal digits.
bool commit_sha(std::string_view text);

Read<json::ObjectReader> object(const json::Value& v, std::string_view path);
// Parses a whole text, refusing members given twice.
Read<json::Value> parse_strict(std::string_view text);

bool is_null(const json::Value& v);
bool is_object(const json::Value& v);

template <named_enum::NamedEnum E>
Read<E> enum_member(json::ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return types::read_enum<E>(*v, r.member_path(name));
}

// Present, possibly null.
template <class T, class F>
Read<std::optional<T>> nullable(json::ObjectReader& r, std::string_view name, F&& read) {
  CALDERMOSS_TRY(v, r.value(name));
  if (is_null(*v))
    return std::optional<T>{};
  CALDERMOSS_TRY(typed, read(*v, r.member_path(name)));
  return std::optional<T>{std::move(typed)};
}

Read<std::optional<std::string>> nullable_string(json::ObjectReader& r, std::string_view name);
Read<std::vector<std::string>> strings(json::ObjectReader& r, std::string_view name);

// Present, an array, each element read with `read`.
template <class T, class F>
Read<std::vector<T>> list(json::ObjectReader& r, std::string_view name, F&& read) {
  CALDERMOSS_TRY(array, r.array(name));
  std::vector<T> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    CALDERMOSS_TRY(element, read(array[i], array.element_path(i)));
    out.push_back(std::move(element));
  }
  return out;
}

// Writers put a list of records with `write` for each element.
json::Value string_array(const std::vector<std::string>& entries);

}  // namespace caldermoss::project_imports::discovery_support_types::record
