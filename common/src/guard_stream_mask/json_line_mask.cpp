#include "guard_stream_mask/json_line_mask.hpp"

#include <string.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "guard_stream_protocol/guard_stream_protocol.hpp"
#include "text/text.hpp"

namespace caldermoss::guard_stream_mask {
namespace {

namespace protocol = guard_stream_protocol;

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 character at `p`, 0 when there is none in `left` bytes.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
  std::size_t n = 0;
  if (p[0] >= 0xC2 && p[0] <= 0xDF)
    n = 2;
  else if (p[0] >= 0xE0 && p[0] <= 0xEF)
    n = 3;
  else if (p[0] >= 0xF0 && p[0] <= 0xF4)
    n = 4;
  if (n == 0 || n > left)
    return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
  }
  if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] > 0x9F) ||
      (p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] > 0x8F))
    return 0;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool read_hex4(const char* p, const char* end, std::uint32_t& out) {
  if (end - p < 4)
    return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(p[i]);
    if (v < 0)
      return false;
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  return true;
}

// The UTF-8 bytes of `cp` in `out`: how many.
std::size_t encode_utf8(std::uint32_t cp, std::array<char, 4>& out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(wiping_allocator::ZeroingString& out, std::uint32_t cp) {
  std::array<char, 4> bytes{};
  out.append(bytes.data(), encode_utf8(cp, bytes));
}

// The writer spells these control characters with a letter; the others as \u00xx.
char short_escape(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
      return static_cast<char>(c);
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// The full walk reads such a string as JSON first.
bool may_hold_json(std::string_view text) {
  return !text.empty() && (text.front() == '"' || text.front() == '{' || text.front() == '[');
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Big-endian, so that comparing keys compares the first bytes in order; shorter names are
// padded with zeros, and equal keys are settled on the whole names.
std::uint64_t name_key(const char* p, std::size_t n) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
  };
  auto big_endian = [](auto v) {
    return std::endian::native == std::endian::little ? std::byteswap(v) : v;
  };
  if (n >= 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return big_endian(v);
  }
  if (n >= 4) {
    // Two loads that overlap in the middle: the bytes they share are the same.
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return (static_cast<std::uint64_t>(big_endian(a)) << 32) |
           (static_cast<std::uint64_t>(big_endian(b)) << (8 * (8 - n)));
  }
  if (n == 0)
    return 0;
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// The number at `p` as the full walk writes it back: `text` is a span of the input, or of
// `buffer` for a float. The position after it, or nullptr when it is not one the full walk
// would write alike.
const char* spell_number(const char* p, const char* end, std::array<char, 64>& buffer,
                         std::string_view& text) {
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative)
    ++p;
  if (p == end)
    return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p != end && digit(*p))
      ++p;
  } else {
    return nullptr;
  }
  const auto digits = static_cast<std::size_t>(p - start) - (negative ? 1u : 0u);
  bool fraction = false;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !digit(*p))
      return nullptr;
    while (p != end && digit(*p))
      ++p;
    fraction = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-'))
      ++p;
    if (p == end || !digit(*p))
      return nullptr;
    while (p != end && digit(*p))
      ++p;
    fraction = true;
  }
  text = std::string_view(start, static_cast<std::size_t>(p - start));
  if (!fraction) {
    // Integers are read as 64-bit values and written back as they stand, but for "-0"; one
    // beyond 64 bits is read as a double, as a float is.
    static constexpr std::string_view kMaxUnsigned = "18446744073709551615";
    static constexpr std::string_view kMaxNegative = "9223372036854775808";
    const auto magnitude = text.substr(negative ? 1 : 0);
    const auto limit = negative ? kMaxNegative : kMaxUnsigned;
    if (digits < limit.size() || (digits == limit.size() && magnitude <= limit)) {
      if (text == "-0")
        text = "0";
      return p;
    }
  }
  // A float is written back as the JSON library writes the double it was read as.
  double value = 0;
  const auto [ptr, ec] = std::from_chars(start, p, value);
  if (ec != std::errc() || ptr != p || !std::isfinite(value))
    return nullptr;
  const char* const written =
      nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  text = std::string_view(buffer.data(), static_cast<std::size_t>(written - buffer.data()));
  return p;
}

// Past the digits at `p`, eight at a time where the text has them.
const char* skip_digits(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
      v = std::byteswap(v);
    // A byte is a digit when its high half is 3 and adding 6 does not carry out of its low half.
    const std::uint64_t not_digit =
        ((v & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u) |
        (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u);
    if (not_digit != 0)
      return p + std::countr_zero(not_digit) / 8;
    p += 8;
  }
  while (p != end && digit(*p))
    ++p;
  return p;
}

// As name_key, by one load where the text reaches eight bytes past the name's start.
std::uint64_t quick_key(const char* p, std::size_t n, const char* end) {
  if (end - p < 8)
    return name_key(p, n);
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little)
    v = std::byteswap(v);
  if (n >= 8)
    return v;
  if (n == 0)
    return 0;
  return v & (~std::uint64_t{0} << (64 - 8 * n));
}

template <class Text>
void wipe_string(Text& text) {
  if (text.empty())
    return;
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// All the storage holds, a short string's own bytes included: for when it goes.
template <class Text>
void wipe_storage(Text& text) {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

// As assign, zeroing the storage first where the text would move it.
void assign_wiping(std::string& to, std::string_view text) {
  if (text.size() > to.capacity())
    wipe_storage(to);
  to.assign(text);
}

}  // namespace

void JsonLineMask::Tree::wipe() {
  // The decoded strings and numbers are the text's own bytes, values included.
  wipe_string(decoded);
  wipe_string(numbers);
}

void JsonLineMask::Tree::wipe_storage() {
  caldermoss::guard_stream_mask::wipe_storage(decoded);
  caldermoss::guard_stream_mask::wipe_storage(numbers);
}

JsonLineMask::JsonLineMask(const ValueIndex& index)
    : index_(index),
      watch_(detail::ByteStops::Kind::string, index.starts(), index.singles()),
      string_(detail::ByteStops::Kind::string, {}, {}),
      escape_(detail::ByteStops::Kind::escape, {}, {}),
      word_(std::make_unique<json::Value>(std::string())),
      type_word_(std::in_place) {
  placed_.resize(64);
  if (watch_.has_blocks()) {
    reach_ = static_cast<std::ptrdiff_t>(watch_.block_reach());
    one_pair_ = watch_.one_pair();
  }
  for (const auto& value : index.values()) {
    const auto v = value.reveal();
    if (!text::is_valid_utf8(v))
      raw_check_ = false;
    if (!v.empty() && std::string_view("0123456789-+.eE").find(v[0]) != std::string_view::npos)
      number_starts_ = true;
    if (!v.empty() &&
        ((static_cast<unsigned char>(v[0]) >= 0x80 && static_cast<unsigned char>(v[0]) < 0xC0) ||
         std::string_view("\"\\/bfnrtu0123456789abcdefABCDEF").find(v[0]) !=
             std::string_view::npos))
      inner_starts_ = true;
    if (v.find('"') != std::string_view::npos)
      quoted_values_ = true;
    if (!v.empty() && v[0] == '\\')
      backslash_starts_ = true;
  }
}

JsonLineMask::~JsonLineMask() {
  for (auto& tree : trees_)
    tree.wipe_storage();
  spare_.wipe_storage();
  wipe_storage(scanned_);
  wipe_storage(names_);
  wipe_storage(moved_);
  wipe_storage(word_->get_ref<std::string&>());
  wipe_storage(*type_word_);
}

bool JsonLineMask::mask(std::string_view line, bool claude, bool interrupt, std::string& out) {
  secret::note_stack_depth();
  out.clear();
  level_ = 0;
  Tree& tree = trees_[0];
  bool ok = read(tree, line);
  if (ok && (claude || interrupt) && tree.nodes[0].type == Type::object) {
    // Result lines and interrupt answers get fields back after masking.
    for (auto i = tree.nodes[0].first; i != 0; i = tree.nodes[i].next) {
      const Node& n = tree.nodes[i];
      if (std::string_view(n.name, n.name_size) != "type" || n.type != Type::string)
        continue;
      const std::string_view type(n.text, n.size);
      if (type == "result" || type == "control_response")
        ok = false;
    }
  }
  Step step = Step::full_walk;
  Out& written = outs_[0];
  if (ok) {
    written.clear();
    step = write_value(tree, 0, true, {}, 0, false, written);
  }
  tree.wipe();
  members_.clear();
  names_.clear();
  if (step != Step::done)
    return false;
  out.reserve(written.size() + 1);
  out.append(written.data(), written.size());
  out.push_back('\n');
  return true;
}

[[gnu::always_inline]] inline const char* JsonLineMask::quick_string(Tree& tree, const char* p,
                                                                     const char* end,
                                                                     Str& out) const {
#if defined(__SSE2__)
  // Most strings are short and plain: their closing quotation mark is the first byte of the
  // block that needs a look.
  if (watch_.has_blocks() && static_cast<std::size_t>(end - p) > watch_.block_reach()) {
    const char* const start = p + 1;
    const unsigned bits = watch_.block<detail::ByteStops::Kind::string>(start);
    if (bits != 0) {
      const auto n = static_cast<unsigned>(__builtin_ctz(bits));
      if (start[n] == '"') {
        out.text = start;
        out.raw = start;
        out.size = n;
        out.raw_size = n;
        out.clean = true;
        out.copy = true;
        return start + n + 1;
      }
    }
  }
#endif
  return read_string(tree, p, end, out);
}

bool JsonLineMask::read(Tree& tree, std::string_view text) {
  // The node storage is kept from text to text; `count` says how much of it this one uses.
  auto& nodes = tree.nodes;
  std::uint32_t count = 0;
  auto make = [&] {
    if (count == nodes.size())
      nodes.resize(std::max<std::size_t>(64, nodes.size() * 2));
    nodes[count] = Node{};
    return count++;
  };
  tree.decoded.clear();
  // Decoding never lengthens a string, so the spans into this buffer stay put.
  tree.decoded.reserve(text.size());
  tree.numbers.clear();
  // The open containers, innermost last.
  Frame* const frames = frames_.data();
  std::size_t top = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  // White space inside a container keeps it from being copied as it stands (conservatively:
  // any seen so far in the text).
  bool spaced = false;
  auto skip_space = [&] {
    // Lines are mostly written without white space: one compare says so.
    if (p == end || static_cast<unsigned char>(*p) > ' ')
      return;
    const char* const from = p;
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
      ++p;
    spaced = spaced || (p != from && top != 0);
  };
  // A finished value tells its container whether it comes out as it stands.
  auto finished = [&](const Node& n) {
    if (top == 0)
      return;
    Frame& f = frames[top - 1];
    f.verbatim = f.verbatim && n.verbatim;
    f.height = std::max<std::uint8_t>(f.height, static_cast<std::uint8_t>(n.height + 1));
  };
  std::uint32_t at = make();
  bool numbers = false;
  skip_space();
  for (;;) {
    // A value into nodes[at].
    if (p == end)
      return false;
    bool open = false;
    const char c = *p;
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      nodes[at].type = object ? Type::object : Type::array;
      nodes[at].raw = p;
      ++p;
      if (top == kDeepest)
        return false;
      frames[top++] = {at, 0, object};
      skip_space();
      if (p != end && *p == (object ? '}' : ']')) {
        ++p;
        --top;
        nodes[at].raw_size = static_cast<std::uint32_t>(p - nodes[at].raw);
        nodes[at].verbatim = !spaced;
      } else {
        open = true;
      }
    } else if (c == '"') {
      Str s;
      p = quick_string(tree, p, end, s);
      if (p == nullptr)
        return false;
      Node& n = nodes[at];
      n.type = Type::string;
      n.text = s.text;
      n.size = s.size;
      n.raw = s.raw;
      n.raw_size = s.raw_size;
      n.clean = s.clean;
      n.copy = s.copy;
      n.verbatim = s.copy && !may_hold_json({s.text, s.size});
    } else if (c == '-' || digit(c)) {
      p = read_number(tree, p, end, nodes[at]);
      if (p == nullptr)
        return false;
      numbers = numbers || nodes[at].number_text;
    } else {
      std::string_view word;
      if (c == 't')
        word = "true";
      else if (c == 'f')
        word = "false";
      else if (c == 'n')
        word = "null";
      if (word.empty() || static_cast<std::size_t>(end - p) < word.size() ||
          std::memcmp(p, word.data(), word.size()) != 0)
        return false;
      nodes[at].type = Type::literal;
      nodes[at].text = p;
      nodes[at].size = static_cast<std::uint32_t>(word.size());
      nodes[at].verbatim = true;
      p += word.size();
    }

    // After the value: close what ends here, up to the next member or element.
    if (!open) {
      finished(nodes[at]);
      for (;;) {
        skip_space();
        if (top == 0)
          break;
        if (p == end)
          return false;
        const Frame& f = frames[top - 1];
        if (*p == ',') {
          ++p;
          skip_space();
          break;
        }
        if (*p != (f.object ? '}' : ']'))
          return false;
        ++p;
        Node& closed = nodes[f.node];
        closed.raw_size = static_cast<std::uint32_t>(p - closed.raw);
        closed.verbatim = f.verbatim && !spaced;
        closed.height = f.height;
        --top;
        finished(closed);
      }
      if (top == 0)
        break;
    }

    // The next member or element.
    Frame& f = frames[top - 1];
    Str name;
    if (f.object) {
      if (p == end || *p != '"')
        return false;
      p = quick_string(tree, p, end, name);
      if (p == nullptr)
        return false;
      skip_space();
      if (p == end || *p != ':')
        return false;
      ++p;
      skip_space();
    }
    const auto child = make();
    Node& node = nodes[child];
    if (f.object) {
      node.name = name.text;
      node.name_size = name.size;
      node.name_plain = name.clean && name.text == name.raw;
      node.name_clean = name.clean;
      node.key = name_key(name.text, name.size);
      // As it stands only with its names plain and already in order, each after the last.
      if (f.verbatim) {
        const std::string_view here(name.text, name.size);
        bool after = true;
        if (f.last != 0) {
          const Node& last = nodes[f.last];
          after = last.key < node.key ||
                  (last.key == node.key && std::string_view(last.name, last.name_size) < here);
        }
        f.verbatim = after && node.name_plain && !may_hold_json(here);
      }
    }
    if (f.last != 0)
      nodes[f.last].next = child;
    else
      nodes[f.node].first = child;
    f.last = child;
    at = child;
  }
  if (p != end)
    return false;
  tree.used = count;
  if (numbers) {
    for (std::uint32_t i = 0; i < count; ++i) {
      Node& n = nodes[i];
      if (n.number_text)
        n.text = tree.numbers.data() + n.number_at;
    }
  }
  return true;
}

// The position after the closing quotation mark, or nullptr when the string is not one.
const char* JsonLineMask::read_string(Tree& tree, const char* p, const char* end, Str& out) const {
  ++p;  // the opening quotation mark
  const char* const start = p;
  const char* run = p;
  bool clean = true;
  bool canonical = true;
  // Plain strings are spans of the text itself; only a string with escapes is decoded.
  std::size_t from = std::string::npos;
  for (;;) {
    using Kind = detail::ByteStops::Kind;
    p = clean ? watch_.find_as<Kind::string>(p, end) : string_.find_as<Kind::string>(p, end);
    if (p == end)
      return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (from != std::string::npos)
        tree.decoded.append(run, static_cast<std::size_t>(p - run));
      break;
    }
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    if (c >= 0x80) {
      const auto n = utf8_length(reinterpret_cast<const unsigned char*>(p), rest.size());
      if (n == 0)
        return nullptr;
      if (clean && index_.may_begin(rest, 0))
        clean = false;
      p += n;
      continue;
    }
    if (c != '\\') {
      if (c < 0x20)
        return nullptr;  // a raw control character
      if (index_.may_begin(rest, 0))
        clean = false;
      ++p;
      continue;
    }
    // Every value's JSON-escaped form is a value too, so checking the escapes as they stand
    // finds every value in the decoded text, as long as they are spelled as the writer would.
    if (clean && index_.may_begin(rest, 0))
      clean = false;
    if (from == std::string::npos)
      from = tree.decoded.size();
    tree.decoded.append(run, static_cast<std::size_t>(p - run));
    if (end - p < 2)
      return nullptr;
    const char e = p[1];
    p += 2;
    switch (e) {
      case '\\':
        if (backslash_starts_)
          clean = false;
        tree.decoded.push_back(e);
        break;
      case '"':
        tree.decoded.push_back(e);
        break;
      case '/':
        tree.decoded.push_back(e);
        canonical = false;
        break;
      case 'b':
        tree.decoded.push_back('\b');
        break;
      case 'f':
        tree.decoded.push_back('\f');
        break;
      case 'n':
        tree.decoded.push_back('\n');
        break;
      case 'r':
        tree.decoded.push_back('\r');
        break;
      case 't':
        tree.decoded.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(p, end, cp))
          return nullptr;
        if (cp >= 0x20 || short_escape(static_cast<unsigned char>(cp)) != 0 || p[0] != '0' ||
            p[1] != '0' || p[2] != kHex[cp >> 4] || p[3] != kHex[cp & 0xF])
          canonical = false;
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return nullptr;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, low) ||
              low < 0xDC00 || low > 0xDFFF)
            return nullptr;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(tree.decoded, cp);
        break;
      }
      default:
        return nullptr;
    }
    run = p;
  }
  out.raw = start;
  out.raw_size = static_cast<std::uint32_t>(p - start);
  if (from == std::string::npos) {
    out.text = start;
    out.size = out.raw_size;
  } else {
    out.text = tree.decoded.data() + from;
    out.size = static_cast<std::uint32_t>(tree.decoded.size() - from);
    if (!canonical || !raw_check_)
      clean = clean_text({out.text, out.size});
  }
  out.clean = clean;
  out.copy = clean && canonical;
  return p + 1;  // past the closing quotation mark
}

bool JsonLineMask::clean_text(std::string_view text) const {
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = index_.next_stop(p, end)) != end) {
    if (index_.may_begin(std::string_view(p, static_cast<std::size_t>(end - p)), 0))
      return false;
    ++p;
  }
  return true;
}

// The position after the number, or nullptr when it is not one the full walk would write alike.
const char* JsonLineMask::read_number(Tree& tree, const char* p, const char* end, Node& node) {
  std::array<char, 64> buffer;
  std::string_view text;
  const char* const after = spell_number(p, end, buffer, text);
  if (after == nullptr)
    return nullptr;
  node.type = Type::number;
  node.clean = !number_starts_ || clean_text(text);
  node.size = static_cast<std::uint32_t>(text.size());
  if (text.data() != buffer.data()) {
    node.text = text.data();
    node.verbatim =
        node.clean && text.data() == p && text.size() == static_cast<std::size_t>(after - p);
    return after;
  }
  node.number_at = static_cast<std::uint32_t>(tree.numbers.size());
  node.number_text = true;
  tree.numbers.append(text);
  ::explicit_bzero(buffer.data(), buffer.size());
  return after;
}

void JsonLineMask::append_quoted(Out& out, std::string_view text) const {
  out.put('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* q = escape_.find(p, end);
    out.put(p, static_cast<std::size_t>(q - p));
    if (q == end)
      break;
    const auto c = static_cast<unsigned char>(*q);
    char* w = out.room(6);
    *w++ = '\\';
    if (const char e = short_escape(c); e != 0) {
      *w++ = e;
    } else {
      *w++ = 'u';
      *w++ = '0';
      *w++ = '0';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 0xF];
    }
    out.commit(w);
    p = q + 1;
  }
  out.put('"');
}

bool JsonLineMask::write_masked(std::string_view text, Out& out) {
  scanned_.clear();
  auto consumed = scan_into(index_, text, text.size(), scanned_);
  const bool whole = consumed && *consumed == text.size();
  if (whole)
    append_quoted(out, scanned_);
  wipe_string(scanned_);
  return whole;
}

void JsonLineMask::write_text(const Node& node, Out& out) {
  if (node.copy) {
    char* w = out.room(node.raw_size + 2);
    *w++ = '"';
    copy(w, node.raw, node.raw_size);
    w += node.raw_size;
    *w++ = '"';
    out.commit(w);
  } else {
    append_quoted(out, {node.text, node.size});
  }
}

bool JsonLineMask::write_number(const Node& node, Out& out) {
  const std::string_view text(node.text, node.size);
  if (node.clean) {
    out.put(text);
    return true;
  }
  // A number that holds a value goes on as a string of the masked text.
  scanned_.clear();
  auto consumed = scan_into(index_, text, text.size(), scanned_);
  const bool whole = consumed && *consumed == text.size();
  if (whole && scanned_ == text)
    out.put(text);
  else if (whole)
    append_quoted(out, scanned_);
  wipe_string(scanned_);
  return whole;
}

JsonLineMask::Step JsonLineMask::write_string(const Node& node, int depth, Out& out) {
  const std::string_view text(node.text, node.size);
  if (may_hold_json(text))
    return write_nested(node, depth, out);
  if (node.clean) {
    write_text(node, out);
    return Step::done;
  }
  return write_masked(text, out) ? Step::done : Step::full_walk;
}

JsonLineMask::Step JsonLineMask::write_nested(const Node& node, int depth, Out& out) {
  secret::note_stack_depth();
  const std::string_view text(node.text, node.size);
  if (depth + 2 > kWalkLimit || level_ + 1 >= kLevels)
    return Step::full_walk;
  Tree& tree = trees_[level_ + 1];
  Out& written = outs_[level_ + 1];
  Step step = Step::full_walk;
  if (read(tree, text)) {
    written.clear();
    ++level_;
    // Inside a string everything is data; members keep the order of their names as read.
    step = write_value(tree, 0, false, {}, depth + 2, true, written);
    --level_;
  }
  tree.wipe();
  if (step == Step::full_walk)
    return step;
  if (step == Step::text) {
    if (node.clean) {
      write_text(node, out);
      return Step::done;
    }
    return write_masked(text, out) ? Step::done : Step::full_walk;
  }
  // The JSON as written is read as text too, as the full walk reads it: a value may run across
  // what the walk reads apart, such as a word and the quotation mark that ends its string.
  const std::string_view made(written.data(), written.size());
  if (clean_text(made)) {
    append_quoted(out, made);
    return Step::done;
  }
  return write_masked(made, out) ? Step::done : Step::full_walk;
}

bool JsonLineMask::holds_no_value(std::string_view text, int depth) {
  secret::note_stack_depth();
  if (level_ + 1 >= kLevels)
    return false;
  Tree& tree = trees_[level_ + 1];
  bool none = read(tree, text) && depth + 2 + tree.nodes[0].height <= kWalkLimit;
  for (std::uint32_t i = 0; none && i < tree.used; ++i) {
    const Node& n = tree.nodes[i];
    if (n.name != nullptr && (!n.name_clean || may_hold_json({n.name, n.name_size})))
      none = false;
    else if (n.type == Type::string && (!n.clean || may_hold_json({n.text, n.size})))
      none = false;
    else if (n.type == Type::number && !n.clean)
      none = false;
  }
  if (none) {
    // Nor in the JSON as data writes it, read as text.
    Out& written = outs_[level_ + 1];
    written.clear();
    ++level_;
    none = write_value(tree, 0, false, {}, depth + 2, true, written) == Step::done &&
           clean_text({written.data(), written.size()});
    --level_;
  }
  tree.wipe();
  return none;
}

JsonLineMask::Step JsonLineMask::write_value(Tree& tree, std::uint32_t at, bool in_protocol,
                                             std::string_view enclosing, int depth, bool inner,
                                             Out& out) {
  if (depth > kWalkLimit)
    return Step::full_walk;
  secret::note_stack_depth();
  const Node& node = tree.nodes[at];
  if (node.verbatim && depth + node.height <= kWalkLimit &&
      (node.type == Type::object || node.type == Type::array)) {
    // Walked and written, it would come out as it was read.
    out.put(node.raw, node.raw_size);
    return Step::done;
  }
  switch (node.type) {
    case Type::string:
      return write_string(node, depth, out);
    case Type::number:
      return write_number(node, out) ? Step::done : Step::full_walk;
    case Type::literal:
      out.put(node.text, node.size);
      return Step::done;
    case Type::object:
      return write_object(tree, at, in_protocol, enclosing, depth, inner, out);
    case Type::array:
      break;
  }
  out.put('[');
  for (auto i = node.first; i != 0; i = tree.nodes[i].next) {
    const Node& element = tree.nodes[i];
    if (i != node.first)
      out.put(',');
    if (element.type == Type::string && element.copy &&
        !may_hold_json({element.text, element.size})) {
      write_text(element, out);
      continue;
    }
    const Step step = write_value(tree, i, in_protocol, enclosing, depth + 1, inner, out);
    if (step != Step::done)
      return step;
  }
  out.put(']');
  return Step::done;
}

bool JsonLineMask::control_word(std::string_view name, std::string_view text,
                                std::string_view enclosing, const Node* type_node) {
  static const std::optional<std::string> kNoType;
  auto& word = word_->get_ref<std::string&>();
  assign_wiping(word, text);
  if (type_node != nullptr)
    assign_wiping(*type_word_, {type_node->text, type_node->size});
  const bool control =
      protocol::control_field(name, *word_, enclosing, type_node ? type_word_ : kNoType);
  ::explicit_bzero(word.data(), word.size());
  ::explicit_bzero(type_word_->data(), type_word_->size());
  return control;
}

JsonLineMask::Step JsonLineMask::write_object(Tree& tree, std::uint32_t at, bool in_protocol,
                                              std::string_view enclosing, int depth, bool inner,
                                              Out& out) {
  secret::note_stack_depth();
  const Node& node = tree.nodes[at];
  const std::size_t base = members_.size();
  const std::size_t names_mark = names_.size();
  struct Done {
    JsonLineMask& mask;
    std::size_t base;
    std::size_t names_mark;
    ~Done() {
      mask.members_.resize(base);
      mask.names_.resize(names_mark);
    }
  } done{*this, base, names_mark};

  const Node* type_node = nullptr;
  // Each member goes to its place as it is made: objects are small, and a member is not read
  // back while its own stores are still on the way.
  // Two names that mask alike are the full walk's fault to report; inside a string, a name
  // given twice means the string is not read as JSON at all. A name equal to one before it
  // comes to rest just after it.
  auto insert = [&](std::uint64_t key, const char* name, std::uint32_t size, std::uint32_t node_at,
                    std::uint32_t masked_at, bool masked) {
    members_.emplace_back();
    std::size_t hole = members_.size() - 1;
    const Member made{key, name, size, node_at, masked_at, masked};
    while (hole > base && member_less(made, members_[hole - 1])) {
      members_[hole] = members_[hole - 1];
      --hole;
    }
    members_[hole] = made;
    return hole == base || members_[hole - 1].key != key ||
           member_name(members_[hole - 1]) != member_name(made);
  };
  const Step repeated = inner ? Step::text : Step::full_walk;
  for (auto i = node.first; i != 0; i = tree.nodes[i].next) {
    const Node& member = tree.nodes[i];
    const std::string_view name(member.name, member.name_size);
    if (member.type == Type::string && name == "type")
      type_node = &member;
    if (may_hold_json(name))
      return Step::full_walk;
    if (member.name_plain) {
      if (!insert(member.key, name.data(), member.name_size, i, 0, false))
        return repeated;
      continue;
    }
    const auto mark = names_.size();
    auto consumed = scan_into(index_, name, name.size(), names_);
    if (!consumed || *consumed != name.size())
      return Step::full_walk;
    const std::string_view masked(names_.data() + mark, names_.size() - mark);
    // Inside a string names are ordered as read: a masked one changes that order.
    if (inner && masked != name)
      return Step::full_walk;
    if (!insert(name_key(masked.data(), masked.size()), nullptr,
                static_cast<std::uint32_t>(masked.size()), i, static_cast<std::uint32_t>(mark),
                true))
      return repeated;
  }

  out.put('{');
  const std::size_t end = members_.size();
  for (std::size_t k = base; k < end; ++k) {
    // Field by field: a string holding JSON below adds members of its own.
    const std::uint32_t m_node = members_[k].node;
    const bool m_masked = members_[k].masked;
    const char* const m_name = members_[k].name;
    const std::uint32_t m_size = members_[k].size;
    const Node& member = tree.nodes[m_node];
    const std::string_view name(member.name, member.name_size);
    const bool plain_string =
        member.type == Type::string && member.copy && !may_hold_json({member.text, member.size});
    if (!m_masked && (plain_string || member.type == Type::literal ||
                      (member.type == Type::number && member.clean))) {
      // The common member, written in one piece.
      const bool quoted = member.type == Type::string;
      const char* text = quoted ? member.raw : member.text;
      const std::size_t size = quoted ? member.raw_size : member.size;
      char* w = out.room(m_size + size + 6);
      if (k != base)
        *w++ = ',';
      *w++ = '"';
      copy(w, m_name, m_size);
      w += m_size;
      *w++ = '"';
      *w++ = ':';
      if (quoted)
        *w++ = '"';
      copy(w, text, size);
      w += size;
      if (quoted)
        *w++ = '"';
      out.commit(w);
      continue;
    }
    if (k != base)
      out.put(',');
    if (m_masked) {
      append_quoted(out, member_name(members_[k]));
    } else {
      char* w = out.room(m_size + 2);
      *w++ = '"';
      copy(w, m_name, m_size);
      w += m_size;
      *w++ = '"';
      out.commit(w);
    }
    out.put(':');
    Step step = Step::done;
    if (member.type == Type::string) {
      const std::string_view text(member.text, member.size);
      // A clean string comes out the same whether it is a protocol word or data, unless as
      // data it would be read as JSON: only the other strings ask what they are.
      if (member.clean && !may_hold_json(text)) {
        write_text(member, out);
        continue;
      }
      if (in_protocol && control_word(name, text, enclosing, type_node)) {
        // A protocol word is kept as written, unless it carries a value: in its text, or in
        // the JSON it holds, which the full walk reads as data.
        if (may_hold_json(text) && !holds_no_value(text, depth + 1))
          return Step::full_walk;
        if (!write_masked(text, out))
          return Step::full_walk;
        continue;
      }
      if (depth + 1 > kWalkLimit)
        return Step::full_walk;
      step = write_string(member, depth + 1, out);
    } else if (member.type != Type::object && member.type != Type::array) {
      step = write_value(tree, m_node, false, name, depth + 1, inner, out);
    } else {
      const bool data = !in_protocol || protocol::data_field(name);
      step = write_value(tree, m_node, !data, name, depth + 1, inner, out);
    }
    if (step != Step::done)
      return step;
  }
  out.put('}');
  return Step::done;
}

// From `p`, inside a string, past the bytes that need no look: where the scan stopped, the
// closing quotation mark when the string is plain. Everything before the position returned
// begins no value and needs no escape. The stops of 64 bytes are found at once and kept, so
// that the strings after this one in them cost a shift, not a scan of their own.
template <bool kOnePair>
[[gnu::always_inline]] inline const char* JsonLineMask::plain_run(Window& window, const char* p,
                                                                  const char* end) const {
#if defined(__SSE2__)
  constexpr std::size_t kBlock = detail::ByteStops::kVectorBytes;
  for (int windows = 0; windows < kPlainWindows; ++windows) {
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(p) - window.at;
    if (off < Window::kBytes) {
      if (const std::uint64_t bits = window.bits >> off; bits != 0)
        return p + std::countr_zero(bits);
      p += Window::kBytes - off;
    }
    // Blocks compared by pairs read one byte past their end.
    if (reach_ == kNoBlocks || end - p <= static_cast<std::ptrdiff_t>(Window::kBytes))
      return p;
    using Kind = detail::ByteStops::Kind;
    const std::uint64_t bits =
        static_cast<std::uint64_t>(watch_.block<Kind::string, kOnePair>(p)) |
        static_cast<std::uint64_t>(watch_.block<Kind::string, kOnePair>(p + kBlock)) << 16 |
        static_cast<std::uint64_t>(watch_.block<Kind::string, kOnePair>(p + 2 * kBlock)) << 32 |
        static_cast<std::uint64_t>(watch_.block<Kind::string, kOnePair>(p + 3 * kBlock)) << 48;
    window.at = reinterpret_cast<std::uintptr_t>(p);
    window.bits = bits;
    // The stop is taken from the fresh bits, not read back from the window.
    if (bits != 0)
      return p + std::countr_zero(bits);
    p += Window::kBytes;
  }
#endif
  return p;
}

// The first byte from `p` that the string scan must look at, past first bytes of values that
// turn out not to begin one.
[[gnu::always_inline]] inline const char* JsonLineMask::plain_stop(const char* p,
                                                                   const char* end) const {
  auto stops = [&](const char* q) {
    const auto c = static_cast<unsigned char>(*q);
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x80 ||
           index_.may_begin(std::string_view(q, static_cast<std::size_t>(end - q)), 0);
  };
#if defined(__SSE2__)
  if (reach_ != kNoBlocks) {
    while (end - p >= reach_) {
      const unsigned bits = watch_.block<detail::ByteStops::Kind::string>(p);
      if (bits == 0) {
        p += detail::ByteStops::kVectorBytes;
        continue;
      }
      const char* const q = p + __builtin_ctz(bits);
      if (stops(q))
        return q;
      p = q + 1;
    }
  }
#endif
  for (; p != end; ++p) {
    if (watch_.stops_at(static_cast<unsigned char>(*p)) && stops(p))
      return p;
  }
  return p;
}

// Writes the string at `p` (its opening quotation mark) as the full walk would: as it stands
// when no value may begin in it and its escapes are the writer's own, else through the full
// string reader. The position after it, or nullptr for a string the one pass leaves alone.
// The bytes before `plain` are known to need no look.
const char* JsonLineMask::pass_string(const char* p, const char* plain, const char* end, Out& out) {
  const char* const start = p + 1;
  const char* q = plain;
  bool clean = true;
  bool own_escapes = true;
  bool escapes = false;
  bool slashes = false;  // escaped solidus, which the writer spells as it stands
  written_proven_ = false;
  // The scan passes over the bytes inside a character or an escape: where a value may begin at
  // one of them, the string as written is left to the line's last check.
  bool inside = false;
  auto look_inside = [&](std::size_t n) {
    if (!inner_starts_ || inside)
      return;
    for (const char* r = q + 1; r < q + n && r < end; ++r) {
      if (index_.may_begin(std::string_view(r, static_cast<std::size_t>(end - r)), 0))
        inside = true;
    }
  };
  for (;;) {
    q = clean ? plain_stop(q, end) : string_.find_as<detail::ByteStops::Kind::string>(q, end);
    if (q == end)
      return nullptr;
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"')
      break;
    const std::string_view rest(q, static_cast<std::size_t>(end - q));
    if (clean && index_.may_begin(rest, 0))
      clean = false;
    if (c >= 0x80) {
      const auto n = utf8_length(reinterpret_cast<const unsigned char*>(q), rest.size());
      if (n == 0)
        return nullptr;
      look_inside(n);
      q += n;
      continue;
    }
    if (c < 0x20)
      return nullptr;
    if (c != '\\') {
      ++q;
      continue;
    }
    escapes = true;
    if (rest.size() < 2)
      return nullptr;
    switch (q[1]) {
      case '\\':
        if (backslash_starts_)
          clean = false;
        look_inside(2);
        q += 2;
        break;
      case '"':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        look_inside(2);
        q += 2;
        break;
      case '/':
        slashes = true;
        q += 2;
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(q + 2, end, cp))
          return nullptr;
        if (cp >= 0x20 || short_escape(static_cast<unsigned char>(cp)) != 0 || q[2] != '0' ||
            q[3] != '0' || q[4] != kHex[cp >> 4] || q[5] != kHex[cp & 0xF])
          own_escapes = false;
        look_inside(6);
        q += 6;
        break;
      }
      default:
        own_escapes = false;
        q += 2;
        break;
    }
  }
  const auto size = static_cast<std::size_t>(q - start);
  const bool looks_json = size > 0 && (*start == '{' || *start == '[' ||
                                       (*start == '\\' && size > 1 && start[1] == '"'));
  if (clean && own_escapes && !slashes && (raw_check_ || !escapes) && !looks_json) {
    char* w = out.room(size + 2);
    *w++ = '"';
    copy(w, start, size);
    w += size;
    *w++ = '"';
    out.commit(w);
    written_proven_ = !inside;
    return q + 1;
  }
  if (slashes && clean && own_escapes && raw_check_ && !looks_json) {
    // Written with its solidus unescaped, the string is spelled as the writer spells its
    // decoded text, so every value in that text shows in it as its escaped form.
    char* const from = out.room(size + 2);
    char* w = from;
    *w++ = '"';
    for (const char* r = start; r != q;) {
      const char* const slash =
          static_cast<const char*>(std::memchr(r, '\\', static_cast<std::size_t>(q - r)));
      const char* const stop = slash == nullptr ? q : slash;
      copy(w, r, static_cast<std::size_t>(stop - r));
      w += stop - r;
      if (stop == q)
        break;
      if (stop[1] == '/') {
        *w++ = '/';
      } else {
        *w++ = '\\';
        *w++ = stop[1];
      }
      r = stop + 2;
    }
    // Looked at with its closing quotation mark, so that its last byte is not taken for the
    // start of a value for want of the byte after it.
    *w++ = '"';
    if (clean_text({from + 1, static_cast<std::size_t>(w - from - 1)})) {
      out.commit(w);
      written_proven_ = true;  // every byte as written was looked at
      return q + 1;
    }
    // Only masked output stays in the buffer.
    ::explicit_bzero(from, static_cast<std::size_t>(w - from));
  }
  if (looks_json)
    return nullptr;
  if (!escapes) {
    // Its text is its bytes, and the masked text wants no escape: masked as it stands.
    scanned_.clear();
    auto consumed = scan_into(index_, {start, size}, size, scanned_);
    if (!consumed || *consumed != size) {
      wipe_string(scanned_);
      return nullptr;
    }
    char* w = out.room(scanned_.size() + 2);
    *w++ = '"';
    copy(w, scanned_.data(), scanned_.size());
    w += scanned_.size();
    *w++ = '"';
    out.commit(w);
    wipe_string(scanned_);
    // The scan tried every value at every character it kept, so only a value that runs on past
    // the closing quotation mark, or begins inside a character, could stand in what it wrote.
    written_proven_ = !inner_starts_ && !quoted_values_;
    return q + 1;
  }
  // Decoded, checked on its text, and masked where a value may stand.
  Str s;
  spare_.decoded.clear();
  const char* const after = read_string(spare_, p, end, s);
  bool ok = after != nullptr && !may_hold_json({s.text, s.size});
  if (ok) {
    if (!s.clean)
      ok = write_masked({s.text, s.size}, out);
    else if (s.copy)
      out.put(p, static_cast<std::size_t>(after - p));
    else
      append_quoted(out, {s.text, s.size});
  }
  wipe_string(spare_.decoded);
  return ok ? after : nullptr;
}

const char* JsonLineMask::pass_number(const char* p, const char* end, Out& out) {
  std::array<char, 64> buffer;
  std::string_view text;
  const char* const after = spell_number(p, end, buffer, text);
  // A number that holds a value is the other reader's to turn into a string.
  const bool ok = after != nullptr && (!number_starts_ || clean_text(text));
  if (ok)
    out.put(text);
  if (text.data() == buffer.data())
    ::explicit_bzero(buffer.data(), buffer.size());
  return ok ? after : nullptr;
}

// Puts the members of the object opened at `open` in order of their names; false for a name
// given twice, which the other readers report.
bool JsonLineMask::reorder(Placed* first, Placed* last, std::size_t open, char* base,
                           std::size_t written) {
  for (Placed* i = first + 1; i < last; ++i) {
    const Placed made = *i;
    Placed* hole = i;
    while (hole > first && placed_less(made, hole[-1])) {
      *hole = hole[-1];
      --hole;
    }
    *hole = made;
    // Sorted so far: a name given twice lands next to its twin.
    if (hole > first && !placed_less(hole[-1], made))
      return false;
  }
  // The members are copied back in blocks: the bytes a block carries past a member's end are
  // masked output, overwritten by the next member or lying past the end of the line, where the
  // output has the slack for them.
  const std::size_t from = open + 1;
  const std::size_t size = written - from;
  if (moved_.size() < size + detail::kBlockSlack)
    moved_.resize(std::max(size + detail::kBlockSlack, 2 * moved_.size()));
  std::memcpy(moved_.data(), base + from, size);
  char* w = base + from;
  for (Placed* i = first; i < last; ++i) {
    if (i != first)
      *w++ = ',';
    const std::size_t n = i->end - i->start;
    const char* const member = moved_.data() + (i->start - from);
    if (n <= 2 * detail::kBlockSlack)
      detail::copy_blocks(w, member, n);
    else
      std::memcpy(w, member, n);
    w += n;
  }
  return true;
}

bool JsonLineMask::quick(std::string_view text, bool final, bool claude, bool interrupt,
                         std::size_t& used, Out& out) {
  // The one pass's frame lies below this one: noted from here, so that its loop keeps the
  // register the note would take.
  secret::note_stack_depth(kQuickFrameBytes);
  const std::size_t mark = out.size();
  proven_ = true;
  // Result lines and interrupt answers get fields back after masking: the other readers take
  // them, so their type is watched for.
  const bool watch = claude || interrupt;
  bool made = false;
  if (one_pair_)
    made = watch ? quick_as<true, true>(text, final, used, out)
                 : quick_as<false, true>(text, final, used, out);
  else
    made = watch ? quick_as<true, false>(text, final, used, out)
                 : quick_as<false, false>(text, final, used, out);
  if (!made)
    out.commit(out.data() + mark);
  return made;
}

template <bool kWatchType, bool kOnePair>
bool JsonLineMask::quick_as(std::string_view text, bool final, std::size_t& used, Out& out) {
  // Members in a plain array, grown by hand: most lines never grow it.
  Placed* placed = placed_.data();
  std::size_t placed_count = 0;
  std::size_t placed_room = placed_.size();
  std::array<Open, kQuickDepth> opens;
  std::size_t top = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  // Plain tokens come out no longer than they went in, so with room for the rest of the text
  // they are written without a check each; the rest write through `out` and make room again.
  // Offsets are kept from the start of `out`, which may hold lines before this one.
  char* base = out.room(text.size() + kSlack) - out.size();
  char* w = base + out.size();
  auto at = [&] { return static_cast<std::uint32_t>(w - base); };
  auto through_out = [&](auto write) {
    out.commit(w);
    write();
    base = out.room(static_cast<std::size_t>(end - p) + kSlack) - out.size();
    w = base + out.size();
  };
  // The line feed ends the line: it is not white space inside it.
  auto space = [&] {
    // Lines are mostly written without white space: one compare says so.
    if (p == end || static_cast<unsigned char>(*p) > ' ')
      return;
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\r'))
      ++p;
  };
  Window window;
  bool type_member = false;
  bool want_name = false;
  space();
  for (;;) {
    // White space is skipped where a token is looked for and not found, so that lines written
    // without it pay no check for it.
    if (want_name) {
      if (p == end || *p != '"') {
        space();
        if (p == end || *p != '"')
          return false;
      }
      const char* const name = p + 1;
      const char* q = plain_run<kOnePair>(window, name, end);
      if (q == end || *q != '"')
        q = plain_stop(q, end);
      // Names with escapes, wide characters or a value in them are the other readers' work.
      if (q == end || *q != '"')
        return false;
      const auto size = static_cast<std::uint32_t>(q - name);
      if (size > 0 && (*name == '{' || *name == '['))
        return false;
      Open& o = opens[top - 1];
      if (placed_count == placed_room) {
        placed_room *= 2;
        placed_.resize(placed_room);
        placed = placed_.data();
      }
      Placed& made = placed[placed_count];
      made.key = quick_key(name, size, end);
      made.name = name;
      made.size = size;
      made.start = at();
      if (placed_count > o.base && !placed_less(placed[placed_count - 1], made)) {
        if (!placed_less(made, placed[placed_count - 1]))
          return false;
        o.sorted = false;
      }
      ++placed_count;
      if (q + 1 != end && q[1] == ':') {
        // `"name":` as it stands, in one copy.
        copy(w, p, size + 3);
        w += size + 3;
        p = q + 2;
      } else {
        *w++ = '"';
        copy(w, name, size);
        w += size;
        *w++ = '"';
        *w++ = ':';
        p = q + 1;
        space();
        if (p == end || *p != ':')
          return false;
        ++p;
      }
      if constexpr (kWatchType)
        type_member = top == 1 && size == 4 && std::memcmp(name, "type", 4) == 0;
      want_name = false;
    }
    if (p == end)
      return false;
    if (static_cast<unsigned char>(*p) <= ' ') {
      space();
      if (p == end)
        return false;
    }
    const char c = *p;
    bool closed = true;
    if (c == '{' || c == '[') {
      if (top == kQuickDepth)
        return false;
      const bool object = c == '{';
      opens[top++] = {at(), static_cast<std::uint32_t>(placed_count), object, true};
      *w++ = c;
      ++p;
      space();
      if (p != end && *p == (object ? '}' : ']')) {
        *w++ = *p;
        ++p;
        --top;
      } else {
        closed = false;
        want_name = object;
      }
    } else if (c == '"') {
      const char* const raw = p + 1;
      const char* const q = plain_run<kOnePair>(window, raw, end);
      if (q != end && *q == '"' && (q == raw || (*raw != '{' && *raw != '['))) {
        // With its quotation marks, as it stands.
        const auto size = static_cast<std::size_t>(q + 1 - p);
        copy(w, p, size);
        w += size;
        p = q + 1;
      } else {
        const char* after = nullptr;
        through_out([&] { after = pass_string(p, q, end, out); });
        if (after == nullptr)
          return false;
        p = after;
        proven_ = proven_ && written_proven_;
      }
      if (kWatchType && type_member) {
        const std::string_view word(raw, static_cast<std::size_t>(p - 1 - raw));
        if (word == "result" || word == "control_response" ||
            word.find('\\') != std::string_view::npos)
          return false;
      }
    } else if (c == '-' || digit(c)) {
      // Most numbers are short integers, copied as they stand.
      const char* q = p + (c == '-' ? 1 : 0);
      const char* const digits = q;
      q = skip_digits(q, end);
      const auto n = q - digits;
      if (!number_starts_ && n > 0 && n <= 18 && (*digits != '0' || (n == 1 && digits == p)) &&
          (q == end || (*q != '.' && *q != 'e' && *q != 'E'))) {
        const auto size = static_cast<std::size_t>(q - p);
        copy(w, p, size);
        w += size;
        p = q;
      } else {
        const char* after = nullptr;
        through_out([&] { after = pass_number(p, end, out); });
        if (after == nullptr)
          return false;
        p = after;
      }
    } else {
      std::string_view word;
      if (c == 't')
        word = "true";
      else if (c == 'f')
        word = "false";
      else if (c == 'n')
        word = "null";
      if (word.empty() || static_cast<std::size_t>(end - p) < word.size() ||
          std::memcmp(p, word.data(), word.size()) != 0)
        return false;
      copy(w, word.data(), word.size());
      w += word.size();
      p += word.size();
    }
    type_member = false;
    if (!closed)
      continue;
    // After a value: close what ends here, up to the next member or element.
    for (;;) {
      if (top == 0) {
        space();
        break;
      }
      if (p == end)
        return false;
      Open& o = opens[top - 1];
      if (*p == ',') {
        if (o.object)
          placed[placed_count - 1].end = at();
        *w++ = ',';
        ++p;
        want_name = o.object;
        break;
      }
      if (*p != (o.object ? '}' : ']')) {
        const char* const before = p;
        space();
        if (p == before)
          return false;
        continue;
      }
      ++p;
      if (o.object) {
        placed[placed_count - 1].end = at();
        if (!o.sorted && !reorder(placed + o.base, placed + placed_count, o.at, base, at()))
          return false;
        placed_count = o.base;
      }
      *w++ = o.object ? '}' : ']';
      --top;
    }
    if (top == 0)
      break;
  }
  if (p == end) {
    if (!final)
      return false;
    used = text.size();
  } else if (*p == '\n') {
    used = static_cast<std::size_t>(p + 1 - text.data());
  } else {
    return false;
  }
  *w++ = '\n';
  out.commit(w);
  return true;
}

std::optional<secret::SecretString> string_body(std::string_view body) {
  // Decoding never lengthens a text, so the storage is made once and never moves.
  secret::SecretBuffer out;
  out.reserve(body.size());
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c < 0x20)
      return std::nullopt;
    if (c >= 0x80) {
      const auto n =
          utf8_length(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p));
      if (n == 0)
        return std::nullopt;
      out.append(std::string_view(p, n));
      p += n;
      continue;
    }
    if (c != '\\') {
      out.append(std::string_view(p, 1));
      ++p;
      continue;
    }
    if (end - p < 2)
      return std::nullopt;
    const char e = p[1];
    p += 2;
    char one = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        one = e;
        break;
      case 'b':
        one = '\b';
        break;
      case 'f':
        one = '\f';
        break;
      case 'n':
        one = '\n';
        break;
      case 'r':
        one = '\r';
        break;
      case 't':
        one = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(p, end, cp) || (cp >= 0xDC00 && cp <= 0xDFFF))
          return std::nullopt;
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, low) ||
              low < 0xDC00 || low > 0xDFFF)
            return std::nullopt;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        std::array<char, 4> utf8{};
        const std::size_t n = encode_utf8(cp, utf8);
        out.append(std::string_view(utf8.data(), n));
        continue;
      }
      default:
        return std::nullopt;
    }
    out.append(std::string_view(&one, 1));
  }
  return secret::SecretString(std::move(out));
}

}  // namespace caldermoss::guard_stream_mask
