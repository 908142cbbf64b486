#pragma once

// What the record descriptions and the request writers of this module share.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::tasks::contracts::writing {

// Task records skip members they do not name; their array form may stop early, leaving the
// trailing members absent.
inline constexpr json::record::Options kTaskForm{.unknown = json::UnknownMembers::ignore,
                                                 .located = true};

inline json::Value or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

template <named_enum::NamedEnum E>
std::string name(E value) {
  return std::string(named_enum::to_string(value));
}

template <class T>
json::Value list(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items)
    out.push_back(to_json(item));
  return out;
}

}  // namespace caldermoss::tasks::contracts::writing
