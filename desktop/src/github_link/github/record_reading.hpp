#pragma once

// Reading and writing the members of the link's records: enumerations by their exact names, and
// optional values written as null. For the sources of those records: it needs the whole JSON
// library.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "github_link/github/records.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::github_link::github {

template <named_enum::NamedEnum E>
Read<E> read_choice(json::ObjectReader& r, std::string_view name) {
  auto text = r.string(name);
  if (!text)
    return std::unexpected(std::move(text.error()));
  if (auto value = named_enum::from_string<E>(*text))
    return *value;
  return std::unexpected(json::ReadError::invalid(r.member_path(name), "not a known value"));
}

template <named_enum::NamedEnum E>
Read<std::optional<E>> read_optional_choice(json::ObjectReader& r, std::string_view name) {
  auto text = r.optional_string(name);
  if (!text)
    return std::unexpected(std::move(text.error()));
  if (!*text)
    return std::optional<E>{};
  if (auto value = named_enum::from_string<E>(**text))
    return std::optional<E>{*value};
  return std::unexpected(json::ReadError::invalid(r.member_path(name), "not a known value"));
}

json::Value nullable(const std::optional<std::string>& text);

template <named_enum::NamedEnum E>
json::Value nullable(const std::optional<E>& value) {
  if (!value)
    return nullptr;
  return std::string(named_enum::to_string(*value));
}

}  // namespace caldermoss::github_link::github
