#pragma once

// Command arguments of the request commands that the binding layer does not read by itself.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_requests::hitl {

namespace detail {
// The member, nothing when it is absent or null; the shell's argument error for a payload that
// is not an object.
std::expected<std::optional<json::Value>, std::string> optional_member(
    const command_binding::Call& call, std::string_view name);
std::string argument_error(const command_binding::Call& call, std::string_view name,
                           std::string_view detail);
std::expected<bool, std::string> read_flag(const json::Value& value);
std::expected<std::vector<std::string>, std::string> read_texts(const json::Value& value);
}  // namespace detail

// An argument that may be absent or null, both meaning none. T is bool, a list of texts or a
// record with from_json_arg. Defined in arguments_impl.hpp, for bindings sources.
template <class T>
struct Optional {
  std::optional<T> value;

  static std::expected<Optional, std::string> from_call(const command_binding::Call& call,
                                                        std::string_view name);
};

// The one way to set a request aside: "set_aside_saved", also as {"set_aside_saved": null}.
struct CancellationIntent {
  static std::expected<CancellationIntent, std::string> from_json_arg(const json::Value& value);
};

}  // namespace caldermoss::agent_requests::hitl
