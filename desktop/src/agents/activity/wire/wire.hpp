#pragma once

// How the agent service's activity records are read and written on this side.
//
// A record comes either as an object (members in any order, names matched exactly, unknown names
// skipped with their values) or as an array of its values in field order. A field of a record
// given twice refuses the whole text. Absent and null are the same for an optional field; a
// required one must hold a value of its type. Names of enumerations come as their string or as
// an object with that one name mapped to null.
//
// Free-form members are kept as generic values and written with the keys of every object in
// byte order, so the page sees the same bytes whatever order the agent service used. Inside
// them, as in skipped members and in the keys of a map, a name given twice keeps its last value.
//
// For the .cpp files of the readers: it needs the whole JSON library.

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::agent_activity::wire {

using json::ReadError;
using json::Value;

// At most `max_bytes` and 127 levels of arrays and objects.
json::ReadOptions read_options(std::size_t max_bytes);

// `text` parsed and read whole by `read` (a reader over the parsed value), refused also when an
// object that `read` took as a record gave one of its fields twice.
template <class Read>
auto read_text(std::string_view text, std::size_t max_bytes, Read&& read)
    -> decltype(read(std::declval<const Value&>())) {
  return json::record::read_refusing_own_repeats(text, read_options(max_bytes),
                                                 std::forward<Read>(read));
}

// The field values of one record by position; nullptr for a field the input did not give.
template <std::size_t N>
using Fields = std::array<const Value*, N>;

namespace detail {
std::expected<void, ReadError> collect(const Value& value, std::span<const std::string_view> names,
                                       std::size_t min_positional, std::string_view record,
                                       std::span<const Value*> out);
}  // namespace detail

// Finds the fields of an object, or takes them from an array of at least `min_positional` and at
// most N values (the trailing ones may be left off only when they have defaults).
template <std::size_t N>
std::expected<Fields<N>, ReadError> fields(const Value& value,
                                           const std::array<std::string_view, N>& names,
                                           std::size_t min_positional, std::string_view record) {
  Fields<N> out{};
  auto collected = detail::collect(value, names, min_positional, record, out);
  if (!collected)
    return std::unexpected(std::move(collected.error()));
  return out;
}
template <std::size_t N>
std::expected<Fields<N>, ReadError> fields(const Value& value,
                                           const std::array<std::string_view, N>& names,
                                           std::string_view record) {
  return fields(value, names, N, record);
}

bool absent(const Value* field);  // not given, or null

ReadError missing(std::string_view name);
ReadError wrong(std::string_view name, std::string_view wanted);

std::expected<std::string, ReadError> text(const Value* field, std::string_view name);
std::expected<std::optional<std::string>, ReadError> optional_text(const Value* field,
                                                                   std::string_view name);
std::expected<bool, ReadError> boolean_or(const Value* field, std::string_view name, bool fallback);

template <std::integral T>
std::expected<T, ReadError> integer(const Value* field, std::string_view name) {
  if (field == nullptr)
    return std::unexpected(missing(name));
  return json::as_integer<T>(*field, name);
}
template <std::integral T>
std::expected<std::optional<T>, ReadError> optional_integer(const Value* field,
                                                            std::string_view name) {
  if (absent(field))
    return std::optional<T>{};
  auto n = json::as_integer<T>(*field, name);
  if (!n)
    return std::unexpected(std::move(n.error()));
  return std::optional<T>(*n);
}

// A free-form member kept as it was read (shared, never changed): records stay plain values
// without the whole JSON library in their headers. Empty for absent or null.
using FreeForm = std::shared_ptr<const Value>;

// Any value, with the keys of its objects in byte order; empty for absent or null.
FreeForm free_form(const Value* field);
// The same for a member whose null is a value of its own.
FreeForm free_form_value(const Value& field);

namespace detail {
// The name an enumeration value is spelled with, from either of its two forms.
std::expected<std::string, ReadError> enumeration_name(const Value& value, std::string_view name);
}  // namespace detail

template <named_enum::NamedEnum E>
std::expected<E, ReadError> enumeration(const Value* field, std::string_view name) {
  if (field == nullptr)
    return std::unexpected(missing(name));
  auto spelled = detail::enumeration_name(*field, name);
  if (!spelled)
    return std::unexpected(std::move(spelled.error()));
  if (auto value = named_enum::from_string<E>(*spelled))
    return *value;
  return std::unexpected(ReadError::invalid(std::string(name), "unknown variant"));
}
template <named_enum::NamedEnum E>
std::expected<std::optional<E>, ReadError> optional_enumeration(const Value* field,
                                                                std::string_view name) {
  if (absent(field))
    return std::optional<E>{};
  auto value = enumeration<E>(field, name);
  if (!value)
    return std::unexpected(std::move(value.error()));
  return std::optional<E>(*value);
}

// A nested record read by `read(const Value&)`; a required one may not be null.
template <class Read>
auto record(const Value* field, std::string_view name, Read&& read) -> decltype(read(*field)) {
  if (field == nullptr || field->is_null())
    return std::unexpected(missing(name));
  return read(*field);
}
template <class Read>
auto optional_record(const Value* field, Read&& read)
    -> std::expected<std::optional<typename decltype(read(*field))::value_type>, ReadError> {
  using T = typename decltype(read(*field))::value_type;
  if (absent(field))
    return std::optional<T>{};
  auto r = read(*field);
  if (!r)
    return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// ---- writing ----

Value text_or_null(const std::optional<std::string>& text);
Value value_or_null(const FreeForm& value);
template <named_enum::NamedEnum E>
Value spelling(E value) {
  return Value(std::string(named_enum::to_string(value)));
}
template <named_enum::NamedEnum E>
Value name_or_null(const std::optional<E>& value) {
  return value ? spelling(*value) : Value(nullptr);
}
template <class T>
Value number_or_null(const std::optional<T>& value) {
  return value ? Value(*value) : Value(nullptr);
}

}  // namespace caldermoss::agent_activity::wire
