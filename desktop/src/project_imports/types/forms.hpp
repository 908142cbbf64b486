#pragma once

// What the import records' descriptions share beyond the general kinds. Include it from .cpp
// files only: it brings the whole of nlohmann/json.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/record.hpp"
#include "named_enum/named_enum.hpp"
#include "project_imports/types/records_json.hpp"

namespace caldermoss::project_imports::import_forms {

namespace record = json::record;

// An enumeration given by its name and nothing else: the import records never took the object
// spelling, and their readers name a wrong name as an unaccepted value.
template <named_enum::NamedEnum E>
struct Name {
  using type = E;
  static record::Read<E> read(const json::Value& v) { return types::read_enum<E>(v, {}); }
  static void write(E e, json::Value& out) { out = std::string(named_enum::to_string(e)); }
};

// The import records are objects; only the records that say so also take the array form.
inline constexpr record::Options kObjectOnly{.array_form = false};

// A described record read with the errors placed below `path`.
template <class R, class... M>
record::Read<R> read_at(const record::Fields<R, M...>& description, const json::Value& v,
                        std::string_view path, const record::Options& options = kObjectOnly) {
  auto read = record::read(description, v, options);
  if (!read)
    return std::unexpected(record::below(std::move(read.error()), path, {}));
  return read;
}

// A described record as a member's kind, read from its object form only.
template <const auto& Description>
struct Object {
  using type = typename std::remove_cvref_t<decltype(Description)>::record_type;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    return read_at(Description, v, path);
  }
  static void write(const type& r, json::Value& out) { record::write(Description, r, out); }
};

}  // namespace caldermoss::project_imports::import_forms

// Defines a form declared with CALDERMOSS_IMPORT_FORM from a description, read with `options`
// (the object form only when none are given).
#define CALDERMOSS_IMPORT_FORM_OF(Form, Description, ...)                                         \
  std::expected<Form::type, ::caldermoss::json::ReadError> Form::read(                            \
      const ::caldermoss::json::Value& v, std::string_view path) {                                \
    return ::caldermoss::project_imports::import_forms::read_at(Description, v,                   \
                                                                path __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                               \
  void Form::write(const Form::type& r, ::caldermoss::json::Value& out) {                         \
    ::caldermoss::json::record::write(Description, r, out);                                       \
  }
