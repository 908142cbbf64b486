/*
 * Masks project values in one JSON line without building a JSON tree, and refuses lines it does
 * not handle itself. mask() parses the line into a flat node list whose strings point into the
 * line or into decoded_, then writes it out again with object members sorted by masked name.
 * Parsing marks as plain the text in which no value can begin, and writing copies that unchanged;
 * other strings, names and numbers go through scan_into. A refusal is false with an empty output,
 * which leaves the line to the full walk. The buffers are shared by the methods, so an instance
 * handles one line at a time.
 */
#include "project_imports/guard_stream_mask/json_line_mask.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "project_imports/guard_stream_protocol/guard_stream_protocol.hpp"

namespace caldermoss::project_imports::guard_stream_mask {
namespace {

namespace protocol = guard_stream_protocol;

// Deeper lines go to the full walk, which owns the depth faults.
constexpr int kDeepest = 24;

// Length of the well-formed UTF-8 character at `p`, 0 when there is none in `left` bytes.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
  // Needs at least one byte at p. The lead byte decides the length; C0, C1 and F5 to FF begin no
  // character and leave n at 0.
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
  // Four lead bytes narrow the range of the second byte: E0 and F0 would otherwise allow overlong
  // forms, ED the surrogates, and F4 code points above U+10FFFF.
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

// After a failure out may hold some of the digits, so it counts only when this returns true. The
// digits 00e9 give 0xE9.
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

// Expects a code point up to 0x10FFFF that is not a surrogate, which parse_string makes sure of.
// For 0xE9 the bytes are 0xC0 | 0x03 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string as the JSON writer escapes it: quotation mark, backslash and control characters,
// nothing else.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied, so a stretch without escapes is appended in one go.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
      case '\\':
        out.push_back(static_cast<char>(c));
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// The full walk reads such a string as JSON first.
bool may_hold_json(std::string_view text) {
  // Looks at the first character only, so text that merely resembles JSON is caught too; that
  // costs a refusal at most.
  return !text.empty() && (text.front() == '"' || text.front() == '{' || text.front() == '[');
}

// Zeroes before clearing, because clear() would set the size used for the zeroing to 0.
// explicit_bzero is a call the optimiser may not drop, unlike a memset of memory that is not read
// again.
void wipe_string(std::string& text) {
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

JsonLineMask::JsonLineMask(const ValueIndex& index)
    : index_(index), word_(std::make_unique<json::Value>(std::string())) {
  // Sorts the bytes for the scanning loops: class 0 is stepped over, class 1 may begin a value,
  // and class 2 needs its own handling in parse_string. Class 2 is tested first, so a non-ASCII
  // byte that may begin a value lands there and parse_string asks the index about it separately.
  for (unsigned b = 0; b < 256; ++b) {
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\')
      class_[b] = 2;
    else if (!index.never_begins(static_cast<unsigned char>(b)))
      class_[b] = 1;
  }
}

JsonLineMask::~JsonLineMask() {
  wipe();
}

// Has to come after the last use of the nodes, since their names and texts point into decoded_ or
// into the caller's line.
void JsonLineMask::wipe() {
  // The decoded strings and the protocol word are the line's own text, values included.
  wipe_string(decoded_);
  wipe_string(word_->get_ref<std::string&>());
  scanned_.clear();
  names_.clear();
  members_.clear();
  nodes_.clear();
}

// On success out holds the masked line and a newline. It is cleared before the line is read, so
// line must not point into it.
bool JsonLineMask::mask(std::string_view line, bool claude, bool interrupt, std::string& out) {
  out.clear();
  bool ok = parse(line);
  if (ok && (claude || interrupt) && nodes_[0].type == Type::object) {
    // Result lines and interrupt answers get fields back after masking.
    for (auto i = nodes_[0].first; i != 0; i = nodes_[i].next) {
      const Node& n = nodes_[i];
      if (std::string_view(n.name, n.name_size) != "type" || n.type != Type::string)
        continue;
      const std::string_view type(n.text, n.size);
      if (type == "result" || type == "control_response")
        ok = false;
    }
  }
  if (ok) {
    out.reserve(line.size() + 64);
    ok = write(nodes_[0], true, {}, out);
  }
  wipe();
  // Writing can stop halfway, so the part already in out is wiped too.
  if (!ok) {
    wipe_string(out);
    return false;
  }
  out.push_back('\n');
  return true;
}

bool JsonLineMask::parse(std::string_view line) {
  nodes_.clear();
  decoded_.clear();
  // Decoding never lengthens a string, so the spans into this buffer stay put.
  decoded_.reserve(line.size());
  at_ = line.data();
  end_ = line.data() + line.size();
  // Node 0 is the root and never a child, which lets index 0 mean "no node" in first and next.
  nodes_.emplace_back();
  skip_space();
  if (!parse_value(0, 0))
    return false;
  skip_space();
  return at_ == end_;
}

// Fills nodes_[at], which the caller has already added, and moves at_ past the value. Nodes are
// addressed by index because nested calls grow nodes_ and may move it; the reference taken below
// is used only before the nested call.
bool JsonLineMask::parse_value(std::uint32_t at, int depth) {
  if (at_ == end_)
    return false;
  const char c = *at_;
  if (c == '{' || c == '[') {
    // Containers are accepted at depths 0 to 23, so 24 can be nested, and the innermost may still
    // hold scalars.
    if (depth >= kDeepest)
      return false;
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    nodes_[at].type = object ? Type::object : Type::array;
    ++at_;
    skip_space();
    // Only a container closed at once may be empty. A close after a comma is refused in the loop,
    // where a name or value has to follow.
    if (at_ != end_ && *at_ == close) {
      ++at_;
      return true;
    }
    std::uint32_t previous = 0;
    for (;;) {
      const char* name = nullptr;
      std::uint32_t name_size = 0;
      bool name_plain = false;
      if (object) {
        if (at_ == end_ || *at_ != '"' || !parse_string(name, name_size, name_plain))
          return false;
        skip_space();
        if (at_ == end_ || *at_ != ':')
          return false;
        ++at_;
        skip_space();
      }
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      Node& node = nodes_.emplace_back();
      node.name = name;
      node.name_size = name_size;
      node.name_plain = name_plain;
      // Children are chained in line order; previous is 0 only before the first one.
      if (previous != 0)
        nodes_[previous].next = child;
      else
        nodes_[at].first = child;
      ++nodes_[at].count;
      previous = child;
      if (!parse_value(child, depth + 1))
        return false;
      skip_space();
      if (at_ == end_)
        return false;
      if (*at_ == ',') {
        ++at_;
        skip_space();
        continue;
      }
      if (*at_ != close)
        return false;
      ++at_;
      return true;
    }
  }
  if (c == '"') {
    const char* text = nullptr;
    std::uint32_t size = 0;
    bool plain = false;
    if (!parse_string(text, size, plain))
      return false;
    nodes_[at].plain = plain;
    nodes_[at].type = Type::string;
    nodes_[at].text = text;
    nodes_[at].size = size;
    return true;
  }
  const char* start = at_;
  if (c == '-' || (c >= '0' && c <= '9')) {
    bool plain = true;
    // Clears plain when a value may begin at this digit or sign. The index is given the rest of
    // the line, not just the number, so the mark is only a possibility that write() settles by
    // scanning the number itself.
    auto step = [&] {
      if (class_[static_cast<unsigned char>(*at_)] == 1 &&
          index_.may_begin(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0))
        plain = false;
      ++at_;
    };
    if (c == '-')
      step();
    if (at_ == end_)
      return false;
    // Digits after a leading 0 are not read: in 012 the 1 is left over and the line is refused.
    if (*at_ == '0') {
      step();
    } else if (*at_ >= '1' && *at_ <= '9') {
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
        step();
    } else {
      return false;
    }
    // Only integers are written back as they were read: a float is reformatted, "-0" becomes 0,
    // and 19 digits or more may not fit 64 bits.
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E'))
      return false;
    const auto size = static_cast<std::uint32_t>(at_ - start);
    const auto digits = size - (c == '-' ? 1u : 0u);
    // Eighteen digits reach 999999999999999999 at most, below the signed 64-bit limit of about
    // 9.22e18. start[1] can be read because a lone minus sign was refused above.
    if (digits > 18 || (c == '-' && start[1] == '0'))
      return false;
    nodes_[at].type = Type::number;
    nodes_[at].plain = plain;
    nodes_[at].text = start;
    nodes_[at].size = size;
    return true;
  }
  // The end of the word needs no check: in truex the x is left over, and the caller refuses it.
  for (const std::string_view word : {"true", "false", "null"}) {
    if (static_cast<std::size_t>(end_ - at_) >= word.size() &&
        std::memcmp(at_, word.data(), word.size()) == 0) {
      at_ += word.size();
      nodes_[at].type = Type::literal;
      nodes_[at].text = start;
      nodes_[at].size = static_cast<std::uint32_t>(word.size());
      return true;
    }
  }
  return false;
}

// Expects at_ on the opening quotation mark. On success text and size give the decoded string, and
// plain says that it has no escapes and no place where a value may begin, so its source bytes can
// be written back unchanged.
bool JsonLineMask::parse_string(const char*& text, std::uint32_t& size, bool& plain) {
  ++at_;  // the opening quotation mark
  const char* start = at_;
  // Start of the bytes not yet copied into decoded_. With a\nb in the line, the a is appended at
  // the backslash, a newline is pushed, run moves to the b, and the closing mark appends it.
  const char* run = at_;
  plain = true;
  // Plain strings are spans of the line itself; only a string with escapes is decoded.
  std::size_t from = std::string::npos;
  for (;;) {
    {
      // Locals: a store through `at_` would be taken to alias the table.
      const char* p = at_;
      const char* const end = end_;
      const auto* table = class_.data();
      while (p != end && table[static_cast<unsigned char>(*p)] == 0)
        ++p;
      at_ = p;
    }
    if (at_ == end_)
      return false;
    const auto c = static_cast<unsigned char>(*at_);
    if (c == '"') {
      if (from != std::string::npos)
        decoded_.append(run, static_cast<std::size_t>(at_ - run));
      break;
    }
    if (class_[c] == 1) {
      // Compares raw bytes of the line, so a value written partly with escapes can be missed here.
      // The backslash clears plain anyway, and the decoded text is then scanned.
      if (index_.may_begin(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0))
        plain = false;
      ++at_;
      continue;
    }
    if (c >= 0x80) {
      const auto n = utf8_length(reinterpret_cast<const unsigned char*>(at_),
                                 static_cast<std::size_t>(end_ - at_));
      if (n == 0)
        return false;
      // Judged by the lead byte alone; clearing plain needlessly only costs a scan.
      if (!index_.never_begins(c))
        plain = false;
      at_ += n;
      continue;
    }
    if (c != '\\')
      return false;  // a raw control character
    // Even an escaped string without a value is written anew, because its spelling may change: \/
    // decodes to a slash, which append_quoted leaves unescaped.
    plain = false;
    if (from == std::string::npos)
      from = decoded_.size();
    decoded_.append(run, static_cast<std::size_t>(at_ - run));
    if (end_ - at_ < 2)
      return false;
    const char e = at_[1];
    at_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        decoded_.push_back(e);
        break;
      case 'b':
        decoded_.push_back('\b');
        break;
      case 'f':
        decoded_.push_back('\f');
        break;
      case 'n':
        decoded_.push_back('\n');
        break;
      case 'r':
        decoded_.push_back('\r');
        break;
      case 't':
        decoded_.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(at_, end_, cp))
          return false;
        at_ += 4;
        // A low surrogate is accepted only as the second half of a pair, read below.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - at_ < 6 || at_[0] != '\\' || at_[1] != 'u' || !read_hex4(at_ + 2, end_, low) ||
              low < 0xDC00 || low > 0xDFFF)
            return false;
          at_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(decoded_, cp);
        break;
      }
      default:
        return false;
    }
    run = at_;
  }
  if (from == std::string::npos) {
    text = start;
    size = static_cast<std::uint32_t>(at_ - start);
  } else {
    text = decoded_.data() + from;
    size = static_cast<std::uint32_t>(decoded_.size() - from);
  }
  ++at_;  // the closing quotation mark
  return true;
}

// Tells whether a node can be copied as it stands. A string that may hold JSON is left out even
// when plain, so that the slower paths decide between refusing it and keeping it as a control
// word.
bool JsonLineMask::plain_scalar(const Node& node) {
  switch (node.type) {
    case Type::string:
      return node.plain && !may_hold_json({node.text, node.size});
    case Type::number:
      return node.plain;
    case Type::literal:
      return true;
    default:
      return false;
  }
}

// scanned_ is scratch space shared with the number case of write(), so it is cleared first. A scan
// that stops before the end refuses the line, as the remainder would otherwise be lost.
bool JsonLineMask::write_masked(std::string_view text, std::string& out) {
  scanned_.clear();
  auto consumed = scan_into(index_, text, text.size(), scanned_);
  if (!consumed || *consumed != text.size())
    return false;
  append_quoted(out, scanned_);
  return true;
}

// Appends one node to out and may leave part of it there on failure. in_protocol says whether
// strings in the objects below can still be protocol words; enclosing is the name of the member
// holding the node, empty at the root.
bool JsonLineMask::write(const Node& node, bool in_protocol, std::string_view enclosing,
                         std::string& out) {
  const std::string_view text(node.text, node.size);
  switch (node.type) {
    case Type::string:
      if (may_hold_json(text))
        return false;
      if (node.plain) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return true;
      }
      return write_masked(text, out);
    case Type::number: {
      if (node.plain) {
        out.append(text);
        return true;
      }
      // A number that holds a value goes on as a string of the masked text.
      scanned_.clear();
      auto consumed = scan_into(index_, text, text.size(), scanned_);
      if (!consumed || *consumed != text.size())
        return false;
      // When the scan changed nothing, the mark from parsing was a false alarm and the digits stay
      // a number.
      if (scanned_ == text)
        out.append(text);
      else
        append_quoted(out, scanned_);
      return true;
    }
    case Type::literal:
      out.append(text);
      return true;
    case Type::array:
      out.push_back('[');
      for (auto i = node.first; i != 0; i = nodes_[i].next) {
        const Node& element = nodes_[i];
        if (plain_scalar(element)) {
          const bool comma = i != node.first;
          const bool quoted = element.type == Type::string;
          const std::size_t at = out.size();
          // Leaves room for a comma and two quotation marks, and the callback returns the length
          // really used: a first element 7 gets 4 bytes and keeps 1.
          out.resize_and_overwrite(at + element.size + 3, [&](char* p, std::size_t) {
            p += at;
            const char* const begin = p;
            if (comma)
              *p++ = ',';
            if (quoted)
              *p++ = '"';
            std::memcpy(p, element.text, element.size);
            p += element.size;
            if (quoted)
              *p++ = '"';
            return at + static_cast<std::size_t>(p - begin);
          });
          continue;
        }
        if (i != node.first)
          out.push_back(',');
        // Both arguments pass through unchanged, so an object in a list is judged like one held
        // directly by the same member.
        if (!write(element, in_protocol, enclosing, out))
          return false;
      }
      out.push_back(']');
      return true;
    case Type::object:
      return write_object(node, in_protocol, enclosing, out);
  }
  return false;
}

// Asks the protocol about a string, together with the type text of the same object if there is
// one. Both are copied for the call, and both copies are wiped whatever the answer.
bool JsonLineMask::control_word(std::string_view name, std::string_view text,
                                std::string_view enclosing, const Node* type_node) {
  auto& word = word_->get_ref<std::string&>();
  word.assign(text);
  std::optional<std::string> type;
  if (type_node != nullptr)
    type.emplace(type_node->text, type_node->size);
  const bool control = protocol::control_field(name, *word_, enclosing, type);
  wipe_string(word);
  if (type)
    wipe_string(*type);
  return control;
}

// Writes members in byte order of their masked names: {"type":1,"id":2} comes out as
// {"id":2,"type":1}. members_ and names_ serve as stacks shared by the nesting levels: each object
// works above its own marks, and Done cuts both back on every way out.
bool JsonLineMask::write_object(const Node& node, bool in_protocol, std::string_view enclosing,
                                std::string& out) {
  const std::size_t base = members_.size();
  const std::size_t names_mark = names_.size();
  const Node* type_node = nullptr;
  struct Done {
    JsonLineMask& mask;
    std::size_t base;
    std::size_t names_mark;
    ~Done() {
      mask.members_.resize(base);
      mask.names_.resize(names_mark);
    }
  } done{*this, base, names_mark};

  for (auto i = node.first; i != 0; i = nodes_[i].next) {
    const Node& member = nodes_[i];
    const std::string_view name(member.name, member.name_size);
    // Noted before anything is written, so control_word knows the type wherever it stands in the
    // object.
    if (member.type == Type::string && name == "type")
      type_node = &member;
    if (may_hold_json(name))
      return false;
    if (member.name_plain) {
      members_.push_back({i, 0, 0});
      continue;
    }
    // The masked name is kept as an offset and a length, because names added later can move the
    // buffer.
    const auto at = names_.size();
    auto consumed = scan_into(index_, name, name.size(), names_);
    if (!consumed || *consumed != name.size())
      return false;
    members_.push_back(
        {i, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(names_.size() - at)});
  }
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
  // Objects are small: insertion keeps the common case to a few comparisons.
  for (auto it = first + (first != members_.end() ? 1 : 0); it != members_.end(); ++it) {
    const Member m = *it;
    const auto name = masked_name(m);
    auto hole = it;
    while (hole != first && name < masked_name(*(hole - 1))) {
      *hole = *(hole - 1);
      --hole;
    }
    *hole = m;
  }
  // Two names that mask alike are the full walk's fault to report.
  for (auto it = first; it != members_.end() && it + 1 != members_.end(); ++it) {
    if (masked_name(*it) == masked_name(*(it + 1)))
      return false;
  }

  out.push_back('{');
  // The range is held as indexes and each member is copied, because nested objects push onto
  // members_ and may move it. They have removed their own entries by the time they return.
  const std::size_t end = members_.size();
  for (std::size_t k = base; k < end; ++k) {
    const Member m = members_[k];
    const Node& member = nodes_[m.node];
    if (member.name_plain && plain_scalar(member)) {
      // The common member, written in one piece.
      const bool quoted = member.type == Type::string;
      const std::size_t at = out.size();
      // Six bytes cover a comma, a colon and two pairs of quotation marks: a later member
      // "type":"text" needs 4 + 4 + 6 = 14. Shorter members return their true length.
      const std::size_t n = member.name_size + member.size + 6;
      out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
        p += at;
        const char* const begin = p;
        if (k != base)
          *p++ = ',';
        *p++ = '"';
        std::memcpy(p, member.name, member.name_size);
        p += member.name_size;
        *p++ = '"';
        *p++ = ':';
        if (quoted)
          *p++ = '"';
        std::memcpy(p, member.text, member.size);
        p += member.size;
        if (quoted)
          *p++ = '"';
        return at + static_cast<std::size_t>(p - begin);
      });
      continue;
    }
    if (k != base)
      out.push_back(',');
    if (member.name_plain) {
      out.push_back('"');
      out.append(member.name, member.name_size);
      out.push_back('"');
    } else {
      append_quoted(out, masked_name(m));
    }
    out.push_back(':');
    const std::string_view name(member.name, member.name_size);
    if (member.type == Type::string) {
      const std::string_view text(member.text, member.size);
      // A plain string comes out the same whether it is a protocol word or data, unless as
      // data it would be read as JSON: only the other strings ask what they are.
      if (member.plain && !may_hold_json(text)) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        continue;
      }
      // Both ways mask the string. They differ for text that begins like JSON: a control word is
      // masked as an ordinary string, while data goes to write(), which refuses the line.
      if (in_protocol && control_word(name, text, enclosing, type_node)) {
        // A protocol word is kept as written, unless it carries a value.
        if (!write_masked(text, out))
          return false;
        continue;
      }
      if (!write(member, false, name, out))
        return false;
      continue;
    }
    if (member.type != Type::object && member.type != Type::array) {
      if (!write(member, false, name, out))
        return false;
      continue;
    }
    // Data stays data all the way down, because a nested object gets in_protocol as false and
    // cannot turn it back on.
    const bool data = !in_protocol || protocol::data_field(name);
    if (!write(member, !data, name, out))
      return false;
  }
  out.push_back('}');
  return true;
}

}  // namespace caldermoss::project_imports::guard_stream_mask
