#pragma once

// The arguments of the activity commands that the command layer cannot take on its own.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_binding/binding.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::agent_activity::client {

namespace detail {
// The spelling from a string or a one-member object mapped to null, or the detail of the refusal.
std::expected<std::string, std::string> spelled(const json::Value& value);
std::string unknown_variant(std::string_view met, std::span<const std::string_view> names);
}  // namespace detail

// One value of an enumeration, spelled exactly.
template <named_enum::NamedEnum E>
struct NameArgument {
  E value{};

  static std::expected<NameArgument, std::string> from_json_arg(const json::Value& given) {
    auto name = detail::spelled(given);
    if (!name)
      return std::unexpected(std::move(name.error()));
    if (auto value = named_enum::from_string<E>(*name))
      return NameArgument{*value};
    return std::unexpected(detail::unknown_variant(*name, enum_names(E{})));
  }
};

}  // namespace caldermoss::agent_activity::client
