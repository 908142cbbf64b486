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
// absent, written as null), optional (may be left out, null reads as absent, left out when absent)
// and omittable (may be left out, but null is refused). The field of a member that is not required
// is a std::optional of the kind's type.
//
// The object form refuses names the record does not have (unless told to skip them); a repeated
// name never reaches here, the strict parser refuses it. The array form holds the values in
// declaration order: a longer array fails, a shorter one leaves the trailing members absent, so
// it fails when one of them must be present.
//
// Kinds are types with `type`, `read(const Value&)` and `write(const type&, Value&)`: Text, U64,
// Bool, Any, Enum<E> (its name, or a one-member object naming it with null), List<Kind>, Via<X>
// for a record with X::read(value, path) and X::write(record, out), and Of<description>.
//
// Include this from .cpp files only: it brings the whole of nlohmann/json.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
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
#include "named_enum/named_enum.hpp"

namespace caldermoss::json::record {

template <class T>
using Read = std::expected<T, ReadError>;

enum class Presence : std::uint8_t { required, nullable, optional, omittable };

struct Options {
  UnknownMembers unknown = UnknownMembers::reject;
  bool array_form = true;
  // A member of the object form that the caller reads itself (the tag of a tagged record); in
  // the array form it is the first element.
  std::string_view tag = {};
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

template <named_enum::NamedEnum E>
Read<E> read_enum(const Value& value) {
  const auto& names = enum_names(E{});
  auto index = enum_index(value, names);
  if (!index)
    return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// ---- kinds ----

struct Text {
  using type = std::string;
  static Read<std::string> read(const Value& v) { return as_string(v); }
  static void write(const std::string& s, Value& out) { out = s; }
};

struct U64 {
  using type = std::uint64_t;
  static Read<std::uint64_t> read(const Value& v) { return as_u64(v); }
  static void write(std::uint64_t n, Value& out) { out = n; }
};

struct Bool {
  using type = bool;
  static Read<bool> read(const Value& v) { return as_bool(v); }
  static void write(bool b, Value& out) { out = b; }
};

// Any JSON value, null included, kept as it came.
struct Any {
  using type = Value;
  static Read<Value> read(const Value& v) { return v; }
  static void write(const Value& v, Value& out) { out = v; }
};

template <named_enum::NamedEnum E>
struct Enum {
  using type = E;
  static Read<E> read(const Value& v) { return read_enum<E>(v); }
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
  static void write(const type& items, Value& out) {
    out = Value::array();
    for (const auto& item : items)
      Kind::write(item, out.emplace_back());
  }
};

using Texts = List<Text>;

// A record with its own reader and writer (an import record's form, for one).
template <class X>
struct Via {
  using type =
      typename std::invoke_result_t<decltype(&X::read), const Value&, std::string_view>::value_type;
  static Read<type> read(const Value& v) { return X::read(v, {}); }
  static void write(const type& r, Value& out) { X::write(r, out); }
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

template <class R, class... M>
struct Fields {
  using record_type = R;
  static constexpr std::size_t size = sizeof...(M);
  std::tuple<M...> members;
  std::array<std::string_view, sizeof...(M)> names;
};

template <class R, class... Kinds, class... F>
constexpr Fields<R, Member<R, Kinds, F>...> fields(Member<R, Kinds, F>... members) {
  return {std::tuple{members...}, {members.name...}};
}

namespace detail {

ReadError missing(std::string_view name);
ReadError null_refused(std::string_view name);
ReadError unknown(std::string_view name, std::span<const std::string_view> names);

template <class R, class Kind, class F>
Read<void> read_member(const Member<R, Kind, F>& m, const Value* v, R& out) {
  if (v == nullptr) {
    if (m.presence == Presence::required || m.presence == Presence::nullable)
      return std::unexpected(missing(m.name));
    return {};
  }
  if constexpr (std::is_same_v<F, typename Kind::type>) {
    auto value = Kind::read(*v);
    if (!value)
      return std::unexpected(below(std::move(value.error()), {}, m.name));
    out.*m.field = std::move(*value);
  } else {
    if (v->is_null()) {
      if (m.presence == Presence::omittable)
        return std::unexpected(null_refused(m.name));
      return {};
    }
    auto value = Kind::read(*v);
    if (!value)
      return std::unexpected(below(std::move(value.error()), {}, m.name));
    (out.*m.field).emplace(std::move(*value));
  }
  return {};
}

template <class R, class Kind, class F>
void write_member(const Member<R, Kind, F>& m, const R& record, Value& out) {
  const F& field = record.*m.field;
  if constexpr (std::is_same_v<F, typename Kind::type>) {
    Kind::write(field, out[std::string(m.name)]);
  } else if (field) {
    Kind::write(*field, out[std::string(m.name)]);
  } else if (m.presence == Presence::nullable) {
    out[std::string(m.name)] = nullptr;
  }
}

// The value of each member, in declaration order; nullptr where it is absent.
template <std::size_t N>
Read<std::array<const Value*, N>> slots(const Value& v,
                                        const std::array<std::string_view, N>& names,
                                        const Options& options) {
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
        return std::unexpected(unknown(key, names));
      }
    }
    return out;
  }
  if (!options.array_form || !v.is_array())
    return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected an object", {}});
  const std::size_t offset = options.tag.empty() ? 0 : 1;
  const std::size_t count = v.size() < offset ? 0 : v.size() - offset;
  auto form = check_form(v, N + offset);
  if (!form)
    return std::unexpected(std::move(form.error()));
  for (std::size_t i = 0; i < count; ++i)
    out[i] = &v[i + offset];
  return out;
}

}  // namespace detail

template <class R, class... M>
Read<R> read(const Fields<R, M...>& description, const Value& v, const Options& options = {}) {
  auto values = detail::slots(v, description.names, options);
  if (!values)
    return std::unexpected(std::move(values.error()));
  R out{};
  Read<void> status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((status = detail::read_member(std::get<I>(description.members), (*values)[I], out)),
            status.has_value()) &&
           ...);
  }
  (std::index_sequence_for<M...>{});
  if (!status)
    return std::unexpected(std::move(status.error()));
  return out;
}

// Into `out`, which becomes an object; members in declaration order.
template <class R, class... M>
void write(const Fields<R, M...>& description, const R& record, Value& out) {
  out = Value::object();
  std::apply([&](const auto&... member) { (detail::write_member(member, record, out), ...); },
             description.members);
}

template <class R, class... M>
Value write(const Fields<R, M...>& description, const R& record) {
  Value out;
  write(description, record, out);
  return out;
}

// A described record as the kind of a member or of a list.
template <const auto& Description>
struct Of {
  using type = typename std::remove_cvref_t<decltype(Description)>::record_type;
  static Read<type> read(const Value& v) { return record::read(Description, v); }
  static void write(const type& r, Value& out) { record::write(Description, r, out); }
};

}  // namespace caldermoss::json::record
