#pragma once

// Reading the members of agent-service records: enumerations as their exact names, optional
// members with null read as absent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"

namespace caldermoss::json::members {

// Reads the member as one of the enumeration's names (exact, case-sensitive).
template <named_enum::NamedEnum E>
std::expected<E, ReadError> read_enum(ObjectReader& r, std::string_view member) {
  CALDERMOSS_TRY(text, r.string(member));
  if (auto value = named_enum::from_string<E>(text))
    return *value;
  return std::unexpected(ReadError::invalid(r.member_path(member), "unknown name"));
}

template <named_enum::NamedEnum E>
std::expected<std::optional<E>, ReadError> read_optional_enum(ObjectReader& r,
                                                              std::string_view member) {
  if (!r.has(member) || r.is_null(member)) {
    (void)r.optional_value(member);
    return std::nullopt;
  }
  CALDERMOSS_TRY(value, read_enum<E>(r, member));
  return value;
}

// Each element of the array member read as one object by `read`.
template <class T, class F>
std::expected<std::vector<T>, ReadError> read_objects(ObjectReader& r, std::string_view member,
                                                      F&& read) {
  CALDERMOSS_TRY(items, r.array(member));
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    CALDERMOSS_TRY(item, items.object(i));
    CALDERMOSS_TRY(record, read(item));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace caldermoss::json::members
