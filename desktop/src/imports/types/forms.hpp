#pragma once

// What the import records' descriptions share beyond the general kinds. Include it from .cpp
// files only: it brings the whole of nlohmann/json.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "imports/types/records_json.hpp"
#include "json/record.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::import_forms {

namespace record = json::record;

// The import records never took the object spelling of an enumeration.
template <named_enum::NamedEnum E>
using Name = record::Name<E, "not one of the accepted names">;

// The import records are objects; only the records that say so also take the array form.
inline constexpr record::Options kObjectOnly{.array_form = false};

template <const auto& Description>
using Object = record::Object<Description>;

// The options a form reads with: the object form only unless it names its own.
constexpr record::Options form_options() {
  return kObjectOnly;
}
constexpr record::Options form_options(record::Options options) {
  return options;
}

}  // namespace caldermoss::imports::import_forms

// Defines a form declared with CALDERMOSS_IMPORT_FORM from a description, read with `options`
// (the object form only when none are given).
#define CALDERMOSS_IMPORT_FORM_OF(Form, Description, ...)                                      \
  std::expected<Form::type, ::caldermoss::json::ReadError> Form::read(                         \
      const ::caldermoss::json::Value& v, std::string_view path) {                             \
    return ::caldermoss::json::record::read_at(                                                \
        Description, v, path, ::caldermoss::imports::import_forms::form_options(__VA_ARGS__)); \
  }                                                                                            \
  void Form::write(const Form::type& r, ::caldermoss::json::Value& out) {                      \
    ::caldermoss::json::record::write(Description, r, out);                                    \
  }
