#pragma once

// Writing the records of the agent-run commands, for their .cpp files: enumerations as their
// exact names, members without a value as null.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::external_agent_provider::wire {

using sidecar::live_event_delivery::read_enum;

template <named_enum::NamedEnum E>
json::Value name(E value) {
  return json::Value(std::string(named_enum::to_string(value)));
}

template <class T>
json::Value or_null(const std::optional<T>& value) {
  if (!value)
    return json::Value(nullptr);
  if constexpr (named_enum::NamedEnum<T>)
    return name(*value);
  else
    return json::Value(*value);
}

}  // namespace caldermoss::external_agent_provider::wire
