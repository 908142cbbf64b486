#pragma once

// Command arguments that the page may leave out: absent and null both mean none.

#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "command_binding/binding.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::onboarding::arguments {

namespace detail {
// Runs `read` on the argument when it is given (not absent, not null); its refusal becomes the
// framework's argument text.
std::expected<void, std::string> read_optional(
    const command_binding::Call& call, std::string_view name,
    const std::function<std::expected<void, std::string>(const json::Value&)>& read);
}  // namespace detail

// When given, T reads it (T::from_json_arg).
template <class T>
struct Optional {
  std::optional<T> value;

  static std::expected<Optional, std::string> from_call(const command_binding::Call& call,
                                                        std::string_view name) {
    Optional out;
    auto read = detail::read_optional(
        call, name, [&out](const json::Value& given) -> std::expected<void, std::string> {
          auto one = T::from_json_arg(given);
          if (!one)
            return std::unexpected(std::move(one.error()));
          out.value.emplace(std::move(*one));
          return {};
        });
    if (!read)
      return std::unexpected(std::move(read.error()));
    return out;
  }
};

struct Flag {
  bool value = false;

  static std::expected<Flag, std::string> from_json_arg(const json::Value& given);
};

}  // namespace caldermoss::onboarding::arguments
