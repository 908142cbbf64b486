#pragma once

// How the project, note and search records arrive: an object, or the array of every one of their
// members in table order; an enumeration as its name or as a one-member object naming it with
// null. Replies name the whole path of a fault. Include from .cpp files only.

#include <expected>
#include <string>
#include <utility>

#include "json/record.hpp"

namespace caldermoss::projects::records {

// Members the record does not name are skipped.
inline constexpr json::record::Options kRecordForm{
    .unknown = json::UnknownMembers::ignore, .array_complete = true, .located = true};
// Members the record does not name refuse it.
inline constexpr json::record::Options kStrictForm{
    .unknown = json::UnknownMembers::reject, .array_complete = true, .located = true};

// A command argument read with `Description`, its members taken in the byte order of their names;
// a fault is the reader's message and where it is.
template <const auto& Description, class T = typename json::record::Of<Description>::type>
std::expected<T, std::string> read_argument(const json::Value& v) {
  auto record = json::record::read(Description, json::record::sorted(v));
  if (!record) {
    const auto& e = record.error();
    return std::unexpected(e.path.empty() ? e.message : e.message + " at " + e.path);
  }
  return std::move(*record);
}

}  // namespace caldermoss::projects::records
