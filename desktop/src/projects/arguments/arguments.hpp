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

#include "framework/invoke.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::projects::arguments {

// A key that must be given; any value, null included, carried with its members sorted.
struct FreeValue {
  json::Value value;
  static std::expected<FreeValue, std::string> from_call(const command_binding::Call& call,
                                                         std::string_view name);
};

}  // namespace caldermoss::projects::arguments
