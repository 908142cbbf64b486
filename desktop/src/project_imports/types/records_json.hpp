#pragma once

// JSON forms of the shared import records. Reading is strict: unknown members, a member given
// twice, a missing required member, null where it is not allowed and an enumeration name outside
// its set all fail the whole record. Reading checks form only; `valid()` checks the rules after.
//
// `JsonRecord<T>` is the customisation point the envelope uses: a record type provides
//   static std::expected<T, json::ReadError> read(const json::Value&, std::string_view path);
//   static void write(const T&, json::Value& out);
// Lists and optional values are provided here for every record that has one.

#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "project_imports/types/safe_error.hpp"
#include "project_imports/types/status_view.hpp"
#include "result/try.hpp"

namespace caldermoss::project_imports::types {

template <class T>
struct JsonRecord;

namespace detail {
bool is_null(const json::Value& v);
void make_null(json::Value& out);
void make_array(json::Value& out);
// Appends a null element to the array `out` and returns it for the caller to fill.
json::Value& append(json::Value& out);
void set_string(json::Value& out, std::string_view text);
json::ReadError null_refused(std::string path);
json::ReadError unknown_name(std::string path);
}  // namespace detail

// A closed enumeration read from its JSON name.
template <named_enum::NamedEnum E>
std::expected<E, json::ReadError> read_enum(const json::Value& v, std::string_view path) {
  CALDERMOSS_TRY(text, json::as_string(v, path));
  auto value = named_enum::from_string<E>(text);
  if (!value)
    return std::unexpected(detail::unknown_name(std::string(path)));
  return *value;
}

// The reading rule of members that may be left out but must not be null: absent gives no value,
// null fails the record, anything else must read as the member's type.
template <class T, class F>
std::expected<std::optional<T>, json::ReadError> optional_nonnull(json::ObjectReader& r,
                                                                  std::string_view name,
                                                                  F&& read_value) {
  if (!r.has(name))
    return std::optional<T>{};
  if (r.is_null(name))
    return std::unexpected(detail::null_refused(r.member_path(name)));
  const json::Value* v = r.optional_value(name);
  std::expected<T, json::ReadError> typed = std::forward<F>(read_value)(*v, r.member_path(name));
  if (!typed)
    return std::unexpected(std::move(typed.error()));
  return std::optional<T>{*std::move(typed)};
}

// The reading rule of members that must be present but may be null: absent fails the record,
// null gives no value, anything else must read as the member's type.
template <class T, class F>
std::expected<std::optional<T>, json::ReadError> required_nullable(json::ObjectReader& r,
                                                                   std::string_view name,
                                                                   F&& read_value) {
  auto v = r.value(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  if (detail::is_null(**v))
    return std::optional<T>{};
  std::expected<T, json::ReadError> typed = std::forward<F>(read_value)(**v, r.member_path(name));
  if (!typed)
    return std::unexpected(std::move(typed.error()));
  return std::optional<T>{*std::move(typed)};
}

#define CALDERMOSS_IMPORT_JSON_RECORD(Type)                                       \
  template <>                                                                     \
  struct JsonRecord<Type> {                                                       \
    static std::expected<Type, json::ReadError> read(const json::Value& v,        \
                                                     std::string_view path = {}); \
    static void write(const Type& record, json::Value& out);                      \
  }

CALDERMOSS_IMPORT_JSON_RECORD(SafeError);
CALDERMOSS_IMPORT_JSON_RECORD(RepairScope);
CALDERMOSS_IMPORT_JSON_RECORD(Capability);
CALDERMOSS_IMPORT_JSON_RECORD(RequestReceipt);
CALDERMOSS_IMPORT_JSON_RECORD(Evidence);
CALDERMOSS_IMPORT_JSON_RECORD(StatusView);

#undef CALDERMOSS_IMPORT_JSON_RECORD

// A JSON array of records; one bad element fails the list.
template <class T>
struct JsonRecord<std::vector<T>> {
  static std::expected<std::vector<T>, json::ReadError> read(const json::Value& v,
                                                             std::string_view path = {}) {
    CALDERMOSS_TRY(array,
                   json::ArrayReader::over(v, json::UnknownMembers::reject, std::string(path)));
    std::vector<T> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      CALDERMOSS_TRY(element, JsonRecord<T>::read(array[i], array.element_path(i)));
      out.push_back(std::move(element));
    }
    return out;
  }
  static void write(const std::vector<T>& records, json::Value& out) {
    detail::make_array(out);
    for (const auto& r : records)
      JsonRecord<T>::write(r, detail::append(out));
  }
};

// A record or null.
template <class T>
struct JsonRecord<std::optional<T>> {
  static std::expected<std::optional<T>, json::ReadError> read(const json::Value& v,
                                                               std::string_view path = {}) {
    if (detail::is_null(v))
      return std::optional<T>{};
    CALDERMOSS_TRY(record, JsonRecord<T>::read(v, path));
    return std::optional<T>{std::move(record)};
  }
  static void write(const std::optional<T>& record, json::Value& out) {
    if (record) {
      JsonRecord<T>::write(*record, out);
    } else {
      detail::make_null(out);
    }
  }
};

// Whole documents, for records read or written on their own.
template <class T>
std::expected<T, json::ReadError> read_json(std::string_view text,
                                            std::size_t max_bytes = json::kDefaultMaxBytes);
template <class T>
std::expected<std::string, json::WriteError> write_json(const T& record);

namespace detail {
using OwnedValue = std::unique_ptr<json::Value, void (*)(json::Value*)>;
std::expected<OwnedValue, json::ReadError> parse_owned(std::string_view text,
                                                       std::size_t max_bytes);
OwnedValue new_value();
}  // namespace detail

template <class T>
std::expected<T, json::ReadError> read_json(std::string_view text, std::size_t max_bytes) {
  CALDERMOSS_TRY(value, detail::parse_owned(text, max_bytes));
  return JsonRecord<T>::read(*value);
}

template <class T>
std::expected<std::string, json::WriteError> write_json(const T& record) {
  detail::OwnedValue value = detail::new_value();
  JsonRecord<T>::write(record, *value);
  return json::write(*value);
}

}  // namespace caldermoss::project_imports::types
