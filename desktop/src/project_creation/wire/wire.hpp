#pragma once

// How the project-creation and delivery records meet JSON: objects whose unknown members are
// skipped, each fault naming its whole path. Include from .cpp files only.

#include <optional>
#include <string_view>

#include "json/record.hpp"

namespace caldermoss::project_creation::wire {

// The agent service may add members; only a duplicate (refused while parsing) or a wrong value
// fails.
inline constexpr json::record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

// A value that must be there, held as an optional: absent in the outcomes that carry none.
template <class Kind>
struct Some {
  using type = std::optional<typename Kind::type>;
  static json::record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    auto value = json::record::read_at<Kind>(v, path);
    if (!value)
      return std::unexpected(std::move(value.error()));
    return type(std::move(*value));
  }
  static void write(const type& value, json::Value& out) {
    if (value)
      Kind::write(*value, out);
    else
      out = nullptr;
  }
};

}  // namespace caldermoss::project_creation::wire
