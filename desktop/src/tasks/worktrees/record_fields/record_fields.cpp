/*
 * Turns one JSON value into a table of member pointers and then answers typed questions about it.
 * Fields::of decides once whether the record came as an object or an array and fills one slot per
 * declared name; after that the getters go through find and no longer care which form it was.
 * Required getters share required(), while optional ones test absent() first and then convert. The
 * slots point into the JSON value and the names are a borrowed span, so both must outlive the
 * Fields object. Errors travel back as return values, labelled with the member's path.
 */
#include "tasks/worktrees/record_fields/record_fields.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace caldermoss::task_worktrees::record_fields {
namespace {

json::ReadError wrong_type(std::string path, std::string_view expected) {
  return json::ReadError{json::ReadErrorKind::wrong_type, "expected " + std::string(expected),
                         std::move(path)};
}

}  // namespace

// The returned view points into `value`, at either its string or its member key, so it must be
// used while that JSON is alive. Both "ready" and {"ready": {}} give ready; {"ready": 1} and an
// object with two members fail.
Read<std::string_view> choice_name(const json::Value& value, std::string_view path) {
  if (value.is_string())
    return std::string_view(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    const json::Value& inner = value.begin().value();
    if (inner.is_null() || (inner.is_object() && inner.empty()))
      return std::string_view(value.begin().key());
  }
  return std::unexpected(wrong_type(std::string(path), "a value name"));
}

Read<std::uint64_t> read_count(const json::Value& value, std::string_view path) {
  // Only integers as written: 2.0 and "2" are not counts.
  if (!value.is_number_integer())
    return std::unexpected(wrong_type(std::string(path), "an unsigned integer"));
  // The JSON library counts signed and unsigned integers alike as integers, so -1 passes the test
  // above and is left for as_u64 to judge.
  return json::as_u64(value, path);
}

bool absent(const json::Value* value) {
  return value == nullptr || value->is_null();
}

std::size_t size_of(const json::Value& array) {
  return array.size();
}

// Indexing a const array is unchecked, so `i` must be below size_of(array). The result refers into
// the array and is not a copy.
const json::Value& element(const json::Value& array, std::size_t i) {
  return array[i];
}

json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value nullable(const std::optional<bool>& flag) {
  return flag ? json::Value(*flag) : json::Value(nullptr);
}

// Every slot starts as nullptr, which is the mark for "absent" that find() and the getters rely
// on.
Fields::Fields(std::span<const std::string_view> names, std::string path)
    : names_(names), values_(names.size(), nullptr), path_(std::move(path)) {}

Read<Fields> Fields::of(const json::Value& value, std::span<const std::string_view> names,
                        std::string path, Unknown unknown) {
  Fields fields(names, std::move(path));
  if (value.is_array()) {
    // The array form has no names, so the count must match exactly for position i to mean
    // names[i]. With the names kind and requestId, ["human_input", "r1"] reads as those two
    // members in that order. An optional member with no value has to be sent as null to hold its
    // place, and `unknown` plays no part here.
    if (value.size() != names.size()) {
      return std::unexpected(json::ReadError::invalid(
          fields.path_, "expected " + std::to_string(names.size()) + " values"));
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      fields.values_[i] = &value[i];
    return fields;
  }
  if (!value.is_object())
    return std::unexpected(wrong_type(fields.path_, "an object"));
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto at = std::ranges::find(names, it.key());
    if (at != names.end()) {
      // The position in `names` is also the slot in values_, so the order of members in the object
      // is irrelevant.
      fields.values_[static_cast<std::size_t>(at - names.begin())] = &it.value();
    } else if (unknown == Unknown::refuse) {
      return std::unexpected(json::ReadError{json::ReadErrorKind::unknown_member, "unknown member",
                                             fields.path(it.key())});
    }
  }
  return fields;
}

// A name that was never declared gives nullptr just like a declared member that was not sent. A
// misspelled name in a getter call therefore shows up as a missing member, or silently as none in
// the optional getters.
const json::Value* Fields::find(std::string_view name) const {
  const auto at = std::ranges::find(names_, name);
  return at == names_.end() ? nullptr : values_[static_cast<std::size_t>(at - names_.begin())];
}

// Avoids a leading dot at the top level: "" and "status" give "status", while "worktree" and
// "status" give "worktree.status".
std::string Fields::path(std::string_view name) const {
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

// Missing and null are both refused but with different error kinds, missing_member and wrong_type.
// A returned pointer is never nullptr, which is why callers dereference it without a check.
Read<const json::Value*> Fields::required(std::string_view name) const {
  const json::Value* v = find(name);
  if (v == nullptr) {
    return std::unexpected(
        json::ReadError{json::ReadErrorKind::missing_member, "missing member", path(name)});
  }
  if (v->is_null())
    return std::unexpected(wrong_type(path(name), "a value, not null"));
  return v;
}

Read<const json::Value*> Fields::required_array(std::string_view name) const {
  auto v = required(name);
  // A failure from required() skips this test and is returned unchanged, so a missing list is
  // still reported as missing.
  if (v && !(*v)->is_array())
    return std::unexpected(wrong_type(path(name), "an array"));
  return v;
}

Read<std::string> Fields::text(std::string_view name) const {
  auto v = required(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return json::as_string(**v, path(name));
}

Read<std::optional<std::string>> Fields::optional_text(std::string_view name) const {
  const json::Value* v = find(name);
  if (absent(v))
    return std::optional<std::string>{};
  auto s = json::as_string(*v, path(name));
  if (!s)
    return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Read<bool> Fields::flag(std::string_view name) const {
  auto v = required(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return json::as_bool(**v, path(name));
}

Read<bool> Fields::flag_or(std::string_view name, bool fallback) const {
  // Tests find() and not absent(), so that a null goes on to flag() and fails there instead of
  // quietly becoming the fallback.
  if (find(name) == nullptr)
    return fallback;
  return flag(name);
}

// Keeps three answers apart: missing or null gives an empty optional, false gives an optional
// holding false, and true one holding true.
Read<std::optional<bool>> Fields::optional_flag(std::string_view name) const {
  const json::Value* v = find(name);
  if (absent(v))
    return std::optional<bool>{};
  auto b = json::as_bool(*v, path(name));
  if (!b)
    return std::unexpected(std::move(b.error()));
  return std::optional<bool>(*b);
}

Read<std::uint64_t> Fields::count(std::string_view name) const {
  auto v = required(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return read_count(**v, path(name));
}

Read<std::vector<std::string>> Fields::texts(std::string_view name) const {
  // `at` already includes the index, such as "names[2]", so a bad element is reported by its
  // position.
  return records(name, [](const json::Value& v, const std::string& at) -> Read<std::string> {
    return json::as_string(v, at);
  });
}

}  // namespace caldermoss::task_worktrees::record_fields
