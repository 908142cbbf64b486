#include "json/strict_json.hpp"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "json/record.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::json {

namespace {

using nlohmann::detail::value_t;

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

// Builds the value while it is parsed, enforcing what the lexer alone does not. Paths are only
// put together when something is reported: a large or deep document never pays for them.
class Builder {
 public:
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;

  explicit Builder(const ReadOptions& options, std::vector<Repeat>* repeats = nullptr)
      : options_(options), repeats_(repeats) {
    // Room for a typical record in one allocation each, instead of growing step by step.
    frames_.reserve(16);
    members_.reserve(32);
  }
  ~Builder() { explicit_bzero(key_.data(), key_.capacity()); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }

  bool number_float(number_float_t v, const string_t& lexeme) {
    // The lexer hands integers beyond 64 bits over as floats; never round them silently.
    if (lexeme.find_first_of(".eE") == string_t::npos) {
      const std::string path = current_path();
      return fail(ReadErrorKind::out_of_range, path,
                  fmt::format("{} is an integer outside the 64-bit range", subject(path)));
    }
    if (options_.numbers == Numbers::integers_only) {
      const std::string path = current_path();
      return fail(ReadErrorKind::float_not_allowed, path,
                  fmt::format("{} must be an integer", subject(path)));
    }
    if (!std::isfinite(v)) {
      const std::string path = current_path();
      return fail(ReadErrorKind::out_of_range, path,
                  fmt::format("{} is a number too large to represent", subject(path)));
    }
    return put(v);
  }

  // Strings and names are copied, not moved: taking the lexer's buffer would make it grow again
  // from nothing for the next token. The lexer's copy is wiped once taken: it may be a secret, and
  // the lexer frees its buffer without zeroing it.
  bool string(string_t& v) {
    put(std::as_const(v));
    explicit_bzero(v.data(), v.size());
    return true;
  }
  bool binary(binary_t&) { return fail(ReadErrorKind::syntax, "", "binary values are not JSON"); }

  bool start_object(std::size_t) { return open(value_t::object); }
  bool start_array(std::size_t) { return open(value_t::array); }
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

  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (const auto existing = find(f, k)) {
      if (options_.duplicate_members == DuplicateMembers::reject) {
        std::string path = join_path(frame_path(frames_.size() - 1), printable_name(k));
        return fail(ReadErrorKind::duplicate_member, path,
                    fmt::format("member \"{}\" is given twice", path));
      }
      if (repeats_ != nullptr) {
        repeats_->push_back(Repeat{open_position(), k});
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
    // The member itself is added with its value, which always comes next. A name may be a
    // secret too: the storage it outgrows, and the lexer's copy, are wiped.
    if (k.size() > key_.capacity())
      explicit_bzero(key_.data(), key_.capacity());
    key_.assign(k);
    explicit_bzero(k.data(), k.size());
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& e) {
    // What the parser hands over of a fault quotes the input, which may be a secret: only the
    // category is read from it.
    explicit_bzero(const_cast<char*>(last_token.data()), last_token.size());
    const std::string_view what = e.what();
    const bool utf8 = what.find("UTF-8") != std::string_view::npos ||
                      what.find("surrogate") != std::string_view::npos;
    explicit_bzero(const_cast<char*>(what.data()), what.size());
    if (error_)
      return false;
    if (done_) {
      fail(ReadErrorKind::trailing, "",
           fmt::format("unexpected content after the JSON value at byte {}", position));
      return false;
    }
    // Only the lexer's category is taken from its message: the message itself quotes the input.
    if (e.id == 406) {  // a number too large for a double
      fail(ReadErrorKind::out_of_range, "",
           fmt::format("a number is too large to represent (near byte {})", position));
      return false;
    }
    if (utf8) {
      fail(ReadErrorKind::invalid_utf8, "",
           fmt::format("a string is not well-formed UTF-8 (near byte {})", position));
    } else {
      fail(ReadErrorKind::syntax, "", fmt::format("invalid JSON at byte {}", position));
    }
    return false;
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
      path.append(printable_name(back == 0 ? key_ : members_[f.first + f.member].first));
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

  // Constructs the value in its place from what the lexer gave.
  template <class T>
  Value& add(T&& raw) {
    if (frames_.empty()) {
      root_ = Value(std::forward<T>(raw));
      done_ = true;
      return root_;
    }
    Frame& f = frames_.back();
    if (f.array != nullptr)
      return f.array->emplace_back(std::forward<T>(raw));
    if (f.replace) {
      Value& slot = members_[f.first + f.member].second;
      slot = Value(std::forward<T>(raw));
      return slot;
    }
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key_),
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
    done_ = false;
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
      done_ = true;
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
  std::vector<std::pair<std::string, Value>> members_;
  // The name of the member whose value comes next.
  std::string key_;
  bool done_ = false;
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

// nlohmann's lexer keeps the token it reads in two buffers of its own, the decoded text and the
// raw bytes, which grow as it reads and are freed unzeroed; what is read here may be a secret.
// The parse owns them: they are made large enough for the whole text before the first token is
// read, so they never move, and are zeroed when the parse ends, whatever its outcome. Access to
// them is taken the one way the language leaves open, through the explicit instantiation of a
// template that names the members.
class Input {
 public:
  using char_type = char;
  explicit Input(std::string_view* rest) : rest_(rest) {}
  std::char_traits<char>::int_type get_character() noexcept {
    if (rest_->empty())
      return std::char_traits<char>::eof();
    const char c = rest_->front();
    rest_->remove_prefix(1);
    return std::char_traits<char>::to_int_type(c);
  }

 private:
  std::string_view* rest_;
};
using Lexer = nlohmann::detail::lexer<Value, Input>;
using Parser = nlohmann::detail::parser<Value, Input>;

template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reach(Tag) { return Member; }
};
struct LexerText {
  using type = Value::string_t Lexer::*;
  friend type reach(LexerText);
};
struct LexerBytes {
  using type = std::vector<char> Lexer::*;
  friend type reach(LexerBytes);
};
struct LexerPosition {
  using type = nlohmann::detail::position_t Lexer::*;
  friend type reach(LexerPosition);
};
struct ParserLexer {
  using type = Lexer Parser::*;
  friend type reach(ParserLexer);
};
struct ParserToken {
  using type = Lexer::token_type Parser::*;
  friend type reach(ParserToken);
};
template struct Reach<LexerText, &Lexer::token_buffer>;
template struct Reach<LexerBytes, &Lexer::token_string>;
template struct Reach<LexerPosition, &Lexer::position>;
template struct Reach<ParserLexer, &Parser::m_lexer>;
template struct Reach<ParserToken, &Parser::last_token>;

bool sax_parse_wiping(std::string_view text, Builder& builder) {
  // The parser reads its first token as it is made: it is made over nothing, and starts again
  // from the first byte once the buffers have their room.
  std::string_view rest;
  Parser parser(Input(&rest), nullptr, true, false);
  Lexer& lexer = parser.*reach(ParserLexer{});
  auto& decoded = lexer.*reach(LexerText{});
  auto& bytes = lexer.*reach(LexerBytes{});
  struct Wipe {
    Value::string_t& decoded;
    std::vector<char>& bytes;
    ~Wipe() {
      explicit_bzero(decoded.data(), decoded.capacity());
      explicit_bzero(bytes.data(), bytes.capacity());
    }
  } wipe{decoded, bytes};
  decoded.reserve(text.size());
  bytes.reserve(text.size() + 1);
  rest = text;
  lexer.*reach(LexerPosition{}) = {};
  parser.*reach(ParserToken{}) = lexer.scan();
  return parser.sax_parse(&builder, /*strict=*/true);
}

std::expected<Value, ReadError> parse_into(std::string_view text, const ReadOptions& options,
                                           std::vector<Repeat>* repeats) {
  if (text.size() > options.max_bytes) {
    return std::unexpected(make_error(
        ReadErrorKind::too_large, "",
        fmt::format("the JSON is larger than the limit of {} bytes", options.max_bytes)));
  }
  // nlohmann skips a byte-order mark; a strict reader does not.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        make_error(ReadErrorKind::syntax, "", "invalid JSON at byte 0 (byte-order mark)"));
  }
  // nlohmann's lexer takes a NUL byte for the end of input and would accept "{}\0junk". A raw NUL
  // is never valid JSON, so parse up to it and report what follows as trailing.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    CALDERMOSS_CHECK(parse_into(text.substr(0, nul), options, repeats));
    return std::unexpected(
        make_error(ReadErrorKind::trailing, "",
                   fmt::format("unexpected content after the JSON value at byte {}", nul)));
  }
  Builder builder(options, repeats);
  bool ok = false;
  try {
    ok = sax_parse_wiping(text, builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || builder.error()) {
    if (builder.error())
      return std::unexpected(std::move(*builder.error()));
    return std::unexpected(make_error(ReadErrorKind::syntax, "", "invalid JSON"));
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

namespace {

void wipe_names(Value& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.get_ref<Value::object_t&>()) {
      explicit_bzero(const_cast<char*>(name.data()), name.size());
      wipe_names(member);
    }
  } else if (value.is_array()) {
    for (auto& element : value)
      wipe_names(element);
  }
}

// The copy's texts, names included, zeroed.
void wipe_copy(Value& value) {
  wipe_names(value);
  wipe_strings(value);
}

}  // namespace

std::expected<std::string, WriteError> write_canonical(const Value& value) {
  // Written through a sorted copy and the zeroing writer: what is signed or hashed may carry a
  // secret, and the copy is zeroed once written.
  return checked_dump(value, [&] {
    Value sorted = record::sorted(value);
    std::string text;
    try {
      text = dump_wiping(sorted);
    } catch (...) {
      wipe_copy(sorted);
      throw;
    }
    wipe_copy(sorted);
    return text;
  });
}

}  // namespace caldermoss::json
