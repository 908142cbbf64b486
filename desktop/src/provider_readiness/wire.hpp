#pragma once

// Reading and writing the records of the coding-agent tools, for their .cpp files: enumerations
// as their exact names, optional members with null read as absent and written as null.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::provider_readiness::wire {

using sidecar::live_event_delivery::read_enum;

template <named_enum::NamedEnum E>
std::expected<std::optional<E>, json::ReadError> read_optional_enum(json::ObjectReader& r,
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
std::expected<std::vector<T>, json::ReadError> read_objects(json::ObjectReader& r,
                                                            std::string_view member, F&& read) {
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

template <class T>
json::Value or_null(const std::optional<T>& value) {
  if (!value)
    return json::Value(nullptr);
  if constexpr (named_enum::NamedEnum<T>)
    return json::Value(std::string(named_enum::to_string(*value)));
  else
    return json::Value(*value);
}

template <named_enum::NamedEnum E>
json::Value name(E value) {
  return json::Value(std::string(named_enum::to_string(value)));
}

// Sets the member only when there is a value.
template <class T>
void set_if(json::Value& out, std::string_view member, const std::optional<T>& value) {
  if (value)
    out[std::string(member)] = or_null(value);
}

}  // namespace caldermoss::provider_readiness::wire
