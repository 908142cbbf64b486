/*
 * Reads one optional argument by fetching the member, picking the reader that fits T at compile
 * time, and wording a failed read as an argument error.
 */
#pragma once

// The reading of optional arguments, for bindings sources: it needs the whole JSON library.

#include <nlohmann/json.hpp>
#include <type_traits>

#include "agents/requests/hitl/arguments.hpp"

namespace caldermoss::agent_requests::hitl {

template <class T>
std::expected<Optional<T>, std::string> Optional<T>::from_call(const command_binding::Call& call,
                                                               std::string_view name) {
  auto member = detail::optional_member(call, name);
  if (!member)
    return std::unexpected(std::move(member.error()));
  // The outer check was for a payload fault; this inner one is for an absent or null member.
  if (!*member)
    return Optional{};
  // With if constexpr the unchosen branches are discarded, so bool and the text list need no
  // from_json_arg.
  auto read = [&] {
    if constexpr (std::is_same_v<T, bool>)
      return detail::read_flag(**member);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
      return detail::read_texts(**member);
    else
      return T::from_json_arg(**member);
  }();
  if (!read)
    return std::unexpected(detail::argument_error(call, name, read.error()));
  return Optional{std::move(*read)};
}

}  // namespace caldermoss::agent_requests::hitl
