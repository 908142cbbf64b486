#pragma once

// For the .cpp files that read the agent service's records: a described record taken from its
// object or from the array of its fields. Kept out of requests.hpp: it needs the whole JSON
// library.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "agents/requests/hitl/requests.hpp"
#include "json/record.hpp"

namespace caldermoss::agent_requests::hitl {

// Unknown members are passed over: the agent service may add some.
inline constexpr json::record::Options kRecordForm{.unknown = json::UnknownMembers::ignore,
                                                   .array_form = false};

// The record whose array form must hold at least its first `Required` fields.
template <const auto& Description, std::size_t Required>
struct FieldsOf {
  using type = typename std::remove_cvref_t<decltype(Description)>::record_type;
  static std::expected<type, json::ReadError> read(const json::Value& value) {
    auto object = record_object(value, Description.names, Required);
    if (!object)
      return std::unexpected(std::move(object.error()));
    return json::record::read(Description, *object);
  }
  static void write(const type& record, json::Value& out) {
    json::record::write(Description, record, out);
  }
};

}  // namespace caldermoss::agent_requests::hitl
