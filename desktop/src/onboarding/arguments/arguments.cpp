/*
 * Reads command arguments that may be left out: read_optional fetches one by name and runs the
 * caller's reader on it, and Flag is such a reader for booleans.
 */
#include "onboarding/arguments/arguments.hpp"

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"

namespace caldermoss::onboarding::arguments {

namespace detail {

std::expected<void, std::string> read_optional(
    const command_binding::Call& call, std::string_view name,
    const std::function<std::expected<void, std::string>(const json::Value&)>& read) {
  // Two layers: the outer one fails when the argument cannot be fetched, the inner one is empty
  // when none was given. In the empty case `read` is not called, so whatever it would fill stays
  // untouched.
  auto given = platform::optional_arg_json(call.invoke(), name);
  if (!given)
    return std::unexpected(std::move(given.error()));
  if (!*given)
    return {};
  auto taken = read(**given);
  if (!taken)
    return std::unexpected(platform::invalid_args_text(call.command(), name, taken.error()));
  return {};
}

}  // namespace detail

// Accepts JSON true and false only; 1 and "true" are refused, not converted.
std::expected<Flag, std::string> Flag::from_json_arg(const json::Value& given) {
  if (!given.is_boolean())
    return std::unexpected(std::string("invalid type, expected a boolean"));
  return Flag{given.get<bool>()};
}

}  // namespace caldermoss::onboarding::arguments
