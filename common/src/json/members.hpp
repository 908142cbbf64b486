#pragma once

// Writing the members of agent-service request bodies built by hand: enumerations as their exact
// names, members without a value written as null.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::json::members {

template <named_enum::NamedEnum E>
Value name(E value) {
  return Value(std::string(named_enum::to_string(value)));
}

template <class T>
Value or_null(const std::optional<T>& value) {
  if (!value)
    return Value(nullptr);
  if constexpr (named_enum::NamedEnum<T>)
    return name(*value);
  else
    return Value(*value);
}

// Sets the member only when there is a value.
template <class T>
void set_if(Value& out, std::string_view member, const std::optional<T>& value) {
  if (value)
    out[std::string(member)] = or_null(value);
}

}  // namespace caldermoss::json::members
