#pragma once

// How the project-creation and delivery records meet JSON: objects whose unknown members are
// skipped, absent optional values written as null, lists that fail as a whole.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::project_creation::wire {

using sidecar::live_event_delivery::read_enum;

// The agent service may add members; only a duplicate (refused while parsing) or a wrong value
// fails.
std::expected<json::ObjectReader, json::ReadError> object_of(const json::Value& value,
                                                             std::string path = {});

json::Value optional_text(const std::optional<std::string>& text);

// Absent and null are none; anything else must be one of the words.
template <named_enum::NamedEnum E>
std::expected<std::optional<E>, json::ReadError> read_optional_enum(json::ObjectReader& r,
                                                                    std::string_view member) {
  if (r.optional_value(member) == nullptr || r.is_null(member))
    return std::optional<E>{};
  CALDERMOSS_TRY(value, read_enum<E>(r, member));
  return std::optional<E>{value};
}

// Every element read by `read(element, path)`; the first bad one fails the list.
template <class T, class Read>
std::expected<std::vector<T>, json::ReadError> read_list(json::ObjectReader& r,
                                                         std::string_view member, Read read) {
  CALDERMOSS_TRY(array, r.array(member));
  std::vector<T> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    CALDERMOSS_TRY(element, read(array[i], array.element_path(i)));
    out.push_back(std::move(element));
  }
  return out;
}

}  // namespace caldermoss::project_creation::wire
