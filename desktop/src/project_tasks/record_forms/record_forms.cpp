/*
 * Holds the non-template helpers behind the enumeration, string list and defaulted member readers.
 * They hand failures back as ReadErrors placed at the member's path, so callers can pass them on
 * unchanged.
 */
#include "project_tasks/record_forms/record_forms.hpp"

#include "json/record.hpp"

namespace caldermoss::project_tasks::record_forms {

namespace {

json::ReadError error(json::ReadErrorKind kind, std::string_view path, std::string message) {
  return json::ReadError{kind, std::move(message), std::string(path)};
}

// Passes a success through untouched and puts a failure below the given path, because enum_index
// is not told where its value sits.
template <class T>
std::expected<T, json::ReadError> at(std::expected<T, json::ReadError> read,
                                     std::string_view path) {
  if (!read)
    return std::unexpected(json::record::below(std::move(read.error()), path, {}));
  return read;
}

}  // namespace

// read_enum casts this index straight to the enumeration, so the order of names has to match the
// enumerator values: index 2 becomes the enumerator with value 2.
std::expected<std::size_t, json::ReadError> detail::variant_index(
    const json::Value& value, std::span<const std::string_view> names, std::string_view path) {
  return at(json::record::enum_index(value, names), path);
}

std::expected<const json::Value*, json::ReadError> defaulted_member(json::ObjectReader& r,
                                                                    std::string_view name) {
  // Three outcomes: nullptr for an absent member, an error for null, and otherwise a pointer to
  // the value. Callers have to test for nullptr before dereferencing.
  const json::Value* v = r.optional_value(name);
  if (v != nullptr && v->is_null()) {
    return std::unexpected(
        error(json::ReadErrorKind::wrong_type, r.member_path(name), "null is not accepted"));
  }
  return v;
}

std::expected<std::vector<std::string>, json::ReadError> read_strings(const json::Value& value,
                                                                      std::string_view path) {
  auto array = json::ArrayReader::over(value, json::UnknownMembers::ignore, std::string(path));
  if (!array)
    return std::unexpected(std::move(array.error()));
  return array->strings();
}

std::expected<std::vector<std::string>, json::ReadError> strings_member(json::ObjectReader& r,
                                                                        std::string_view name) {
  auto v = r.value(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return read_strings(**v, r.member_path(name));
}

}  // namespace caldermoss::project_tasks::record_forms
