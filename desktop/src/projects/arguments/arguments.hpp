#pragma once

// Command arguments of the project commands beyond the plain binding types. Absent and null mean
// not given for the optional ones; any other mistake is the framework's invalid-argument text
// naming the key, with the reader's one-line account.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "command_binding/binding.hpp"
#include "framework/invoke.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "projects/records/codec.hpp"

namespace caldermoss::projects::arguments {

// The reader's account of a fault, as the argument text carries it.
std::string account(const json::ReadError& error);

std::string invalid(const command_binding::Call& call, std::string_view name,
                    const json::ReadError& error);

template <named_enum::NamedEnum E>
struct Choice {
  E value{};
  static std::expected<Choice, std::string> from_call(const command_binding::Call& call,
                                                      std::string_view name) {
    auto value = platform::arg_json(call.invoke(), name);
    if (!value)
      return std::unexpected(std::move(value.error()));
    auto read = codec::read_enum<E>(*value, {});
    if (!read)
      return std::unexpected(invalid(call, name, read.error()));
    return Choice{*read};
  }
};

template <named_enum::NamedEnum E>
struct OptionalChoice {
  std::optional<E> value;
  static std::expected<OptionalChoice, std::string> from_call(const command_binding::Call& call,
                                                              std::string_view name) {
    auto value = platform::optional_arg_json(call.invoke(), name);
    if (!value)
      return std::unexpected(std::move(value.error()));
    if (!*value)
      return OptionalChoice{};
    auto read = codec::read_enum<E>(**value, {});
    if (!read)
      return std::unexpected(invalid(call, name, read.error()));
    return OptionalChoice{*read};
  }
};

// A key that must be given; any value, null included, carried with its members sorted.
struct FreeValue {
  json::Value value;
  static std::expected<FreeValue, std::string> from_call(const command_binding::Call& call,
                                                         std::string_view name);
};

}  // namespace caldermoss::projects::arguments
