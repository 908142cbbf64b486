/*
 * Decodes UTF-8 strictly and builds validation, counting, trimming and the control check on that
 * one decoder. decode_first judges the sequence at the front of a view and returns its length, by
 * which the forward scans advance; trim_end walks backwards through last_start. Ill-formed bytes
 * are treated differently by each use: validation reports them, trimming stops at them, the
 * control check skips them and the lossy copy replaces them.
 */
#include "text/text.hpp"

#include <cstdint>

namespace caldermoss::text {

namespace {

bool is_continuation(unsigned char b) {
  return (b & 0xC0u) == 0x80u;
}

// Steps back from `end` to the start of the last code point if it is well formed and ends exactly
// at `end`.
std::optional<std::size_t> last_start(std::string_view s, std::size_t end) {
  // A code point is at most four bytes long.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if (is_continuation(b))
      continue;
    // The length must match as well: for 'a' followed by a stray 80, the two-byte view decodes as
    // 'a' with length 1, so the text does not end in a whole code point and nothing is returned.
    auto d = decode_first(s.substr(start, len));
    if (d && d->length == len)
      return start;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Decoded> decode_first(std::string_view bytes) {
  if (bytes.empty())
    return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80u)
    return Decoded{b0, 1};

  std::size_t length = 0;
  char32_t cp = 0;
  // Bounds of the second byte tighter than 80-BF rule out overlongs, surrogates and > U+10FFFF.
  unsigned char lo = 0x80u;
  unsigned char hi = 0xBFu;
  if (b0 >= 0xC2u && b0 <= 0xDFu) {
    length = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0u && b0 <= 0xEFu) {
    length = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0u)
      lo = 0xA0u;
    // Without this bound ED A0 80 would decode to the surrogate U+D800.
    if (b0 == 0xEDu)
      hi = 0x9Fu;
  } else if (b0 >= 0xF0u && b0 <= 0xF4u) {
    length = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0u)
      lo = 0x90u;
    if (b0 == 0xF4u)
      hi = 0x8Fu;
  } else {
    return std::nullopt;  // continuation byte, C0/C1 overlong lead or F5-FF
  }
  if (bytes.size() < length)
    return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i == 1 ? (b < lo || b > hi) : !is_continuation(b))
      return std::nullopt;
    // Each further byte adds six bits: C2 85 starts with 02 and becomes (02 << 6) | 05, which is
    // U+0085.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return Decoded{cp, length};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(bytes[i]) < 0x80u) {
      ++i;
      continue;
    }
    auto d = decode_first(bytes.substr(i));
    // The offset is that of the sequence's first byte, not of the byte that breaks it: E2 82 41
    // gives 0.
    if (!d)
      return i;
    i += d->length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  return !first_invalid_utf8(bytes).has_value();
}

std::optional<std::size_t> code_point_count(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++count) {
    auto d = decode_first(bytes.substr(i));
    if (!d)
      return std::nullopt;
    i += d->length;
  }
  return count;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode_first(s.substr(i));
    if (!d || !is_white_space(d->code_point))
      break;
    i += d->length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    auto start = last_start(s, end);
    if (!start)
      break;
    auto d = decode_first(s.substr(*start, end - *start));
    if (!d || !is_white_space(d->code_point))
      break;
    end = *start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::optional<std::uint64_t> decimal_u64(std::string_view digits) {
  if (digits.empty())
    return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161, a digit 5 gives a
    // bound equal to n and the result is UINT64_MAX; a digit 6 lowers the bound by one and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10)
      return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

bool contains_control(std::string_view s, Controls which) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode_first(s.substr(i));
    // Moving on by a single byte means that a control character right after an ill-formed byte is
    // still found.
    if (!d) {
      ++i;
      continue;
    }
    const char32_t cp = d->code_point;
    if (is_control(cp)) {
      const bool allowed =
          which == Controls::except_tab_newline && (cp == U'\t' || cp == U'\n' || cp == U'\r');
      if (!allowed)
        return true;
    }
    i += d->length;
  }
  return false;
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (auto d = decode_first(in)) {
      out.append(in.substr(0, d->length));
      in.remove_prefix(d->length);
    } else {
      // The replacement takes three bytes for one, so the result can outgrow the reserved size. A
      // truncated E2 82 before 'A' becomes two U+FFFD, and the 'A' is kept.
      out.append("\xef\xbf\xbd");
      in.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace caldermoss::text
