/*
 * Turns parsed JSON values into records' inputs and words the errors, as the non-template half of
 * the record templates. Errors start with a path relative to the value at hand, and each caller on
 * the way out puts its own member name or index in front. In the located wording the whole path is
 * built at once instead. A text that may repeat names outside its records registers itself in a
 * thread-local pointer while it is read; each record read on that thread is noted there, and the
 * repeats are judged once reading has succeeded.
 */
#include "json/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace caldermoss::json::record {
namespace {

// The text being read on this thread with only the records' own names refusing a repeat, if any:
// the readers of records only see values.
thread_local detail::OwnRepeats* t_reading = nullptr;

ReadError error(ReadErrorKind kind, std::string message) {
  return ReadError{kind, std::move(message), {}};
}

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Read<std::size_t> index_of(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name)
      return i;
  }
  return std::unexpected(error(ReadErrorKind::invalid_value,
                               "unknown variant, expected one of " + expected_names(names)));
}

}  // namespace

// The parse fills `repeats_` while `value_` is being initialised, which works only because
// `repeats_` is declared, and so constructed, first.
detail::OwnRepeats::OwnRepeats(std::string_view text, const ReadOptions& options)
    : value_(parse_noting_repeats(text, options, repeats_)) {
  // Without a repeat there is nothing to note.
  if (value_ && !repeats_.empty())
    outer_ = std::exchange(t_reading, this);
}

// Readings may nest on one thread, so the enclosing one is put back. A reading that never
// registered finds another pointer here, or null, and leaves it alone.
detail::OwnRepeats::~OwnRepeats() {
  if (t_reading == this)
    t_reading = outer_;
}

// Names of all records share one vector, and each record keeps indexes because growth would
// invalidate pointers into it. A first record with two names and a tag gets the range 0 to 3, and
// the next one starts at 3.
void detail::OwnRepeats::note(const Value& object, std::span<const std::string_view> names,
                              std::string_view tag) {
  const std::size_t from = names_.size();
  names_.insert(names_.end(), names.begin(), names.end());
  if (!tag.empty())
    names_.push_back(tag);
  records_.push_back(Noted{&object, from, names_.size()});
}

// Succeeds on a failed parse too, so the caller has to look at `parsed()` first. Objects are
// matched by address, which holds because `value_` stays unchanged after the parse.
std::expected<void, ReadError> detail::OwnRepeats::finish() const {
  if (!value_ || repeats_.empty())
    return {};
  // Looked up by object, not searched in full for each repeat: a long text may note many.
  auto noted = records_;
  std::ranges::sort(noted, std::less<>{}, &Noted::object);
  return refuse_repeats(*value_, repeats_, [&](const Value& object, std::string_view name) {
    const auto same = std::ranges::equal_range(noted, &object, std::less<>{}, &Noted::object);
    // One object can be noted several times, when it is read through more than one description; a
    // repeat is refused if any of them names it.
    return std::ranges::any_of(same, [&](const Noted& record) {
      const auto begin = names_.begin() + static_cast<std::ptrdiff_t>(record.from);
      const auto end = names_.begin() + static_cast<std::ptrdiff_t>(record.to);
      return std::find(begin, end, name) != end;
    });
  });
}

void note_record(const Value& object, std::span<const std::string_view> names,
                 std::string_view tag) {
  if (t_reading != nullptr)
    t_reading->note(object, names, tag);
}

// With prefix "items[2]", member "name" and an error at "[0].x" the result is
// "items[2].name[0].x": an index attaches without a dot. Empty parts add nothing.
ReadError below(ReadError error, std::string_view prefix, std::string_view member) {
  std::string path(prefix);
  if (!member.empty()) {
    if (!path.empty())
      path += '.';
    path += member;
  }
  if (!error.path.empty()) {
    if (!path.empty() && error.path.front() != '[')
      path += '.';
    path += error.path;
  }
  error.path = std::move(path);
  return error;
}

// For index 2, an empty path becomes "[2]", "b" becomes "[2].b" and "[0]" becomes "[2][0]".
ReadError below_index(ReadError error, std::size_t index) {
  error.path = fmt::format("[{}]{}{}", index,
                           error.path.empty() || error.path.front() == '[' ? "" : ".", error.path);
  return error;
}

// `read_enum` casts the returned index straight to the enumeration, so `names` must be in the
// order of its values, counted from 0.
Read<std::size_t> enum_index(const Value& value, std::span<const std::string_view> names) {
  if (value.is_string())
    return index_of(value.get_ref<const std::string&>(), names);
  if (value.is_object()) {
    if (value.size() != 1)
      return std::unexpected(
          error(ReadErrorKind::invalid_value, "expected an object with exactly one variant"));
    auto it = value.begin();
    if (!it.value().is_null())
      return std::unexpected(error(ReadErrorKind::wrong_type, "a variant carries no value"));
    return index_of(it.key(), names);
  }
  return std::unexpected(
      error(ReadErrorKind::wrong_type, "expected one of " + expected_names(names)));
}

// A shorter array passes, since the missing trailing members are judged later by their presence.
// `count` includes the tag's element when there is one.
Read<void> check_form(const Value& value, std::size_t count) {
  if (value.is_object())
    return {};
  if (!value.is_array())
    return std::unexpected(error(ReadErrorKind::wrong_type, "expected an object"));
  if (value.size() > count) {
    return std::unexpected(
        error(ReadErrorKind::invalid_value,
              fmt::format("invalid length {}, expected at most {} elements", value.size(), count)));
  }
  return {};
}

Value sorted(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    out.get_ref<Value::array_t&>().reserve(value.size());
    for (const auto& element : value)
      out.push_back(sorted(element));
    return out;
  }
  if (!value.is_object())
    return value;
  // Holds views and pointers into `value`, so only the sorted result copies names and values.
  std::vector<std::pair<std::string_view, const Value*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it)
    members.emplace_back(it.key(), &it.value());
  // std::string_view compares its bytes as unsigned char, which is byte order.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The names are distinct and already in order: one pass, without a search per member.
  Value out = Value::object();
  reserve_members(out, members.size());
  for (const auto& [name, member] : members)
    append_member(out, std::string(name), sorted(*member));
  return out;
}

std::string member_path(std::string_view prefix, std::string_view member) {
  if (prefix.empty())
    return std::string(member);
  return fmt::format("{}.{}", prefix, member);
}

ReadError not_an_object(std::string_view path) {
  // The null value is there to make the strict reader fail and supply its wording; the literal
  // error covers the case where it does not.
  auto reader = ObjectReader::over(Value(), UnknownMembers::reject, std::string(path));
  return reader ? ReadError{ReadErrorKind::wrong_type, "expected an object", std::string(path)}
                : std::move(reader.error());
}

namespace detail {

// Unlocated, the path is the bare name and `read` puts the record's path in front afterwards.
// Located, it is already whole and `read` passes it on untouched; prefixing there as well would
// double it.
ReadError missing(std::string_view name, const Options& options) {
  if (!options.located)
    return ReadError{ReadErrorKind::missing_member, "missing member", std::string(name)};
  std::string path = member_path(options.path, name);
  std::string message = fmt::format("member \"{}\" is missing", path);
  return ReadError{ReadErrorKind::missing_member, std::move(message), std::move(path)};
}

ReadError null_refused(std::string_view name, const Options& options) {
  return ReadError{ReadErrorKind::wrong_type, "null is not accepted",
                   options.located ? member_path(options.path, name) : std::string(name)};
}

ReadError located_not_object(const Options& options) {
  return not_an_object(options.path);
}

ReadError located_unknown(const Value& object, std::span<const std::string_view> names,
                          const Options& options) {
  // The strict reader words it (and makes an odd name printable): take the named members, and
  // its check reports the first one left.
  auto reader = ObjectReader::over(object, UnknownMembers::reject, std::string(options.path));
  if (!reader)
    return std::move(reader.error());
  // The results are dropped because these members were already read successfully; the calls only
  // mark them as taken.
  for (std::string_view name : names)
    (void)reader->optional_value(name);
  if (!options.tag.empty())
    (void)reader->optional_value(options.tag);
  auto done = reader->finish();
  if (done)
    return ReadError{ReadErrorKind::unknown_member, "unknown member", std::string(options.path)};
  return std::move(done.error());
}

// `slots` runs this before `check_form`, so with `array_complete` an array that is too long gets
// this message as well. Three members and a tag need exactly 4 elements.
Read<void> check_complete(const Value& v, std::size_t count) {
  if (v.size() == count)
    return {};
  return std::unexpected(ReadError::invalid(
      {}, fmt::format("invalid length {}, expected a record of {} members", v.size(), count)));
}

ReadError unknown(std::string_view name, std::span<const std::string_view> names) {
  return ReadError{ReadErrorKind::unknown_member,
                   "unknown member, expected one of " + expected_names(names), std::string(name)};
}

}  // namespace detail
}  // namespace caldermoss::json::record
