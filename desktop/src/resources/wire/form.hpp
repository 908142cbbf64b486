#pragma once

// How the agent service's reply records are read: an object only, members the record does not
// name skipped (or, in the strict form, refusing it), each fault naming its whole path. Include
// from .cpp files only.

#include <string>
#include <string_view>
#include <utility>

#include "json/record.hpp"

namespace caldermoss::resources::wire {

inline constexpr json::record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};
inline constexpr json::record::Options kStrictForm{
    .unknown = json::UnknownMembers::reject, .array_form = false, .located = true};

// The record at `path`, read with `Description`.
template <const auto& Description>
auto read(const json::Value& value, std::string_view path) {
  return json::record::Of<Description>::read(value, path);
}

using json::record::tagged;

}  // namespace caldermoss::resources::wire
