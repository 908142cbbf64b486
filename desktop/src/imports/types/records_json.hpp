#pragma once

// JSON forms of the shared import records. Reading is strict: unknown members, a member given
// twice, a missing required member, null where it is not allowed and an enumeration name outside
// its set all fail the whole record. Reading checks form only; `valid()` checks the rules after.
//
// A record's form is a kind named after it (SafeErrorForm for SafeError) with
//   using type = Record;
//   static std::expected<Record, json::ReadError> read(const json::Value&, std::string_view path);
//   static void write(const Record&, json::Value& out);
// so it nests in a description as a member's kind and is what the envelope is told to read.

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imports/types/safe_error.hpp"
#include "imports/types/status_view.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::types {

// A form: its record type and a reader placing errors below a path. The writer is asked for
// only where a record is written; a record only ever received has none.
template <class F>
concept Form = requires(const json::Value& v) {
  typename F::type;
  {
    F::read(v, std::string_view{})
    } -> std::same_as<std::expected<typename F::type, json::ReadError>>;
};

namespace detail {
bool is_null(const json::Value& v);
void make_null(json::Value& out);
void make_array(json::Value& out);
// Appends a null element to the array `out` and returns it for the caller to fill.
json::Value& append(json::Value& out);
void set_string(json::Value& out, std::string_view text);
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

// Declares the form of a record; the module defines read and write.
#define CALDERMOSS_IMPORT_FORM(Name, Type)                                        \
  struct Name {                                                                   \
    using type = Type;                                                            \
    static std::expected<Type, json::ReadError> read(const json::Value& v,        \
                                                     std::string_view path = {}); \
    static void write(const Type& record, json::Value& out);                      \
  }

CALDERMOSS_IMPORT_FORM(SafeErrorForm, SafeError);
CALDERMOSS_IMPORT_FORM(RepairScopeForm, RepairScope);
CALDERMOSS_IMPORT_FORM(CapabilityForm, Capability);
CALDERMOSS_IMPORT_FORM(RequestReceiptForm, RequestReceipt);
CALDERMOSS_IMPORT_FORM(EvidenceForm, Evidence);
CALDERMOSS_IMPORT_FORM(StatusViewForm, StatusView);

// A JSON array of records; one bad element fails the list.
template <Form F>
struct ListForm {
  using type = std::vector<typename F::type>;
  static std::expected<type, json::ReadError> read(const json::Value& v,
                                                   std::string_view path = {}) {
    CALDERMOSS_TRY(array,
                   json::ArrayReader::over(v, json::UnknownMembers::reject, std::string(path)));
    type out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      CALDERMOSS_TRY(element, F::read(array[i], array.element_path(i)));
      out.push_back(std::move(element));
    }
    return out;
  }
  static void write(const type& records, json::Value& out) {
    detail::make_array(out);
    for (const auto& r : records)
      F::write(r, detail::append(out));
  }
};

// A record or null.
template <Form F>
struct NullableForm {
  using type = std::optional<typename F::type>;
  static std::expected<type, json::ReadError> read(const json::Value& v,
                                                   std::string_view path = {}) {
    if (detail::is_null(v))
      return type{};
    CALDERMOSS_TRY(record, F::read(v, path));
    return type{std::move(record)};
  }
  static void write(const type& record, json::Value& out) {
    if (record) {
      F::write(*record, out);
    } else {
      detail::make_null(out);
    }
  }
};

// Whole documents, for records read or written on their own.
template <Form F>
std::expected<typename F::type, json::ReadError> read_json(
    std::string_view text, std::size_t max_bytes = json::kDefaultMaxBytes);
template <Form F>
std::expected<std::string, json::WriteError> write_json(const typename F::type& record);

namespace detail {
using OwnedValue = std::unique_ptr<json::Value, void (*)(json::Value*)>;
std::expected<OwnedValue, json::ReadError> parse_owned(std::string_view text,
                                                       std::size_t max_bytes);
OwnedValue new_value();
}  // namespace detail

template <Form F>
std::expected<typename F::type, json::ReadError> read_json(std::string_view text,
                                                           std::size_t max_bytes) {
  CALDERMOSS_TRY(value, detail::parse_owned(text, max_bytes));
  return F::read(*value);
}

template <Form F>
std::expected<std::string, json::WriteError> write_json(const typename F::type& record) {
  detail::OwnedValue value = detail::new_value();
  F::write(record, *value);
  return json::write(*value);
}

}  // namespace caldermoss::imports::types
