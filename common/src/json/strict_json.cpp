#include "json/strict_json.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "json/record.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"
#include "secret/secret_buffer.hpp"
#include "secret/stack_wipe.hpp"
#include "secret/zeroing_allocator.hpp"
#include "text/text.hpp"

namespace caldermoss::json {

namespace {

using value_t = Value::value_t;

// Member names come from the input; keep them short and printable in messages.
std::string printable_name(std::string_view name) {
  constexpr std::size_t kMax = 64;
  std::string out;
  std::size_t i = 0;
  while (i < name.size() && out.size() < kMax) {
    auto d = text::decode_first(name.substr(i));
    if (!d) {
      out.push_back('?');
      ++i;
      continue;
    }
    if (text::is_control(d->code_point)) {
      out.push_back('?');
    } else {
      out.append(name.substr(i, d->length));
    }
    i += d->length;
  }
  if (i < name.size())
    out.append("...");
  return out;
}

std::string join_path(std::string_view parent, std::string_view name) {
  if (parent.empty())
    return std::string(name);
  return fmt::format("{}.{}", parent, name);
}

ReadError make_error(ReadErrorKind kind, std::string path, std::string message) {
  return ReadError{kind, std::move(message), std::move(path)};
}

std::string subject(std::string_view path) {
  return path.empty() ? std::string("the value") : fmt::format("\"{}\"", path);
}

ReadError wrong_type(std::string_view path, std::string_view wanted) {
  return make_error(ReadErrorKind::wrong_type, std::string(path),
                    fmt::format("{} must be {}", subject(path), wanted));
}

// Zeroes every text in `value`, member names included, and leaves it null. Without recursion:
// a value can nest as deep as its reader allows.
void wipe_tree(Value& value) {
  if (!value.is_structured()) {
    if (value.is_string())
      secret::wipe(value.get_ref<std::string&>());
    value = nullptr;
    return;
  }
  std::vector<Value*> open{&value};
  while (!open.empty()) {
    Value* v = open.back();
    open.pop_back();
    if (v->is_string()) {
      secret::wipe(v->get_ref<std::string&>());
    } else if (v->is_array()) {
      for (auto& element : v->get_ref<Value::array_t&>())
        open.push_back(&element);
    } else if (v->is_object()) {
      for (auto& [name, member] : v->get_ref<Value::object_t&>()) {
        explicit_bzero(const_cast<char*>(name.data()), name.size());
        open.push_back(&member);
      }
    }
  }
  value = nullptr;
}

// Builds the value while it is read, enforcing what the grammar alone does not. Paths are only
// put together when something is reported: a large or deep document never pays for them. What
// it holds when it goes, a value half built by a read that failed, is zeroed: it may be a secret.
class Builder {
 public:
  explicit Builder(const ReadOptions& options, std::vector<Repeat>* repeats = nullptr)
      : options_(options), repeats_(repeats) {
    // Room for a typical record in one allocation each, instead of growing step by step.
    frames_.reserve(16);
    members_.reserve(32);
  }
  ~Builder() {
    for (auto& [name, value] : members_) {
      secret::wipe(name);
      wipe_tree(value);
    }
    wipe_tree(root_);
    explicit_bzero(key_.data(), key_.capacity());
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(std::int64_t v) { return put(v); }
  bool number_unsigned(std::uint64_t v) { return put(v); }

  // A number with a fraction or an exponent.
  bool number_float(double v) {
    if (options_.numbers == Numbers::integers_only) {
      const std::string path = current_path();
      return fail(ReadErrorKind::float_not_allowed, path,
                  fmt::format("{} must be an integer", subject(path)));
    }
    return put(v);
  }
  // An integer beyond 64 bits, as the nearest double.
  bool wide_integer(double v) {
    if (options_.wide_integers == WideIntegers::refuse ||
        options_.numbers == Numbers::integers_only) {
      const std::string path = current_path();
      return fail(ReadErrorKind::out_of_range, path,
                  fmt::format("{} is an integer outside the 64-bit range", subject(path)));
    }
    return put(v);
  }

  bool string(std::string_view v) {
    add(value_t::string).get_ref<std::string&>().assign(v);
    return true;
  }

  bool start_object() { return open(value_t::object); }
  bool start_array() { return open(value_t::array); }
  bool end_object() {
    Frame& f = frames_.back();
    auto& obj = *f.object;
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.first);
    obj.reserve(static_cast<std::size_t>(members_.end() - first));
    for (auto it = first; it != members_.end(); ++it)
      obj.emplace_back(std::move(it->first), std::move(it->second));
    members_.erase(first, members_.end());
    return close();
  }
  bool end_array() { return close(); }

  bool key(std::string_view k) {
    Frame& f = frames_.back();
    if (const auto existing = find(f, k)) {
      if (options_.duplicate_members == DuplicateMembers::reject) {
        std::string path = join_path(frame_path(frames_.size() - 1), printable_name(k));
        return fail(ReadErrorKind::duplicate_member, path,
                    fmt::format("member \"{}\" is given twice", path));
      }
      if (repeats_ != nullptr) {
        repeats_->push_back(Repeat{open_position(), std::string(k)});
        // What repeated inside the value being replaced is gone with it.
        forget_inside(f, *existing);
      }
      // Last one wins, in the place of the first.
      f.member = *existing;
      f.replace = true;
    } else {
      f.member = members_.size() - f.first;
      f.replace = false;
    }
    // The member itself is added with its value, which always comes next.
    key_.assign(k);
    return true;
  }

  std::optional<ReadError>& error() { return error_; }
  Value& root() { return root_; }

  // Drops the repeats noted inside values that a later member of the same name replaced.
  void finish_repeats() {
    if (repeats_ == nullptr || replaced_.empty())
      return;
    std::vector<bool> gone(repeats_->size(), false);
    for (const auto& [from, to] : replaced_)
      std::fill(gone.begin() + static_cast<std::ptrdiff_t>(from),
                gone.begin() + static_cast<std::ptrdiff_t>(to), true);
    // Up to the first note dropped every note stays where it is: moving one onto itself would
    // leave it empty.
    std::size_t kept = static_cast<std::size_t>(std::ranges::find(gone, true) - gone.begin());
    for (std::size_t i = kept; i < repeats_->size(); ++i) {
      if (!gone[i])
        (*repeats_)[kept++] = std::move((*repeats_)[i]);
    }
    repeats_->resize(kept);
  }

 private:
  // Objects up to this size are searched for a repeated name directly; larger ones get a hash
  // index so that a member-heavy object stays linear.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    // Exactly one of the two is set.
    Value::object_t* object = nullptr;
    Value::array_t* array = nullptr;
    // Where this object's members start in members_.
    std::size_t first = 0;
    // The object member whose value comes next, and whether it replaces an earlier one.
    std::size_t member = 0;
    bool replace = false;
    // Name hash to member position; only made for large objects.
    std::unique_ptr<std::unordered_multimap<std::size_t, std::size_t>> index;
    // Where the repeats noted inside this container start.
    std::size_t repeats_from = 0;
    // For an object: member position to the repeats noted inside its value, for the members
    // whose value had any.
    std::unique_ptr<std::unordered_map<std::size_t, std::pair<std::size_t, std::size_t>>> inside;
  };

  // The member at `position` of `f` is about to get a new value.
  void forget_inside(Frame& f, std::size_t position) {
    if (!f.inside)
      return;
    const auto it = f.inside->find(position);
    if (it == f.inside->end())
      return;
    replaced_.push_back(it->second);
    f.inside->erase(it);
  }

  // The position of a member of the innermost object named `name`, counted from its first.
  std::optional<std::size_t> find(const Frame& f, std::string_view name) const {
    if (!f.index) {
      for (std::size_t i = f.first; i < members_.size(); ++i) {
        if (members_[i].first == name)
          return i - f.first;
      }
      return std::nullopt;
    }
    const auto [from, to] = f.index->equal_range(std::hash<std::string_view>{}(name));
    for (auto it = from; it != to; ++it) {
      if (members_[f.first + it->second].first == name)
        return it->second;
    }
    return std::nullopt;
  }

  // Called after a member was appended to the innermost object.
  void remember(Frame& f) {
    const std::size_t count = members_.size() - f.first;
    if (f.index) {
      f.index->emplace(std::hash<std::string_view>{}(members_.back().first), count - 1);
      return;
    }
    if (count < kIndexFrom)
      return;
    f.index = std::make_unique<std::unordered_multimap<std::size_t, std::size_t>>();
    for (std::size_t i = 0; i < count; ++i)
      f.index->emplace(std::hash<std::string_view>{}(members_[f.first + i].first), i);
  }

  bool fail(ReadErrorKind kind, std::string path, std::string message) {
    if (!error_)
      error_ = make_error(kind, std::move(path), std::move(message));
    return false;
  }

  // Appends the step into the container open at `depth`: its current member, or for an array the
  // position after its last element (`back` 0, the value about to come) or of the last element
  // itself (`back` 1, a container still open inside it).
  void append_step(std::string& path, std::size_t depth, std::size_t back) const {
    const Frame& f = frames_[depth];
    if (f.object != nullptr) {
      if (!path.empty())
        path.push_back('.');
      // A value about to come is not a member yet; its name is the last one read.
      path.append(printable_name(back == 0 ? std::string_view(key_)
                                           : std::string_view(members_[f.first + f.member].first)));
    } else {
      fmt::format_to(std::back_inserter(path), "[{}]", f.array->size() - back);
    }
  }

  // The path of the container open at `depth`.
  std::string frame_path(std::size_t depth) const {
    std::string path;
    for (std::size_t i = 0; i < depth; ++i)
      append_step(path, i, 1);
    return path;
  }

  // The positions of the innermost open container.
  Position open_position() const {
    Position position;
    position.reserve(frames_.size() - 1);
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      position.push_back(f.object != nullptr ? f.member : f.array->size() - 1);
    }
    return position;
  }

  // The path of the value the parser hands over next.
  std::string current_path() const {
    if (frames_.empty())
      return {};
    std::string path = frame_path(frames_.size() - 1);
    append_step(path, frames_.size() - 1, 0);
    return path;
  }

  // Constructs the value in its place from what the reader gave.
  template <class T>
  Value& add(T&& raw) {
    if (frames_.empty()) {
      root_ = Value(std::forward<T>(raw));
      return root_;
    }
    Frame& f = frames_.back();
    if (f.array != nullptr)
      return f.array->emplace_back(std::forward<T>(raw));
    if (f.replace) {
      Value& slot = members_[f.first + f.member].second;
      wipe_tree(slot);
      slot = Value(std::forward<T>(raw));
      return slot;
    }
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key_.data(), key_.size()),
                          std::forward_as_tuple(std::forward<T>(raw)));
    remember(f);
    return members_.back().second;
  }

  template <class T>
  bool put(T&& raw) {
    add(std::forward<T>(raw));
    return true;
  }

  bool open(value_t type) {
    if (frames_.size() >= options_.max_depth) {
      return fail(ReadErrorKind::too_deep, current_path(),
                  fmt::format("the JSON nests deeper than {} levels", options_.max_depth));
    }
    Value& slot = add(type);
    Frame& f = frames_.emplace_back();
    if (repeats_ != nullptr)
      f.repeats_from = repeats_->size();
    if (type == value_t::object) {
      f.object = slot.get_ptr<Value::object_t*>();
      f.first = members_.size();
    } else {
      f.array = slot.get_ptr<Value::array_t*>();
    }
    return true;
  }

  bool close() {
    const std::size_t from = frames_.back().repeats_from;
    frames_.pop_back();
    if (frames_.empty()) {
      return true;
    }
    // A member's value that held repeats: remembered, in case a later member replaces it.
    Frame& parent = frames_.back();
    if (repeats_ != nullptr && repeats_->size() > from && parent.object != nullptr) {
      if (!parent.inside)
        parent.inside = std::make_unique<
            std::unordered_map<std::size_t, std::pair<std::size_t, std::size_t>>>();
      (*parent.inside)[parent.member] = {from, repeats_->size()};
    }
    return true;
  }

  const ReadOptions& options_;
  std::vector<Repeat>* repeats_;
  // Ranges of repeats_ noted inside values that were replaced since.
  std::vector<std::pair<std::size_t, std::size_t>> replaced_;
  Value root_;
  std::vector<Frame> frames_;
  // The members of every open object, innermost last. They move into their object when it ends:
  // growing the object itself member by member would copy every earlier member, values
  // included, since its names are const.
  // Their storage is zeroed as it goes: a short name stays in it once moved out.
  std::vector<std::pair<std::string, Value>, secret::Zeroing<std::pair<std::string, Value>>>
      members_;
  // The name of the member whose value comes next.
  secret::ZeroingString key_;
  std::optional<ReadError> error_;
};

const Value* find_member(const Value& object, std::string_view name, std::size_t* index) {
  std::size_t i = 0;
  for (const auto& [key, value] : object.get_ref<const Value::object_t&>()) {
    if (key == name) {
      if (index != nullptr)
        *index = i;
      return &value;
    }
    ++i;
  }
  return nullptr;
}

// Checks what nlohmann's dump would throw on or quietly turn into null.
std::optional<WriteError> check_writable(const Value& v, const std::string& path) {
  switch (v.type()) {
    case value_t::string:
      if (!text::is_valid_utf8(v.get_ref<const std::string&>())) {
        return WriteError{fmt::format("{} is not valid UTF-8", subject(path))};
      }
      return std::nullopt;
    case value_t::number_float:
      if (!std::isfinite(v.get<double>())) {
        return WriteError{fmt::format("{} is not a finite number", subject(path))};
      }
      return std::nullopt;
    case value_t::binary:
      return WriteError{fmt::format("{} is a binary value", subject(path))};
    case value_t::array: {
      std::size_t i = 0;
      for (const auto& e : v) {
        if (auto err = check_writable(e, fmt::format("{}[{}]", path, i++)))
          return err;
      }
      return std::nullopt;
    }
    case value_t::object:
      for (const auto& [k, e] : v.items()) {
        if (!text::is_valid_utf8(k)) {
          return WriteError{fmt::format("a member name in {} is not valid UTF-8", subject(path))};
        }
        if (auto err = check_writable(e, join_path(path, k)))
          return err;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

template <class Fn>
std::expected<std::string, WriteError> checked_dump(const Value& value, Fn&& dump) {
  // What is written may be a secret: the wipe where that work ends reaches the writer's frames.
  secret::note_stack_depth(secret::library_levels(kDefaultMaxDepth));
  if (auto err = check_writable(value, ""))
    return std::unexpected(std::move(*err));
  try {
    return dump();
  } catch (const std::exception&) {
    return std::unexpected(WriteError{"the value could not be written as JSON"});
  }
}

}  // namespace

std::string_view to_string(ReadErrorKind kind) {
  switch (kind) {
    case ReadErrorKind::syntax:
      return "syntax";
    case ReadErrorKind::trailing:
      return "trailing";
    case ReadErrorKind::too_large:
      return "too_large";
    case ReadErrorKind::too_deep:
      return "too_deep";
    case ReadErrorKind::invalid_utf8:
      return "invalid_utf8";
    case ReadErrorKind::duplicate_member:
      return "duplicate_member";
    case ReadErrorKind::unknown_member:
      return "unknown_member";
    case ReadErrorKind::missing_member:
      return "missing_member";
    case ReadErrorKind::wrong_type:
      return "wrong_type";
    case ReadErrorKind::float_not_allowed:
      return "float_not_allowed";
    case ReadErrorKind::out_of_range:
      return "out_of_range";
    case ReadErrorKind::invalid_value:
      return "invalid_value";
  }
  return "unknown";
}

ReadError ReadError::invalid(std::string path, std::string message) {
  return make_error(ReadErrorKind::invalid_value, std::move(path), std::move(message));
}

namespace detail {
ReadError integer_out_of_range(std::string_view path) {
  return make_error(ReadErrorKind::out_of_range, std::string(path),
                    fmt::format("{} is out of range", subject(path)));
}
}  // namespace detail

namespace detail {
std::expected<void, ReadError> read_object(
    std::string_view text, const ReadOptions& options,
    const std::function<std::expected<void, ReadError>(ObjectReader&)>& read) {
  CALDERMOSS_TRY(value, parse(text, options));
  CALDERMOSS_TRY(reader, ObjectReader::over(value, options));
  CALDERMOSS_CHECK(read(reader));
  return reader.finish();
}
}  // namespace detail

namespace {

// The grammar, read straight from the text into the builder. Every buffer it fills is its own
// and zeroed as it goes, and a fault is told by its kind and its place alone: what is read may be
// a secret.
class Reader {
 public:
  Reader(std::string_view text, Builder& builder)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), builder_(builder) {}
  ~Reader() {
    explicit_bzero(decoded_.data(), decoded_.capacity());
    explicit_bzero(number_.data(), number_.capacity());
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // False when the text is not one JSON value, or the builder refused what it was handed.
  bool read();
  std::optional<ReadError>& error() { return error_; }

 private:
  enum class Byte : std::uint8_t { plain, quote, backslash, control, multi };
  static constexpr auto kBytes = [] {
    std::array<Byte, 256> bytes{};
    for (std::size_t c = 0; c < 0x20; ++c)
      bytes[c] = Byte::control;
    for (std::size_t c = 0x80; c < 0x100; ++c)
      bytes[c] = Byte::multi;
    bytes['"'] = Byte::quote;
    bytes['\\'] = Byte::backslash;
    return bytes;
  }();

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }
  // Counted from 1, as editors count; one past the end when the text ended too soon.
  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_) + 1; }

  bool fail(ReadErrorKind kind) {
    const std::size_t at = position();
    switch (kind) {
      case ReadErrorKind::trailing:
        error_ = make_error(kind, "",
                            fmt::format("unexpected content after the JSON value at byte {}", at));
        break;
      case ReadErrorKind::invalid_utf8:
        error_ = make_error(kind, "",
                            fmt::format("a string is not well-formed UTF-8 (near byte {})", at));
        break;
      case ReadErrorKind::out_of_range:
        error_ = make_error(kind, "",
                            fmt::format("a number is too large to represent (near byte {})", at));
        break;
      default:
        error_ = make_error(ReadErrorKind::syntax, "", fmt::format("invalid JSON at byte {}", at));
        break;
    }
    return false;
  }

  // A token where another was due: a syntax fault, unless it is a string that is not UTF-8.
  bool unexpected() {
    const char* const at = p_;
    std::string_view text;
    if (at != end_ && *at == '"' && !string(text) && error_->kind == ReadErrorKind::invalid_utf8)
      return false;
    p_ = at;
    return fail(ReadErrorKind::syntax);
  }
  bool scalar();
  bool literal(std::string_view word);
  bool number();
  bool number_text(const char* from, double& value);
  // A string from its opening quotation mark: its text, in the text itself where it has no
  // escape, decoded otherwise.
  bool string(std::string_view& out);
  bool multi_byte();
  bool escape();
  bool hex4(std::uint32_t& out);
  // `"name"` and the colon after it, for the builder.
  bool member_name();

  const char* const begin_;
  const char* p_;
  const char* const end_;
  Builder& builder_;
  secret::ZeroingString decoded_;
  secret::ZeroingString number_;
  std::optional<ReadError> error_;
};

bool Reader::read() {
  // One entry per open container, true for an object.
  std::vector<bool> open;
  skip_space();
  for (;;) {
    if (p_ == end_)
      return fail(ReadErrorKind::syntax);
    // A value.
    if (*p_ == '{' || *p_ == '[') {
      const bool object = *p_ == '{';
      ++p_;
      if (!(object ? builder_.start_object() : builder_.start_array()))
        return false;
      skip_space();
      if (p_ != end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        if (!(object ? builder_.end_object() : builder_.end_array()))
          return false;
      } else {
        open.push_back(object);
        if (object && !member_name())
          return false;
        continue;
      }
    } else if (!scalar()) {
      return false;
    }
    // What follows a value: a comma and the next one, or the end of its container.
    for (;;) {
      skip_space();
      if (open.empty()) {
        if (p_ != end_)
          return fail(ReadErrorKind::trailing);
        return true;
      }
      if (p_ == end_)
        return fail(ReadErrorKind::syntax);
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (open.back() && !member_name())
          return false;
        break;
      }
      const bool object = open.back();
      if (*p_ != (object ? '}' : ']'))
        return unexpected();
      ++p_;
      open.pop_back();
      if (!(object ? builder_.end_object() : builder_.end_array()))
        return false;
    }
  }
}

bool Reader::member_name() {
  if (p_ == end_ || *p_ != '"')
    return fail(ReadErrorKind::syntax);
  std::string_view name;
  if (!string(name) || !builder_.key(name))
    return false;
  skip_space();
  if (p_ == end_ || *p_ != ':')
    return unexpected();
  ++p_;
  skip_space();
  return true;
}

bool Reader::scalar() {
  switch (*p_) {
    case '"': {
      std::string_view text;
      return string(text) && builder_.string(text);
    }
    case 't':
      return literal("true") && builder_.boolean(true);
    case 'f':
      return literal("false") && builder_.boolean(false);
    case 'n':
      return literal("null") && builder_.null();
    default:
      if (*p_ == '-' || digit(*p_))
        return number();
      return fail(ReadErrorKind::syntax);
  }
}

bool Reader::literal(std::string_view word) {
  for (const char c : word) {
    if (p_ == end_ || *p_ != c)
      return fail(ReadErrorKind::syntax);
    ++p_;
  }
  return true;
}

bool Reader::number() {
  const char* const start = p_;
  const bool negative = *p_ == '-';
  if (negative)
    ++p_;
  if (p_ == end_ || !digit(*p_))
    return fail(ReadErrorKind::syntax);
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && digit(*p_))
      ++p_;
  }
  const char* const integer_end = p_;
  bool fraction = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !digit(*p_))
      return fail(ReadErrorKind::syntax);
    while (p_ != end_ && digit(*p_))
      ++p_;
    fraction = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
      ++p_;
    if (p_ == end_ || !digit(*p_))
      return fail(ReadErrorKind::syntax);
    while (p_ != end_ && digit(*p_))
      ++p_;
    fraction = true;
  }
  if (!fraction) {
    // Non-negative integers are unsigned and negative ones signed ("-0" among them); past 64 bits
    // they are the builder's to refuse or keep as doubles.
    std::uint64_t magnitude = 0;
    bool wide = false;
    for (const char* d = negative ? start + 1 : start; d != integer_end; ++d) {
      const auto n = static_cast<std::uint64_t>(*d - '0');
      if (magnitude > (UINT64_MAX - n) / 10) {
        wide = true;
        break;
      }
      magnitude = magnitude * 10 + n;
    }
    if (!negative && !wide)
      return builder_.number_unsigned(magnitude);
    constexpr auto kMostNegative = static_cast<std::uint64_t>(INT64_MAX) + 1;
    if (negative && !wide && magnitude <= kMostNegative) {
      return builder_.number_integer(
          magnitude == kMostNegative ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
    }
    double value = 0;
    return number_text(start, value) && builder_.wide_integer(value);
  }
  double value = 0;
  return number_text(start, value) && builder_.number_float(value);
}

// The number from `from` up to here as the nearest double, as strtod reads it.
bool Reader::number_text(const char* from, double& value) {
  const auto [ptr, ec] = std::from_chars(from, p_, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small to represent: strtod tells which, and rounds the small ones to the
    // nearest (zero) as the rest of the world does. It reads a string of its own, in the C locale.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    number_.assign(from, p_);
    value = strtod_l(number_.c_str(), nullptr, c_locale);
    explicit_bzero(number_.data(), number_.size());
  } else if (ec != std::errc() || ptr != p_) {
    return fail(ReadErrorKind::syntax);
  }
  if (!std::isfinite(value))
    return fail(ReadErrorKind::out_of_range);
  return true;
}

bool Reader::string(std::string_view& out) {
  ++p_;
  const char* const first = p_;
  // Plain bytes and whole UTF-8 characters stand as they are; an escape switches to decoding.
  bool decoding = false;
  for (;;) {
    const char* run = p_;
    while (p_ != end_ && kBytes[static_cast<unsigned char>(*p_)] == Byte::plain)
      ++p_;
    if (decoding)
      decoded_.append(run, p_);
    if (p_ == end_)
      return fail(ReadErrorKind::syntax);
    switch (kBytes[static_cast<unsigned char>(*p_)]) {
      case Byte::quote:
        out = decoding ? std::string_view(decoded_)
                       : std::string_view(first, static_cast<std::size_t>(p_ - first));
        ++p_;
        return true;
      case Byte::control:
        return fail(ReadErrorKind::syntax);
      case Byte::multi: {
        const char* const character = p_;
        if (!multi_byte())
          return false;
        if (decoding)
          decoded_.append(character, p_);
        break;
      }
      case Byte::backslash:
        if (!decoding) {
          decoded_.assign(first, p_);
          decoding = true;
        }
        if (!escape())
          return false;
        break;
      case Byte::plain:
        break;
    }
  }
}

bool Reader::multi_byte() {
  // Well-formed UTF-8 only: no overlong forms, no encoded surrogates, nothing past U+10FFFF.
  const auto character = text::decode_first({p_, static_cast<std::size_t>(end_ - p_)});
  if (!character)
    return fail(ReadErrorKind::invalid_utf8);
  p_ += character->length;
  return true;
}

bool Reader::hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_)
      return fail(ReadErrorKind::syntax);
    const char c = *p_;
    std::uint32_t n = 0;
    if (c >= '0' && c <= '9')
      n = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      n = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      n = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return fail(ReadErrorKind::syntax);
    out = out * 16 + n;
    ++p_;
  }
  return true;
}

bool Reader::escape() {
  ++p_;
  if (p_ == end_)
    return fail(ReadErrorKind::syntax);
  char c = 0;
  switch (*p_++) {
    case '"':
      c = '"';
      break;
    case '\\':
      c = '\\';
      break;
    case '/':
      c = '/';
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u': {
      std::uint32_t code = 0;
      if (!hex4(code))
        return false;
      if (code >= 0xDC00 && code <= 0xDFFF)
        return fail(ReadErrorKind::invalid_utf8);
      if (code >= 0xD800 && code <= 0xDBFF) {
        // Only as the first of a pair.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
          return fail(ReadErrorKind::invalid_utf8);
        p_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low))
          return false;
        if (low < 0xDC00 || low > 0xDFFF)
          return fail(ReadErrorKind::invalid_utf8);
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      char bytes[4];
      std::size_t n = 0;
      if (code < 0x80) {
        bytes[n++] = static_cast<char>(code);
      } else if (code < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (code >> 6));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (code >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
      } else {
        bytes[n++] = static_cast<char>(0xF0 | (code >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
      }
      decoded_.append(bytes, n);
      explicit_bzero(bytes, sizeof bytes);
      return true;
    }
    default:
      --p_;
      return fail(ReadErrorKind::syntax);
  }
  decoded_.push_back(c);
  return true;
}

std::expected<Value, ReadError> parse_into(std::string_view text, const ReadOptions& options,
                                           std::vector<Repeat>* repeats) {
  if (text.size() > options.max_bytes) {
    return std::unexpected(make_error(
        ReadErrorKind::too_large, "",
        fmt::format("the JSON is larger than the limit of {} bytes", options.max_bytes)));
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        make_error(ReadErrorKind::syntax, "", "invalid JSON at byte 1 (byte-order mark)"));
  }
  secret::note_stack_depth(secret::kLibraryCallBytes);
  Builder builder(options, repeats);
  Reader reader(text, builder);
  bool ok = false;
  try {
    ok = reader.read();
  } catch (const std::exception&) {
    // Out of memory: the builder zeroes what it made as it goes.
    return std::unexpected(make_error(ReadErrorKind::syntax, "", "invalid JSON"));
  }
  if (!ok) {
    if (builder.error())
      return std::unexpected(std::move(*builder.error()));
    return std::unexpected(std::move(*reader.error()));
  }
  builder.finish_repeats();
  return std::move(builder.root());
}

}  // namespace

std::expected<Value, ReadError> parse(std::string_view text, const ReadOptions& options) {
  return parse_into(text, options, nullptr);
}

std::expected<Value, ReadError> parse_noting_repeats(std::string_view text,
                                                     const ReadOptions& options,
                                                     std::vector<Repeat>& repeats) {
  ReadOptions last_wins = options;
  last_wins.duplicate_members = DuplicateMembers::last_wins;
  return parse_into(text, last_wins, &repeats);
}

std::expected<Value, ReadError> parse_noting_repeats(std::string_view text,
                                                     const ReadOptions& options,
                                                     std::vector<Position>& repeats) {
  std::vector<Repeat> named;
  auto value = parse_noting_repeats(text, options, named);
  for (auto& repeat : named)
    repeats.push_back(std::move(repeat.object));
  return value;
}

std::expected<void, ReadError> refuse_repeats(
    const Value& root, const std::vector<Repeat>& repeats,
    const std::function<bool(const Value& object, std::string_view name)>& refused) {
  for (const auto& repeat : repeats) {
    const auto along = values_along(root, repeat.object);
    if (along.size() != repeat.object.size() + 1 || !refused(*along.back(), repeat.name))
      continue;
    std::string name = printable_name(repeat.name);
    std::string message = fmt::format("member \"{}\" is given twice", name);
    return std::unexpected(
        make_error(ReadErrorKind::duplicate_member, std::move(name), std::move(message)));
  }
  return {};
}

std::vector<const Value*> values_along(const Value& root, const Position& position) {
  std::vector<const Value*> along{&root};
  for (const std::size_t step : position) {
    const Value& at = *along.back();
    if (at.is_array() && step < at.size()) {
      along.push_back(&at[step]);
    } else if (at.is_object() && step < at.size()) {
      // An ordered object is a vector of its members.
      along.push_back(
          &(at.get_ref<const Value::object_t&>().begin() + static_cast<std::ptrdiff_t>(step))
               ->second);
    } else {
      break;
    }
  }
  return along;
}

std::expected<std::string, ReadError> as_string(const Value& v, std::string_view path) {
  if (!v.is_string())
    return std::unexpected(wrong_type(path, "a string"));
  return v.get_ref<const std::string&>();
}

std::expected<bool, ReadError> as_bool(const Value& v, std::string_view path) {
  if (!v.is_boolean())
    return std::unexpected(wrong_type(path, "true or false"));
  return v.get<bool>();
}

std::expected<std::uint64_t, ReadError> as_u64(const Value& v, std::string_view path) {
  switch (v.type()) {
    case value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case value_t::number_integer: {
      // The reader keeps non-negative integers unsigned, so a signed zero was written "-0".
      const auto n = v.get<std::int64_t>();
      if (n <= 0) {
        return std::unexpected(make_error(ReadErrorKind::out_of_range, std::string(path),
                                          fmt::format("{} must not be negative", subject(path))));
      }
      return static_cast<std::uint64_t>(n);
    }
    case value_t::number_float:
      return std::unexpected(make_error(ReadErrorKind::float_not_allowed, std::string(path),
                                        fmt::format("{} must be an integer", subject(path))));
    default:
      return std::unexpected(wrong_type(path, "an integer"));
  }
}

std::expected<std::int64_t, ReadError> as_i64(const Value& v, std::string_view path) {
  switch (v.type()) {
    case value_t::number_integer:
      return v.get<std::int64_t>();
    case value_t::number_unsigned: {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(detail::integer_out_of_range(path));
      }
      return static_cast<std::int64_t>(n);
    }
    case value_t::number_float:
      return std::unexpected(make_error(ReadErrorKind::float_not_allowed, std::string(path),
                                        fmt::format("{} must be an integer", subject(path))));
    default:
      return std::unexpected(wrong_type(path, "an integer"));
  }
}

std::expected<double, ReadError> as_double(const Value& v, std::string_view path) {
  switch (v.type()) {
    case value_t::number_float:
      return v.get<double>();
    case value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    default:
      return std::unexpected(wrong_type(path, "a number"));
  }
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Value& object, UnknownMembers unknown, std::string path)
    : object_(&object), unknown_(unknown), path_(std::move(path)), taken_(object.size(), false) {}

std::expected<ObjectReader, ReadError> ObjectReader::over(const Value& value,
                                                          UnknownMembers unknown,
                                                          std::string path) {
  if (!value.is_object())
    return std::unexpected(wrong_type(path, "an object"));
  return ObjectReader(value, unknown, std::move(path));
}

std::string ObjectReader::member_path(std::string_view name) const {
  return join_path(path_, name);
}

bool ObjectReader::has(std::string_view name) const {
  return find_member(*object_, name, nullptr) != nullptr;
}

bool ObjectReader::is_null(std::string_view name) const {
  const Value* v = find_member(*object_, name, nullptr);
  return v != nullptr && v->is_null();
}

const Value* ObjectReader::take(std::string_view name) {
  std::size_t index = 0;
  const Value* v = find_member(*object_, name, &index);
  if (v != nullptr)
    taken_[index] = true;
  return v;
}

std::expected<const Value*, ReadError> ObjectReader::require(std::string_view name) {
  const Value* v = take(name);
  if (v == nullptr) {
    std::string path = member_path(name);
    std::string message = fmt::format("member \"{}\" is missing", path);
    return std::unexpected(
        make_error(ReadErrorKind::missing_member, std::move(path), std::move(message)));
  }
  return v;
}

const Value* ObjectReader::optional_value(std::string_view name) {
  return take(name);
}

std::expected<const Value*, ReadError> ObjectReader::value(std::string_view name) {
  return require(name);
}

namespace {

template <class Getter>
auto required_member(ObjectReader& r, std::expected<const Value*, ReadError> v,
                     std::string_view name, Getter get) -> decltype(get(**v, std::string_view{})) {
  if (!v)
    return std::unexpected(std::move(v.error()));
  return get(**v, r.member_path(name));
}

template <class T, class Getter>
std::expected<std::optional<T>, ReadError> optional_member(ObjectReader& r, std::string_view name,
                                                           Getter get) {
  const Value* v = r.optional_value(name);
  if (v == nullptr || v->is_null())
    return std::optional<T>{};
  CALDERMOSS_TRY(got, get(*v, r.member_path(name)));
  return std::optional<T>{std::move(got)};
}

}  // namespace

std::expected<std::string, ReadError> ObjectReader::string(std::string_view name) {
  return required_member(*this, require(name), name, as_string);
}
std::expected<bool, ReadError> ObjectReader::boolean(std::string_view name) {
  return required_member(*this, require(name), name, as_bool);
}
std::expected<std::uint64_t, ReadError> ObjectReader::u64(std::string_view name) {
  return required_member(*this, require(name), name, as_u64);
}
std::expected<std::int64_t, ReadError> ObjectReader::i64(std::string_view name) {
  return required_member(*this, require(name), name, as_i64);
}
std::expected<double, ReadError> ObjectReader::number(std::string_view name) {
  return required_member(*this, require(name), name, as_double);
}

std::expected<ObjectReader, ReadError> ObjectReader::object(std::string_view name) {
  CALDERMOSS_TRY(v, require(name));
  return ObjectReader::over(*v, unknown_, member_path(name));
}

std::expected<ArrayReader, ReadError> ObjectReader::array(std::string_view name) {
  CALDERMOSS_TRY(v, require(name));
  return ArrayReader::over(*v, unknown_, member_path(name));
}

std::expected<std::optional<std::string>, ReadError> ObjectReader::optional_string(
    std::string_view name) {
  return optional_member<std::string>(*this, name, as_string);
}
std::expected<std::optional<bool>, ReadError> ObjectReader::optional_boolean(
    std::string_view name) {
  return optional_member<bool>(*this, name, as_bool);
}
std::expected<std::optional<std::uint64_t>, ReadError> ObjectReader::optional_u64(
    std::string_view name) {
  return optional_member<std::uint64_t>(*this, name, as_u64);
}
std::expected<std::optional<std::int64_t>, ReadError> ObjectReader::optional_i64(
    std::string_view name) {
  return optional_member<std::int64_t>(*this, name, as_i64);
}
std::expected<std::optional<double>, ReadError> ObjectReader::optional_number(
    std::string_view name) {
  return optional_member<double>(*this, name, as_double);
}

std::expected<std::optional<ObjectReader>, ReadError> ObjectReader::optional_object(
    std::string_view name) {
  const UnknownMembers unknown = unknown_;
  return optional_member<ObjectReader>(*this, name, [unknown](const Value& v, std::string path) {
    return ObjectReader::over(v, unknown, std::move(path));
  });
}

std::expected<std::optional<ArrayReader>, ReadError> ObjectReader::optional_array(
    std::string_view name) {
  const UnknownMembers unknown = unknown_;
  return optional_member<ArrayReader>(*this, name, [unknown](const Value& v, std::string path) {
    return ArrayReader::over(v, unknown, std::move(path));
  });
}

std::expected<void, ReadError> ObjectReader::finish() const {
  if (unknown_ == UnknownMembers::ignore)
    return {};
  std::size_t i = 0;
  for (const auto& member : object_->get_ref<const Value::object_t&>()) {
    if (taken_[i++])
      continue;
    std::string path = join_path(path_, printable_name(member.first));
    std::string message = fmt::format("unknown member \"{}\"", path);
    return std::unexpected(
        make_error(ReadErrorKind::unknown_member, std::move(path), std::move(message)));
  }
  return {};
}

// ---- ArrayReader ----

ArrayReader::ArrayReader(const Value& array, UnknownMembers unknown, std::string path)
    : array_(&array), unknown_(unknown), path_(std::move(path)) {}

std::expected<ArrayReader, ReadError> ArrayReader::over(const Value& value, UnknownMembers unknown,
                                                        std::string path) {
  if (!value.is_array())
    return std::unexpected(wrong_type(path, "an array"));
  return ArrayReader(value, unknown, std::move(path));
}

std::size_t ArrayReader::size() const {
  return array_->size();
}
const Value& ArrayReader::operator[](std::size_t i) const {
  return (*array_)[i];
}
std::string ArrayReader::element_path(std::size_t i) const {
  return fmt::format("{}[{}]", path_, i);
}

std::expected<std::string, ReadError> ArrayReader::string(std::size_t i) const {
  return as_string((*this)[i], element_path(i));
}
std::expected<std::uint64_t, ReadError> ArrayReader::u64(std::size_t i) const {
  return as_u64((*this)[i], element_path(i));
}
std::expected<std::int64_t, ReadError> ArrayReader::i64(std::size_t i) const {
  return as_i64((*this)[i], element_path(i));
}
std::expected<ObjectReader, ReadError> ArrayReader::object(std::size_t i) const {
  return ObjectReader::over((*this)[i], unknown_, element_path(i));
}

std::expected<std::vector<std::string>, ReadError> ArrayReader::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    CALDERMOSS_TRY(s, string(i));
    out.push_back(std::move(s));
  }
  return out;
}

// ---- building objects ----

void reserve_members(Value& object, std::size_t count) {
  object.get_ref<Value::object_t&>().reserve(count);
}

Value& append_member(Value& object, std::string name, Value value) {
  // An ordered object is a vector of its members; its own emplace would search them first.
  return object.get_ref<Value::object_t&>().emplace_back(std::move(name), std::move(value)).second;
}

// ---- writers ----

std::expected<std::string, WriteError> write(const Value& value) {
  return checked_dump(value, [&] { return dump_wiping(value); });
}

std::expected<std::string, WriteError> write_pretty(const Value& value, int indent) {
  return checked_dump(value, [&] { return dump_wiping(value, indent < 0 ? 0 : indent); });
}

std::expected<std::string, WriteError> write_canonical(const Value& value) {
  // Written through a sorted copy and the zeroing writer: what is signed or hashed may carry a
  // secret, and the copy is zeroed once written.
  return checked_dump(value, [&] {
    Value sorted = record::sorted(value);
    std::string text;
    try {
      text = dump_wiping(sorted);
    } catch (...) {
      wipe_tree(sorted);
      throw;
    }
    wipe_tree(sorted);
    return text;
  });
}

}  // namespace caldermoss::json
