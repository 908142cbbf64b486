/*
 * Turns the JSON arguments of the form commands into typed values. The detail functions fetch a
 * member and read it as a flag or a list of texts, answering a bare fault; Optional's from_call
 * joins them and has argument_error add the command and argument name.
 */
#include "agents/requests/hitl/arguments.hpp"

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "result/try.hpp"

namespace caldermoss::agent_requests::hitl {
namespace detail {

std::expected<std::optional<json::Value>, std::string> optional_member(
    const command_binding::Call& call, std::string_view name) {
  return platform::optional_arg_json(call.invoke(), name);
}

std::string argument_error(const command_binding::Call& call, std::string_view name,
                           std::string_view detail) {
  return platform::invalid_args_text(call.command(), name, detail);
}

std::expected<bool, std::string> read_flag(const json::Value& value) {
  if (!value.is_boolean())
    return std::unexpected(std::string("expected a boolean"));
  return value.get<bool>();
}

std::expected<std::vector<std::string>, std::string> read_texts(const json::Value& value) {
  if (!value.is_array())
    return std::unexpected(std::string("expected a list of strings"));
  std::vector<std::string> texts;
  for (const auto& element : value) {
    // One element that is not a string fails the whole list, while an empty array reads as an
    // empty list.
    if (!element.is_string())
      return std::unexpected(std::string("expected a list of strings"));
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace detail

std::expected<CancellationIntent, std::string> CancellationIntent::from_json_arg(
    const json::Value& value) {
  constexpr std::string_view kName = "set_aside_saved";
  if (value.is_string() && value.get<std::string>() == kName)
    return CancellationIntent{};
  // The size test comes first, so begin() is not dereferenced on an empty object. A member with
  // any value but null is refused.
  if (value.is_object() && value.size() == 1 && value.begin().key() == kName &&
      value.begin()->is_null()) {
    return CancellationIntent{};
  }
  return std::unexpected(std::string("unknown variant, expected `set_aside_saved`"));
}

}  // namespace caldermoss::agent_requests::hitl
