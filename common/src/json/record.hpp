#pragma once

// Records described once, member by member, and read and written from that description.
//
//   struct File { std::string ref; std::optional<std::string> label; std::uint64_t rank = 0; };
//   constexpr auto kFile = record::fields<File>(
//       record::required<record::Text>("fileRef", &File::ref),
//       record::nullable<record::Text>("label", &File::label),
//       record::required<record::U64>("rank", &File::rank));
//   auto file = record::read(kFile, value);      // the object or the array form
//   json::Value out = record::write(kFile, *file);  // members in declaration order
//
// Presence: required (must be present, not null), nullable (must be present, null stands for
// absent, written as null), optional (may be left out, null reads as absent, left out when absent),
// omittable (may be left out, but null is refused), or_null (may be left out, null reads as
// absent, written as null when absent) and absent_or (may be left out; when there, null too is
// the kind's to read, as with Nullable<Kind>). The field of these is a std::optional of the kind's
// type. A defaulted member (may be left out, keeping the field's default, but not be null; always
// written) holds the kind's type, as a required one does; so does a defaulted_or_null one, which
// reads null as left out too, and so does an elided one (the same as defaulted, but left out
// when the field is its type's empty value).
//
// The object form refuses names the record does not have (unless told to skip them); a repeated
// name never reaches here, the strict parser refuses it, except in a text read with
// read_refusing_own_repeats, where only a record's own names may not repeat. The array form holds
// the values in declaration order: a longer array fails, a shorter one leaves the trailing members
// absent, so it fails when one of them must be present.
//
// Kinds are types with `type`, `read(const Value&)` and `write(const type&, Value&)`: Text, U64,
// Int<T>, Path, Number, Bool, Any, Array (any array, kept as it came), Sorted (any value, each
// object's members in byte order), Enum<E> (its name, or a one-member object naming it with null),
// Name<E> or Name<E, "message"> (its name only), Held<Kind> (a value that must be there, held in an
// optional), List<Kind>, Map<Kind> (an object of named values), Via<X> for a record with
// X::read(value, path) and X::write(record, out), Calls<&read, &write> for one read and written by
// functions of its module, Own<T> for a record with T::from_json(value, path) and to_json(), and
// Of<description> (Object<> for its object form only). A kind may also have `read(const Value&,
// std::string_view path)`, used when messages are located (see Options).
//
// A description may carry its own options (`fields<R>(Options{...}, members...)`); a nested Of<>
// reads with those of its own description. A variant of a tagged record is written after its tag
// by write_tagged; read_tag reads the tag that picks it.
//
// Include this from .cpp files only: it brings the whole of nlohmann/json.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "json/words.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::json::record {

template <class T>
using Read = std::expected<T, ReadError>;

enum class Presence : std::uint8_t {
  required,
  nullable,
  optional,
  omittable,
  or_null,
  defaulted,
  absent_or,
  defaulted_or_null,
  elided,
};

struct Options {
  UnknownMembers unknown = UnknownMembers::reject;
  bool array_form = true;
  // A member of the object form that the caller reads itself (the tag of a tagged record); in
  // the array form it is the first element.
  std::string_view tag = {};
  // The array form must hold every member, not fewer.
  bool array_complete = false;
  // Where the record sits in the document ("items[2]"): the start of every error path.
  std::string_view path = {};
  // Messages name the whole path the way the strict reader's getters word them
  // (`"a.b" must be a string`, `member "a.b" is missing`, `unknown member "a.x"`, and without the
  // array form `"a" must be an object`), and an unknown member is reported only once every named
  // one has been read.
  bool located = false;
};

// ---- helpers, also used by readers written by hand ----

// The error's path placed below `prefix`: "a" + "b" is "a.b", "a" + "[2]" is "a[2]".
ReadError below(ReadError error, std::string_view prefix, std::string_view member);
ReadError below_index(ReadError error, std::size_t index);

// The index of an enumeration name given as a string or as a one-member object with null.
Read<std::size_t> enum_index(const Value& value, std::span<const std::string_view> names);
// wrong_type unless an object or an array; invalid_value for an array longer than `count`.
Read<void> check_form(const Value& value, std::size_t count);
// Each object's members in ascending byte order of their names, at every level.
Value sorted(const Value& value);
// "prefix.member", or the member alone at the top.
std::string member_path(std::string_view prefix, std::string_view member);
// The strict reader's words for a value at `path` that is not an object.
ReadError not_an_object(std::string_view path);

template <named_enum::NamedEnum E>
Read<E> read_enum(const Value& value) {
  const auto& names = enum_names(E{});
  auto index = enum_index(value, names);
  if (!index)
    return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// ---- texts in which only the records' own names may not repeat ----

namespace detail {
// One text being read: parsed with a repeated name keeping its last value, and while it lives
// the objects this thread reads as records are noted, so that finish() refuses the text when one
// of them gave one of its own names twice. Inside free values, in members that no record names
// and among the keys of a map, the last of a repeated name counts.
class OwnRepeats {
 public:
  OwnRepeats(std::string_view text, const ReadOptions& options);
  ~OwnRepeats();
  OwnRepeats(const OwnRepeats&) = delete;
  OwnRepeats& operator=(const OwnRepeats&) = delete;

  const std::expected<Value, ReadError>& parsed() const { return value_; }
  // `object` was read as a record with these names (and its tag, when it has one).
  void note(const Value& object, std::span<const std::string_view> names, std::string_view tag);
  std::expected<void, ReadError> finish() const;

 private:
  std::vector<Repeat> repeats_;  // filled while value_ is parsed
  std::expected<Value, ReadError> value_;
  struct Noted {
    const Value* object;
    std::size_t from;  // its names in names_
    std::size_t to;
  };
  std::vector<Noted> records_;
  // The views are copied, so a description need not outlive the reading; its names are literals.
  std::vector<std::string_view> names_;
  OwnRepeats* outer_ = nullptr;
};
}  // namespace detail

// For a reader of records that does not go through read(): `object` is read as a record with
// these names, which may not repeat in it when a text is read with read_refusing_own_repeats.
void note_record(const Value& object, std::span<const std::string_view> names,
                 std::string_view tag = {});

// `text` parsed in the mode of `options` (its size cap, depth and numbers), a repeated name
// keeping its last value, and read whole by `read` (a reader over the parsed value); refused with
// duplicate_member when an object read as a record on the way gave one of its own names twice.
template <class F>
auto read_refusing_own_repeats(std::string_view text, const ReadOptions& options, F&& read)
    -> decltype(read(std::declval<const Value&>())) {
  detail::OwnRepeats reading(text, options);
  if (!reading.parsed())
    return std::unexpected(reading.parsed().error());
  auto record = read(*reading.parsed());
  if (!record)
    return record;
  if (auto refused = reading.finish(); !refused)
    return std::unexpected(std::move(refused.error()));
  return record;
}

// ---- kinds ----

struct Text {
  using type = std::string;
  static Read<std::string> read(const Value& v, std::string_view path = {}) {
    return as_string(v, path);
  }
  static void write(const std::string& s, Value& out) { out = s; }
};

struct U64 {
  using type = std::uint64_t;
  static Read<std::uint64_t> read(const Value& v, std::string_view path = {}) {
    return as_u64(v, path);
  }
  static void write(std::uint64_t n, Value& out) { out = n; }
};

// An integer that must fit T.
template <std::integral T>
struct Int {
  using type = T;
  static Read<T> read(const Value& v, std::string_view path = {}) { return as_integer<T>(v, path); }
  static void write(T n, Value& out) { out = n; }
};

// A file system path given as its text.
struct Path {
  using type = std::filesystem::path;
  static Read<type> read(const Value& v, std::string_view path = {}) {
    auto text = as_string(v, path);
    if (!text)
      return std::unexpected(std::move(text.error()));
    return type(std::move(*text));
  }
  static void write(const type& p, Value& out) { out = p.native(); }
};

// A number; an integer is taken and converted.
struct Number {
  using type = double;
  static Read<double> read(const Value& v, std::string_view path = {}) {
    return as_double(v, path);
  }
  static void write(double d, Value& out) { out = d; }
};

struct Bool {
  using type = bool;
  static Read<bool> read(const Value& v, std::string_view path = {}) { return as_bool(v, path); }
  static void write(bool b, Value& out) { out = b; }
};

// Any JSON value, null included, kept as it came.
struct Any {
  using type = Value;
  static Read<Value> read(const Value& v) { return v; }
  static void write(const Value& v, Value& out) { out = v; }
};

// Any JSON array, kept as it came.
struct Array {
  using type = Value;
  static Read<Value> read(const Value& v) {
    if (!v.is_array())
      return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected an array", {}});
    return v;
  }
  // Located: `"path" must be an array`.
  static Read<Value> read(const Value& v, std::string_view path) {
    auto array = ArrayReader::over(v, UnknownMembers::ignore, std::string(path));
    if (!array)
      return std::unexpected(std::move(array.error()));
    return v;
  }
  static void write(const Value& v, Value& out) { out = v; }
};

// Any JSON value, null included, passed on with each object's members in byte order.
struct Sorted {
  using type = Value;
  static Read<Value> read(const Value& v) { return sorted(v); }
  static void write(const Value& v, Value& out) { out = v; }
};

template <class Kind>
concept Located = requires(const Value& v, std::string_view path) {
  { Kind::read(v, path) } -> std::same_as<Read<typename Kind::type>>;
};

// The kind's value at `path`: its own located reading, or its error placed there.
template <class Kind>
Read<typename Kind::type> read_at(const Value& v, std::string_view path) {
  if constexpr (Located<Kind>) {
    return Kind::read(v, path);
  } else {
    auto value = Kind::read(v);
    if (!value)
      return std::unexpected(below(std::move(value.error()), path, {}));
    return value;
  }
}

// Null, or the kind's value.
template <class Kind>
struct Nullable {
  using type = std::optional<typename Kind::type>;
  static Read<type> read(const Value& v) {
    if (v.is_null())
      return type{};
    auto value = Kind::read(v);
    if (!value)
      return std::unexpected(std::move(value.error()));
    return type(std::move(*value));
  }
  static Read<type> read(const Value& v, std::string_view path) {
    if (v.is_null())
      return type{};
    auto value = read_at<Kind>(v, path);
    if (!value)
      return std::unexpected(std::move(value.error()));
    return type(std::move(*value));
  }
  static void write(const type& value, Value& out) {
    if (value)
      Kind::write(*value, out);
    else
      out = nullptr;
  }
};

// The kind's value held in an optional, for a member that one form of a record must have and
// another lacks: required where it must be there, written as null when absent.
template <class Kind>
struct Held {
  using type = std::optional<typename Kind::type>;
  static Read<type> read(const Value& v, std::string_view path = {}) {
    auto value = read_at<Kind>(v, path);
    if (!value)
      return std::unexpected(std::move(value.error()));
    return type(std::move(*value));
  }
  static void write(const type& value, Value& out) { Nullable<Kind>::write(value, out); }
};

template <named_enum::NamedEnum E>
struct Enum {
  using type = E;
  static Read<E> read(const Value& v) { return read_enum<E>(v); }
  static void write(E e, Value& out) { out = std::string(named_enum::to_string(e)); }
};

// An enumeration given by its name and nothing else (no one-member object); a string that names
// none is an invalid value worded `Message` ("unknown name" unless told).
template <named_enum::NamedEnum E, Words Message = "unknown name">
struct Name {
  using type = E;
  static Read<E> read(const Value& v, std::string_view path = {}) {
    auto text = as_string(v, path);
    if (!text)
      return std::unexpected(std::move(text.error()));
    auto e = named_enum::from_string<E>(*text);
    if (!e)
      return std::unexpected(ReadError::invalid(std::string(path), std::string(Message.view())));
    return *e;
  }
  static void write(E e, Value& out) { out = std::string(named_enum::to_string(e)); }
};

template <class Kind>
struct List {
  using type = std::vector<typename Kind::type>;
  static Read<type> read(const Value& v) {
    if (!v.is_array())
      return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected an array", {}});
    type out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto element = Kind::read(v[i]);
      if (!element)
        return std::unexpected(below_index(std::move(element.error()), i));
      out.push_back(std::move(*element));
    }
    return out;
  }
  // Located: `"path" must be an array`, elements at "path[i]".
  static Read<type> read(const Value& v, std::string_view path) {
    auto array = ArrayReader::over(v, UnknownMembers::ignore, std::string(path));
    if (!array)
      return std::unexpected(std::move(array.error()));
    type out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto element = read_at<Kind>(v[i], array->element_path(i));
      if (!element)
        return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
  static void write(const type& items, Value& out) {
    out = Value::array();
    for (const auto& item : items)
      Kind::write(item, out.emplace_back());
  }
};

using Texts = List<Text>;

// An object whose members all hold the kind's value, kept by name (written in name order).
template <class Kind>
struct Map {
  using type = std::map<std::string, typename Kind::type>;
  static Read<type> read(const Value& v) {
    if (!v.is_object())
      return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected an object", {}});
    type out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto element = Kind::read(it.value());
      if (!element)
        return std::unexpected(below(std::move(element.error()), {}, it.key()));
      out.insert_or_assign(it.key(), std::move(*element));
    }
    return out;
  }
  // Located: `"path" must be an object`, values at "path.name".
  static Read<type> read(const Value& v, std::string_view path) {
    auto object = ObjectReader::over(v, UnknownMembers::ignore, std::string(path));
    if (!object)
      return std::unexpected(std::move(object.error()));
    type out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto element = read_at<Kind>(it.value(), object->member_path(it.key()));
      if (!element)
        return std::unexpected(std::move(element.error()));
      out.insert_or_assign(it.key(), std::move(*element));
    }
    return out;
  }
  static void write(const type& items, Value& out) {
    // The map's names are distinct and in order: appended without a search each.
    out = Value::object();
    reserve_members(out, items.size());
    for (const auto& [name, item] : items)
      Kind::write(item, append_member(out, name, Value()));
  }
};

// A record with its own reader and writer (an import record's form, for one).
template <class X>
struct Via {
  using type =
      typename std::invoke_result_t<decltype(&X::read), const Value&, std::string_view>::value_type;
  static Read<type> read(const Value& v) { return X::read(v, {}); }
  static Read<type> read(const Value& v, std::string_view path) { return X::read(v, path); }
  static void write(const type& r, Value& out) { X::write(r, out); }
};

// A record of another module, read by its `Reader(value, path)` and written by its to_json (found
// next to the record's type, as `to_json(record)` or in nlohmann's `to_json(out, record)`), or by
// `Writer(record, out)` when one is given.
template <auto Reader, auto Writer = nullptr>
struct Calls {
  using type =
      typename std::invoke_result_t<decltype(Reader), const Value&, std::string_view>::value_type;
  static Read<type> read(const Value& v) { return Reader(v, {}); }
  static Read<type> read(const Value& v, std::string_view path) { return Reader(v, path); }
  static void write(const type& r, Value& out) {
    if constexpr (!std::is_null_pointer_v<decltype(Writer)>)
      Writer(r, out);
    else if constexpr (requires { to_json(r); })
      out = to_json(r);
    else
      to_json(out, r);
  }
};

// A record of another module that reads itself (`T::from_json(value, path)`) and writes itself
// (`record.to_json()`), such as a file identity.
template <class T>
struct Own {
  using type = T;
  static Read<T> read(const Value& v) { return T::from_json(v, {}); }
  static Read<T> read(const Value& v, std::string_view path) { return T::from_json(v, path); }
  static void write(const T& r, Value& out) { out = r.to_json(); }
};

// ---- descriptions ----

template <class R, class Kind, class Field>
struct Member {
  std::string_view name;
  Field R::*field;
  Presence presence;
};

template <class Kind, class R, class F>
constexpr Member<R, Kind, F> required(std::string_view name, F R::*field) {
  static_assert(std::is_same_v<F, typename Kind::type>, "a required member holds the kind's type");
  return {name, field, Presence::required};
}
template <class Kind, class R, class F>
constexpr Member<R, Kind, F> defaulted(std::string_view name, F R::*field) {
  static_assert(std::is_same_v<F, typename Kind::type>, "a defaulted member holds the kind's type");
  return {name, field, Presence::defaulted};
}

template <class Kind, class R, class F>
constexpr Member<R, Kind, F> defaulted_or_null(std::string_view name, F R::*field) {
  static_assert(std::is_same_v<F, typename Kind::type>, "a defaulted member holds the kind's type");
  return {name, field, Presence::defaulted_or_null};
}

namespace detail {
template <class F>
inline constexpr bool has_empty_value = std::is_arithmetic_v<F> || std::is_same_v<F, std::string>;
}  // namespace detail

// May be left out, keeping the field's default, but not be null; written only when the field is
// not its type's empty value (false, 0, ""): a flag that most records leave unset.
template <class Kind, class R, class F>
constexpr Member<R, Kind, F> elided(std::string_view name, F R::*field) {
  static_assert(std::is_same_v<F, typename Kind::type>, "an elided member holds the kind's type");
  static_assert(detail::has_empty_value<F>, "an elided member is a number, a flag or a text");
  return {name, field, Presence::elided};
}

namespace detail {
template <class Kind, class R, class F>
constexpr Member<R, Kind, F> maybe(std::string_view name, F R::*field, Presence presence) {
  static_assert(std::is_same_v<F, std::optional<typename Kind::type>>,
                "a member that may be absent holds an optional of the kind's type");
  return {name, field, presence};
}
}  // namespace detail

template <class Kind, class R, class F>
constexpr Member<R, Kind, F> nullable(std::string_view name, F R::*field) {
  return detail::maybe<Kind>(name, field, Presence::nullable);
}
template <class Kind, class R, class F>
constexpr Member<R, Kind, F> optional(std::string_view name, F R::*field) {
  return detail::maybe<Kind>(name, field, Presence::optional);
}
template <class Kind, class R, class F>
constexpr Member<R, Kind, F> omittable(std::string_view name, F R::*field) {
  return detail::maybe<Kind>(name, field, Presence::omittable);
}
template <class Kind, class R, class F>
constexpr Member<R, Kind, F> or_null(std::string_view name, F R::*field) {
  return detail::maybe<Kind>(name, field, Presence::or_null);
}
// Its field holds the kind's type (left as it is when the member is absent) or an optional of it.
template <class Kind, class R, class F>
constexpr Member<R, Kind, F> absent_or(std::string_view name, F R::*field) {
  if constexpr (std::is_same_v<F, typename Kind::type>)
    return {name, field, Presence::absent_or};
  else
    return detail::maybe<Kind>(name, field, Presence::absent_or);
}

template <class R, class... M>
struct Fields {
  using record_type = R;
  static constexpr std::size_t size = sizeof...(M);
  std::tuple<M...> members;
  std::array<std::string_view, sizeof...(M)> names;
  Options options;
};

template <class R, class... Kinds, class... F>
constexpr Fields<R, Member<R, Kinds, F>...> fields(Member<R, Kinds, F>... members) {
  return {std::tuple{members...}, {members.name...}, Options{}};
}
template <class R, class... Kinds, class... F>
constexpr Fields<R, Member<R, Kinds, F>...> fields(Options options,
                                                   Member<R, Kinds, F>... members) {
  return {std::tuple{members...}, {members.name...}, options};
}

// The members of a base record's description, then those of `D` itself, with the base's options.
template <class D, class B, class... BKinds, class... BF, class... Kinds, class... F>
constexpr auto extend(const Fields<B, Member<B, BKinds, BF>...>& base,
                      Member<D, Kinds, F>... members) {
  static_assert(std::is_base_of_v<B, D>, "a record extends its base");
  return std::apply(
      [&](const auto&... inherited) {
        return fields<D>(
            base.options,
            Member<D, BKinds, BF>{inherited.name, inherited.field, inherited.presence}...,
            members...);
      },
      base.members);
}

namespace detail {

ReadError missing(std::string_view name, const Options& options);
ReadError null_refused(std::string_view name, const Options& options);
ReadError unknown(std::string_view name, std::span<const std::string_view> names);
// The strict reader's words for a value that is no object, where only the object form is taken.
ReadError located_not_object(const Options& options);
// The strict reader's own words for the first member of `object` that `names` lacks.
ReadError located_unknown(const Value& object, std::span<const std::string_view> names,
                          const Options& options);

// The member's value; in the located wording its error carries the whole path, otherwise the
// path below the record.
template <class Kind>
Read<typename Kind::type> read_value(const Value& v, std::string_view name,
                                     const Options& options) {
  if (options.located)
    return read_at<Kind>(v, member_path(options.path, name));
  auto value = Kind::read(v);
  if (!value)
    return std::unexpected(below(std::move(value.error()), {}, name));
  return value;
}

template <class R, class Kind, class F>
Read<void> read_member(const Member<R, Kind, F>& m, const Value* v, R& out,
                       const Options& options) {
  if (v == nullptr) {
    if (m.presence == Presence::required || m.presence == Presence::nullable)
      return std::unexpected(missing(m.name, options));
    return {};
  }
  if (v->is_null() && (m.presence == Presence::omittable || m.presence == Presence::defaulted ||
                       m.presence == Presence::elided))
    return std::unexpected(null_refused(m.name, options));
  if constexpr (std::is_same_v<F, typename Kind::type>) {
    if (v->is_null() && m.presence == Presence::defaulted_or_null)
      return {};
    auto value = read_value<Kind>(*v, m.name, options);
    if (!value)
      return std::unexpected(std::move(value.error()));
    out.*m.field = std::move(*value);
  } else {
    if (v->is_null() && m.presence != Presence::absent_or)
      return {};
    auto value = read_value<Kind>(*v, m.name, options);
    if (!value)
      return std::unexpected(std::move(value.error()));
    (out.*m.field).emplace(std::move(*value));
  }
  return {};
}

template <class R, class Kind, class F>
void write_member(const Member<R, Kind, F>& m, const R& record, Value& out) {
  const F& field = record.*m.field;
  if constexpr (std::is_same_v<F, typename Kind::type>) {
    if constexpr (detail::has_empty_value<F>) {
      if (m.presence == Presence::elided && field == F{})
        return;
    }
    Kind::write(field, out[std::string(m.name)]);
  } else if (field) {
    Kind::write(*field, out[std::string(m.name)]);
  } else if (m.presence == Presence::nullable || m.presence == Presence::or_null) {
    out[std::string(m.name)] = nullptr;
  }
}

Read<void> check_complete(const Value& v, std::size_t count);

// The value of each member, in declaration order; nullptr where it is absent. `stray` is set to
// the first member the record does not name when the located wording reports it later.
template <std::size_t N>
Read<std::array<const Value*, N>> slots(const Value& v,
                                        const std::array<std::string_view, N>& names,
                                        const Options& options, bool& stray) {
  std::array<const Value*, N> out{};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (!options.tag.empty() && key == options.tag)
        continue;
      std::size_t i = 0;
      while (i < N && names[i] != key)
        ++i;
      if (i < N) {
        out[i] = &it.value();
      } else if (options.unknown == UnknownMembers::reject) {
        if (!options.located)
          return std::unexpected(unknown(key, names));
        stray = true;
      }
    }
    return out;
  }
  if (!options.array_form || !v.is_array())
    return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected an object", {}});
  const std::size_t offset = options.tag.empty() ? 0 : 1;
  const std::size_t count = v.size() < offset ? 0 : v.size() - offset;
  if (options.array_complete) {
    if (auto complete = check_complete(v, N + offset); !complete)
      return std::unexpected(std::move(complete.error()));
  }
  auto form = check_form(v, N + offset);
  if (!form)
    return std::unexpected(std::move(form.error()));
  for (std::size_t i = 0; i < count; ++i)
    out[i] = &v[i + offset];
  return out;
}

}  // namespace detail

template <class R, class... M>
Read<R> read(const Fields<R, M...>& description, const Value& v, const Options& options) {
  if (options.located && !options.array_form && !v.is_object())
    return std::unexpected(detail::located_not_object(options));
  bool stray = false;
  auto values = detail::slots(v, description.names, options, stray);
  if (!values)
    return std::unexpected(below(std::move(values.error()), options.path, {}));
  if (v.is_object())
    note_record(v, description.names, options.tag);
  R out{};
  Read<void> status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((status =
                 detail::read_member(std::get<I>(description.members), (*values)[I], out, options)),
            status.has_value()) &&
           ...);
  }
  (std::index_sequence_for<M...>{});
  if (!status) {
    if (options.located)
      return std::unexpected(std::move(status.error()));
    return std::unexpected(below(std::move(status.error()), options.path, {}));
  }
  if (stray)
    return std::unexpected(detail::located_unknown(v, description.names, options));
  return out;
}

// With the description's own options.
template <class R, class... M>
Read<R> read(const Fields<R, M...>& description, const Value& v) {
  return read(description, v, description.options);
}

// Parsed from `text` in the reader's mode `parsing` (its size cap, depth and numbers), then read.
template <class R, class... M>
Read<R> read_text(const Fields<R, M...>& description, std::string_view text,
                  const ReadOptions& parsing = {}) {
  auto value = parse(text, parsing);
  if (!value)
    return std::unexpected(std::move(value.error()));
  return read(description, *value);
}

// Where the record sits at `path` ("items[2]"), with `options` or the description's own.
template <class R, class... M>
Read<R> read_at(const Fields<R, M...>& description, const Value& v, std::string_view path,
                Options options) {
  options.path = path;
  return read(description, v, options);
}
template <class R, class... M>
Read<R> read_at(const Fields<R, M...>& description, const Value& v, std::string_view path) {
  return read_at(description, v, path, description.options);
}

// Into `out`, which becomes an object; members in declaration order.
template <class R, class... M>
void write(const Fields<R, M...>& description, const R& record, Value& out) {
  out = Value::object();
  // Room for every member from the start: an object that grows copies the members it holds
  // (their names are const, so they cannot move) and frees the old ones unwiped.
  reserve_members(out, sizeof...(M));
  std::apply([&](const auto&... member) { (detail::write_member(member, record, out), ...); },
             description.members);
}

// Appended to the members `out` already has (an object), in declaration order: for a record whose
// members stand beside another's, or after a tag.
template <class R, class... M>
void append(const Fields<R, M...>& description, const R& record, Value& out) {
  if (out.is_object())
    reserve_members(out, out.size() + sizeof...(M));
  std::apply([&](const auto&... member) { (detail::write_member(member, record, out), ...); },
             description.members);
}

template <class R, class... M>
Value write(const Fields<R, M...>& description, const R& record) {
  Value out;
  write(description, record, out);
  return out;
}

// The tag member (`options.tag`) of a tagged record, read as `Kind` and worded by `options`, so
// that the caller can pick the variant's description; members other than the tag are not looked
// at.
template <class Kind = Text>
Read<typename Kind::type> read_tag(const Value& v, const Options& options) {
  if (!v.is_object()) {
    if (options.located)
      return std::unexpected(not_an_object(options.path));
    return std::unexpected(
        below(ReadError{ReadErrorKind::wrong_type, "expected an object", {}}, options.path, {}));
  }
  const auto it = v.find(std::string(options.tag));
  if (it == v.end())
    return std::unexpected(detail::missing(options.tag, options));
  auto tag = detail::read_value<Kind>(*it, options.tag, options);
  if (!tag && !options.located)
    return std::unexpected(below(std::move(tag.error()), options.path, {}));
  return tag;
}

// One variant of a tagged record: the description's tag member naming the variant first, then
// the variant's own members in declaration order.
template <class R, class... M>
void write_tagged(const Fields<R, M...>& description, std::string_view variant, const R& record,
                  Value& out) {
  out = Value::object();
  reserve_members(out, 1 + sizeof...(M));
  out[std::string(description.options.tag)] = std::string(variant);
  std::apply([&](const auto&... member) { (detail::write_member(member, record, out), ...); },
             description.members);
}

template <class R, class... M>
Value write_tagged(const Fields<R, M...>& description, std::string_view variant, const R& record) {
  Value out;
  write_tagged(description, variant, record, out);
  return out;
}

// The member `name` of the object at `path`, read as a Kind (a text by default) with the strict
// reader's wording, other members left alone: the tag that picks a tagged record's variant, read
// before the variant's own description.
template <class Kind = Text>
Read<typename Kind::type> read_tag(const Value& v, std::string_view name,
                                   std::string_view path = {}) {
  return read_tag<Kind>(v,
                        Options{.array_form = false, .tag = name, .path = path, .located = true});
}

// A variant's members written after the tag member naming it.
inline Value tagged(std::string_view tag, std::string_view variant, Value members) {
  Value out = Value::object();
  out[std::string(tag)] = std::string(variant);
  for (auto& [name, member] : members.items())
    out[name] = std::move(member);
  return out;
}

// A described record as the kind of a member or of a list.
template <const auto& Description>
struct Of {
  using type = typename std::remove_cvref_t<decltype(Description)>::record_type;
  static Read<type> read(const Value& v) { return record::read(Description, v); }
  static Read<type> read(const Value& v, std::string_view path) {
    Options options = Description.options;
    options.path = path;
    return record::read(Description, v, options);
  }
  static void write(const type& r, Value& out) { record::write(Description, r, out); }
};

// As Of, taking the object form only.
template <const auto& Description>
struct Object {
  using type = typename std::remove_cvref_t<decltype(Description)>::record_type;
  static Read<type> read(const Value& v, std::string_view path = {}) {
    Options options = Description.options;
    options.array_form = false;
    return read_at(Description, v, path, options);
  }
  static void write(const type& r, Value& out) { record::write(Description, r, out); }
};

// The list written as an array of the kind's values.
template <class Kind>
Value write_list(const typename List<Kind>::type& items) {
  Value out;
  List<Kind>::write(items, out);
  return out;
}

}  // namespace caldermoss::json::record
