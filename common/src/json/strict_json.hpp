#pragma once

// The one strict JSON reader and the writers for every record the application reads or writes.
//
// Reading a record:
//
//   auto record = json::read_record<Status>(text, {.max_bytes = 64 * 1024},
//       [](json::ObjectReader& r) -> std::expected<Status, json::ReadError> {
//         auto id = r.string("id");
//         if (!id) return std::unexpected(id.error());
//         auto count = r.optional_u64("count");
//         if (!count) return std::unexpected(count.error());
//         return Status{*id, count->value_or(0)};
//       });
//
// read_record parses, hands the object to the callback and then runs finish(), which rejects
// members the callback did not take (in UnknownMembers::reject mode). Values keep their member
// order (nlohmann::ordered_json), non-negative integers are unsigned, negative ones signed, and
// only numbers with a fraction or exponent are floats (and integers past 64 bits, where the
// reader asks for that).
//
// Error messages never quote the input: it may hold secrets. They name members and byte offsets.
// What the reader builds while it reads is zeroed when it is given up, also when the read fails.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace caldermoss::json {

using Value = nlohmann::ordered_json;

// Stable: callers switch on it and tests compare it.
enum class ReadErrorKind {
  syntax,             // not JSON at all, or truncated
  trailing,           // something other than whitespace after the value
  too_large,          // input longer than the reader's byte cap
  too_deep,           // arrays/objects nested deeper than the reader's depth limit
  invalid_utf8,       // a string or member name that is not well-formed UTF-8
  duplicate_member,   // a member given twice in DuplicateMembers::reject mode
  unknown_member,     // a member no one took, in UnknownMembers::reject mode
  missing_member,     // a required member is absent
  wrong_type,         // a value of another JSON type than asked for
  float_not_allowed,  // a float where the reader or the getter wants integers
  out_of_range,       // an integer outside 64 bits or the asked type, a non-finite float
  invalid_value,      // a value of the right type that the record does not accept
};

// "syntax", "trailing", ... (the enumerator's name).
std::string_view to_string(ReadErrorKind kind);

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::syntax;
  // Short English text; never contains input text other than member names.
  std::string message;
  // Where the fault is: "" for the whole document, "items[2].name" for a member.
  std::string path;

  // For record validation after reading: a value of the right type that is not acceptable.
  static ReadError invalid(std::string path, std::string message);
};

enum class UnknownMembers { reject, ignore };
enum class DuplicateMembers { reject, last_wins };
enum class Numbers { any, integers_only };
// An integer beyond the 64-bit range: refused as out of range, or kept as the nearest double for
// formats that read every number that does not fit as a 64-bit float.
enum class WideIntegers { refuse, as_float };

inline constexpr std::size_t kDefaultMaxBytes = 2u * 1024u * 1024u;
inline constexpr std::size_t kDefaultMaxDepth = 64;

// Each reader states its mode. Defaults are the strict ones.
struct ReadOptions {
  std::size_t max_bytes = kDefaultMaxBytes;  // longer input fails with too_large before parsing
  std::size_t max_depth = kDefaultMaxDepth;  // `[]` is depth 1; a bare scalar depth 0
  UnknownMembers unknown_members = UnknownMembers::reject;  // applies in ObjectReader::finish
  DuplicateMembers duplicate_members = DuplicateMembers::reject;
  Numbers numbers = Numbers::any;  // integers_only refuses every float in the document
  WideIntegers wide_integers = WideIntegers::refuse;  // as_float needs Numbers::any
};

// Parses exactly one JSON value. Leading and trailing JSON whitespace (space, tab, LF, CR) is
// allowed; nothing else is: no byte-order mark, no comments, no second value.
std::expected<Value, ReadError> parse(std::string_view text, const ReadOptions& options = {});

// Where a member name was given again: the positions leading from the root to the object that
// repeated it (a member by its place in its object, an element by its index).
using Position = std::vector<std::size_t>;
// As parse, a repeated name keeping its last value whatever `options` says, with the place of
// each repeat appended to `repeats` in the order met: for formats that allow repeats only in some
// of their parts.
std::expected<Value, ReadError> parse_noting_repeats(std::string_view text,
                                                     const ReadOptions& options,
                                                     std::vector<Position>& repeats);
// A name given again, with the object that gave it.
struct Repeat {
  Position object;
  std::string name;
};
std::expected<Value, ReadError> parse_noting_repeats(std::string_view text,
                                                     const ReadOptions& options,
                                                     std::vector<Repeat>& repeats);
// For records that carry free-form values: the first of `repeats` (noted while `root` was
// parsed) for which `refused(object, name)` holds fails with duplicate_member, as the strict
// reader would have; every other repeat keeps its last value.
std::expected<void, ReadError> refuse_repeats(
    const Value& root, const std::vector<Repeat>& repeats,
    const std::function<bool(const Value& object, std::string_view name)>& refused);
// The values met on the way from `root` to `position`, `root` first and the value at `position`
// last; shorter when the way leaves the document.
std::vector<const Value*> values_along(const Value& root, const Position& position);

// Typed views of single values. `path` names the value in error messages.
std::expected<std::string, ReadError> as_string(const Value& v, std::string_view path = {});
std::expected<bool, ReadError> as_bool(const Value& v, std::string_view path = {});
// Refuses negative integers, "-0" among them.
std::expected<std::uint64_t, ReadError> as_u64(const Value& v, std::string_view path = {});
std::expected<std::int64_t, ReadError> as_i64(const Value& v, std::string_view path = {});
// Integers are accepted too and converted.
std::expected<double, ReadError> as_double(const Value& v, std::string_view path = {});

// An integer that must fit T (uint16_t for a port, int32_t, ...).
template <std::integral T>
requires(!std::same_as<T, bool>) std::expected<T, ReadError> as_integer(const Value& v,
                                                                        std::string_view path = {});

class ArrayReader;

// Hands out the members of one object. Each getter marks its member as taken; finish() then fails
// with unknown_member on the first member nobody took, unless unknown members are ignored.
//
// Required getters fail with missing_member when the member is absent. optional_* getters give
// std::nullopt when the member is absent or null. The reader refers to the value: keep the value
// alive while the reader is used.
class ObjectReader {
 public:
  // wrong_type when `value` is not an object.
  static std::expected<ObjectReader, ReadError> over(
      const Value& value, UnknownMembers unknown = UnknownMembers::reject, std::string path = {});
  static std::expected<ObjectReader, ReadError> over(const Value& value, const ReadOptions& options,
                                                     std::string path = {}) {
    return over(value, options.unknown_members, std::move(path));
  }

  bool has(std::string_view name) const;      // present (even if null); does not take it
  bool is_null(std::string_view name) const;  // present and null; does not take it

  std::expected<std::string, ReadError> string(std::string_view name);
  std::expected<bool, ReadError> boolean(std::string_view name);
  std::expected<std::uint64_t, ReadError> u64(std::string_view name);
  std::expected<std::int64_t, ReadError> i64(std::string_view name);
  std::expected<double, ReadError> number(std::string_view name);
  template <std::integral T>
  requires(!std::same_as<T, bool>) std::expected<T, ReadError> integer(std::string_view name);
  // A nested object, read with the same unknown-member mode. Call finish() on it too.
  std::expected<ObjectReader, ReadError> object(std::string_view name);
  std::expected<ArrayReader, ReadError> array(std::string_view name);
  // The raw value of any type, null included. The pointer refers into the read value.
  std::expected<const Value*, ReadError> value(std::string_view name);

  std::expected<std::optional<std::string>, ReadError> optional_string(std::string_view name);
  std::expected<std::optional<bool>, ReadError> optional_boolean(std::string_view name);
  std::expected<std::optional<std::uint64_t>, ReadError> optional_u64(std::string_view name);
  std::expected<std::optional<std::int64_t>, ReadError> optional_i64(std::string_view name);
  std::expected<std::optional<double>, ReadError> optional_number(std::string_view name);
  template <std::integral T>
  requires(!std::same_as<T, bool>) std::expected<std::optional<T>, ReadError> optional_integer(
      std::string_view name);
  std::expected<std::optional<ObjectReader>, ReadError> optional_object(std::string_view name);
  std::expected<std::optional<ArrayReader>, ReadError> optional_array(std::string_view name);
  // nullptr when absent; a pointer to the null value when present and null.
  const Value* optional_value(std::string_view name);

  // Fails on the first member not taken when unknown members are rejected.
  std::expected<void, ReadError> finish() const;

  // "parent.name" for a member of this object.
  std::string member_path(std::string_view name) const;
  const std::string& path() const { return path_; }
  UnknownMembers unknown_members() const { return unknown_; }
  const Value& raw() const { return *object_; }

 private:
  ObjectReader(const Value& object, UnknownMembers unknown, std::string path);
  // Marks and returns the member, or nullptr when absent.
  const Value* take(std::string_view name);
  std::expected<const Value*, ReadError> require(std::string_view name);

  const Value* object_;
  UnknownMembers unknown_;
  std::string path_;
  std::vector<bool> taken_;
};

// The elements of one array, with typed element getters that name "path[i]" in errors.
class ArrayReader {
 public:
  static std::expected<ArrayReader, ReadError> over(const Value& value,
                                                    UnknownMembers unknown = UnknownMembers::reject,
                                                    std::string path = {});

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const Value& operator[](std::size_t i) const;  // i < size()
  std::string element_path(std::size_t i) const;

  std::expected<std::string, ReadError> string(std::size_t i) const;
  std::expected<std::uint64_t, ReadError> u64(std::size_t i) const;
  std::expected<std::int64_t, ReadError> i64(std::size_t i) const;
  std::expected<ObjectReader, ReadError> object(std::size_t i) const;

  // Every element as a string (or fails on the first that is not one).
  std::expected<std::vector<std::string>, ReadError> strings() const;

  const std::string& path() const { return path_; }

 private:
  ArrayReader(const Value& array, UnknownMembers unknown, std::string path);
  const Value* array_;
  UnknownMembers unknown_;
  std::string path_;
};

namespace detail {
std::expected<void, ReadError> read_object(
    std::string_view text, const ReadOptions& options,
    const std::function<std::expected<void, ReadError>(ObjectReader&)>& read);
}

// Parses `text`, reads the top-level object with `read` and checks for unknown members.
template <class T, class F>
std::expected<T, ReadError> read_record(std::string_view text, const ReadOptions& options,
                                        F&& read) {
  std::optional<std::expected<T, ReadError>> result;
  auto status =
      detail::read_object(text, options, [&](ObjectReader& r) -> std::expected<void, ReadError> {
        result.emplace(std::forward<F>(read)(r));
        if (!*result)
          return std::unexpected(result->error());
        return {};
      });
  if (!status)
    return std::unexpected(std::move(status.error()));
  return std::move(*result);
}

// ---- building objects ----

// For an object built from members whose names are known to differ (a map's keys, another
// object's members): assigning by name searches every member already there, so filling a large
// object that way is quadratic. Reserve room first when the count is known: growing moves each
// member by copying it, since its name is const.
void reserve_members(Value& object, std::size_t count);
// Appends the member without looking for its name in `object` (an object), which must not hold
// it yet. The appended value is returned.
Value& append_member(Value& object, std::string name, Value value);

// ---- writing ----

struct WriteError {
  std::string message;  // names the path of the offending value, never its content
};

// Compact output in member order. Fails on strings that are not UTF-8 and on NaN or infinity
// (nlohmann would throw on the first and quietly write null for the second).
std::expected<std::string, WriteError> write(const Value& value);
// Indented by `indent` spaces, member order kept, same checks.
std::expected<std::string, WriteError> write_pretty(const Value& value, int indent = 2);
// For formats that sign or hash JSON: members sorted by the bytes of their names at every level,
// no whitespace, numbers and string escapes as write() produces them.
std::expected<std::string, WriteError> write_canonical(const Value& value);

// ---- template definitions ----

namespace detail {
ReadError integer_out_of_range(std::string_view path);
}

template <std::integral T>
requires(!std::same_as<T, bool>) std::expected<T, ReadError> as_integer(const Value& v,
                                                                        std::string_view path) {
  if constexpr (std::is_unsigned_v<T>) {
    auto n = as_u64(v, path);
    if (!n)
      return std::unexpected(std::move(n.error()));
    if (*n > std::numeric_limits<T>::max())
      return std::unexpected(detail::integer_out_of_range(path));
    return static_cast<T>(*n);
  } else {
    auto n = as_i64(v, path);
    if (!n)
      return std::unexpected(std::move(n.error()));
    if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return std::unexpected(detail::integer_out_of_range(path));
    }
    return static_cast<T>(*n);
  }
}

template <std::integral T>
requires(!std::same_as<T, bool>) std::expected<T, ReadError> ObjectReader::integer(
    std::string_view name) {
  auto v = require(name);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return as_integer<T>(**v, member_path(name));
}

template <std::integral T>
requires(!std::same_as<T, bool>)
    std::expected<std::optional<T>, ReadError> ObjectReader::optional_integer(
        std::string_view name) {
  const Value* v = optional_value(name);
  if (v == nullptr || is_null(name))
    return std::optional<T>{};
  auto n = as_integer<T>(*v, member_path(name));
  if (!n)
    return std::unexpected(std::move(n.error()));
  return std::optional<T>{*n};
}

}  // namespace caldermoss::json
