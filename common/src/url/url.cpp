/*
 * Parses http and https URLs into components, writes them back as text, turns file URLs into local
 * paths and encodes form values. Input is first cleaned and its scheme read, then the rest is cut
 * by position into authority, path, query and fragment. A host in brackets is parsed as IPv6; any
 * other is decoded, mapped to ASCII and read as IPv4 if its last label is numeric. Components are
 * stored already encoded and normalised, so serialising only joins them. Bad input comes back as
 * an error value, and the ICU handle is opened on first need and then kept.
 */
#include "url/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::url {
namespace {

using Byte = unsigned char;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The caller must have checked is_hex first, since other characters give meaningless values. 'B'
// becomes 'b' - 'a' + 10 = 11.
int hex_value(char c) {
  if (is_digit(c))
    return c - '0';
  return lower(c) - 'a' + 10;
}

// The encode sets nest: each one is the previous one plus a few characters.
enum class EncodeSet { fragment, special_query, path, userinfo };

// Tells whether a byte must be written as %XX in the given component. Controls, DEL and all
// non-ASCII bytes are in every set. '%' is in none of them, so escapes already present in the
// input pass through unchanged instead of being encoded twice.
bool in_set(Byte b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E)
    return true;
  const std::string_view query = " \"#<>'";
  const std::string_view path_extra = "?`{}";
  const std::string_view userinfo_extra = "/:;=@[\\]^|";
  const char c = static_cast<char>(b);
  switch (set) {
    case EncodeSet::fragment:
      return std::string_view(" \"<>`").find(c) != std::string_view::npos;
    case EncodeSet::special_query:
      return query.find(c) != std::string_view::npos;
    case EncodeSet::path:
      // The first five characters leave out the apostrophe, which is encoded in queries but not in
      // paths or user info.
      return query.substr(0, 5).find(c) != std::string_view::npos ||
             path_extra.find(c) != std::string_view::npos;
    case EncodeSet::userinfo:
      return query.substr(0, 5).find(c) != std::string_view::npos ||
             path_extra.find(c) != std::string_view::npos ||
             userinfo_extra.find(c) != std::string_view::npos;
  }
  return true;
}

// Appends to `out` and works byte by byte, so a two-byte UTF-8 character becomes two escapes: "é"
// is written as %C3%A9.
void encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<Byte>(c);
    if (in_set(b, set)) {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it is no error and stays as it is: "%41%4" decodes to
    // "A%4".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Nothing but a prefix counts as zero, so "0x" is 0. A lone "0" never gets here, as both
  // prefixes need two characters.
  if (s.empty())
    return 0;
  std::uint64_t value = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (radix == 16 && is_hex(c)) {
      d = static_cast<unsigned>(hex_value(c));
    } else if (radix != 16 && is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      d = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // Anything past 2^32 is refused anyway; stop before the sum can wrap.
    if (value > 0xFFFFFFFFFFull)
      value = 0xFFFFFFFFFFull;
  }
  return value;
}

// Always returns at least one part, even for empty input, so callers may use back() unchecked.
// Empty parts are kept: "a..b" gives three. The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough, even if they are no valid number: "09" is bad octal, but answering
  // true here makes parse_ipv4 refuse the host instead of letting it through as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave. "127.1" gives
// the numbers 127 and 1: the last may use 24 bits, and the address is 1 + (127 << 24), which is
// 127.0.0.1.
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return std::unexpected(UrlError::invalid);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n)
      return std::unexpected(UrlError::invalid);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return std::unexpected(UrlError::invalid);
  }
  // Four parts leave 8 bits for the last one and a single part leaves 32. The 64-bit shift below
  // is needed for that last case.
  const auto rest_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << rest_bits))
    return std::unexpected(UrlError::invalid);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

// Writes the highest byte first, always as four decimal parts, so every accepted spelling of an
// address ends as the same text.
std::string ipv4_text(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0)
      out += '.';
  }
  return out;
}

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  // All pieces start at zero, so those a "::" skips need no filling in.
  std::array<std::uint16_t, 8> pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end yields NUL, which is neither a digit nor a separator, so the lookahead
  // below needs no bounds checks of its own.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto fail = std::unexpected(UrlError::invalid);
  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return fail;
    p += 2;
    // A "::" stands for at least one zero piece, so the index moves past that piece, and
    // `compress` marks where the pieces after the gap begin.
    compress = ++index;
  }
  while (p < in.size()) {
    if (index == 8)
      return fail;
    if (at(p) == ':') {
      // A second "::" would leave the length of each gap open, so it is refused.
      if (compress)
        return fail;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0)
        return fail;
      // The digits before the dot were read as hexadecimal; step back and read them again as
      // decimal.
      p -= length;
      // The dotted tail fills two pieces, so it can start at piece 6 at the latest.
      if (index > 6)
        return fail;
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p)))
          return fail;
        while (is_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255)
            return fail;
          ++p;
        }
        // Two decimal numbers share a piece: 192.168 becomes 192 * 256 + 168 = 0xC0A8. The index
        // therefore moves on only after the second and the fourth number.
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++index;
      }
      if (numbers_seen != 4)
        return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by another piece, so "1:" fails.
      if (p >= in.size())
        return fail;
    } else if (p < in.size()) {
      return fail;
    }
    pieces[index] = static_cast<std::uint16_t>(value);
    ++index;
  }
  if (compress) {
    // The pieces read after the gap sit right behind it and are moved to the end, last one first.
    // For "1::2" the 2 was stored at index 2 with `compress` at 2 and the index at 3, so one swap
    // takes it to index 7 and leaves zeros between.
    auto swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return fail;
  }
  return pieces;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // lets the earlier of two equal runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0)
      ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0)
      continue;
    ignore0 = false;
    if (compress == i) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // The digit is written before the test, so zero still gives "0"; leading zeros are dropped,
    // and 0x0DB8 gives "db8".
    for (unsigned v = pieces[i];; v >>= 4) {
      piece.insert(piece.begin(), digits[v & 0xF]);
      if (v < 16)
        break;
    }
    out += piece;
    if (i != 7)
      out += ':';
  }
  return out + "]";
}

// ---- international domains ----

// The URL standard's settings of UTS #46: non-transitional, with the joiner and bidi rules. Hyphen
// positions and DNS lengths are not checked, so ICU's reports of them are ignored below.
const UIDNA* uts46() {
  // Opened once, on the first call, and shared from then on. A failed opening is remembered as
  // null too, and each later name that needs ICU is then refused.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) {
      uidna_close(idna);
      idna = nullptr;
    }
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(idna, &uidna_close);
  }();
  return instance.get();
}

constexpr std::uint32_t kUncheckedErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<Byte>(c) < 0x80; });
}

// An "xn--" label is plain ASCII yet holds encoded Unicode, so it has to go through ICU's checks
// instead of the short cut.
bool has_encoded_label(std::string_view domain) {
  for (const auto label : split_dots(domain)) {
    if (text::ascii_iequals(label.substr(0, 4), "xn--"))
      return true;
  }
  return false;
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  // Plain ASCII names only change case; that needs no trip through ICU.
  if (is_ascii(domain) && !has_encoded_label(domain))
    return text::ascii_lower(domain);
  const UIDNA* idna = uts46();
  // The limit keeps the buffer size, four times the input plus 16, within the 32-bit lengths ICU
  // takes.
  if (idna == nullptr || domain.size() > 0xFFFFFF)
    return std::unexpected(UrlError::invalid);
  std::string out(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs; the second attempt has that much room, and a
    // second overflow is an error.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kUncheckedErrors) != 0)
      return std::unexpected(UrlError::invalid);
    out.resize(static_cast<std::size_t>(length));
    // ICU keeps a label it could not use as it came; only an ASCII result is a host name.
    if (!is_ascii(out))
      return std::unexpected(UrlError::invalid);
    return out;
  }
  return std::unexpected(UrlError::invalid);
}

bool forbidden_in_domain(Byte b) {
  if (b <= 0x20 || b == 0x7F)
    return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

struct ParsedHost {
  HostKind kind;
  std::string text;
};

// The order matters: escapes are undone first, then Unicode is mapped to ASCII, and only the
// outcome is tested for forbidden characters and for being a number. So "a%2Fb" is refused for its
// slash, and full-width digits, which the mapping turns into ASCII, are read as an IPv4 address.
std::expected<ParsedHost, UrlError> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the two characters cut off below are always there.
    if (input.back() != ']')
      return std::unexpected(UrlError::invalid);
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces)
      return std::unexpected(pieces.error());
    return ParsedHost{HostKind::ipv6, ipv6_text(*pieces)};
  }
  const auto domain = percent_decode(input);
  if (!text::is_valid_utf8(domain))
    return std::unexpected(UrlError::invalid);
  auto ascii = domain_to_ascii(domain);
  if (!ascii)
    return std::unexpected(ascii.error());
  if (ascii->empty())
    return std::unexpected(UrlError::invalid);
  for (const char c : *ascii) {
    if (forbidden_in_domain(static_cast<Byte>(c)))
      return std::unexpected(UrlError::invalid);
  }
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address)
      return std::unexpected(address.error());
    return ParsedHost{HostKind::ipv4, ipv4_text(*address)};
  }
  return ParsedHost{HostKind::domain, std::move(*ascii)};
}

// ---- the URL ----

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// The escaped spellings count as dots as well; otherwise "/a/%2e%2e/b" would keep segments that
// "/a/../b" drops.
bool is_single_dot(std::string_view s) {
  return s == "." || text::ascii_iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Resolves dot segments and encodes the others; the result always starts with '/', also for empty
// input. A backslash separates like a slash.
std::string parse_path(std::string_view text) {
  if (!text.empty() && (text.front() == '/' || text.front() == '\\'))
    text.remove_prefix(1);
  std::vector<std::string> segments;
  for (;;) {
    const auto end = text.find_first_of("/\\");
    const bool last = end == std::string_view::npos;
    const auto segment = text.substr(0, end);
    if (is_double_dot(segment)) {
      // Going up from the root stays at the root: "/../a" gives "/a".
      if (!segments.empty())
        segments.pop_back();
      // A final dot segment names a directory, and the empty segment added here keeps its trailing
      // slash: "/a/b/.." gives "/a/", where just dropping "b" would give "/a".
      if (last)
        segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last)
        segments.emplace_back();
    } else {
      std::string encoded;
      encode_into(encoded, segment, EncodeSet::path);
      segments.push_back(std::move(encoded));
    }
    if (last)
      break;
    text.remove_prefix(end + 1);
  }
  std::string path;
  for (const auto& segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

struct SchemeAndRest {
  std::string scheme;  // lower case
  std::string text;    // the whole input, cleaned as browsers clean it
};

// Drops the C0 controls and spaces around the input and every tab and line break inside it, then
// reads the scheme. Without a base URL there is nothing a relative reference could resolve against.
std::expected<SchemeAndRest, UrlError> read_scheme(std::string_view raw) {
  if (!text::is_valid_utf8(raw))
    return std::unexpected(UrlError::invalid);
  while (!raw.empty() && static_cast<Byte>(raw.front()) <= 0x20)
    raw.remove_prefix(1);
  while (!raw.empty() && static_cast<Byte>(raw.back()) <= 0x20)
    raw.remove_suffix(1);
  SchemeAndRest out;
  out.text.reserve(raw.size());
  // Done before the scheme is read, so a line break inside "ht\ntp:" does not hide it.
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r')
      out.text += c;
  }
  const std::string_view in = out.text;
  if (in.empty() || !is_alpha(in.front()))
    return std::unexpected(UrlError::invalid);
  std::size_t p = 0;
  while (p < in.size() && is_scheme_char(in[p]))
    ++p;
  if (p == in.size() || in[p] != ':')
    return std::unexpected(UrlError::invalid);
  // Found by its colon, the scheme keeps its length when lower-cased, so callers skip size() + 1
  // characters of `text` to get past it.
  out.scheme = text::ascii_lower(in.substr(0, p));
  return out;
}

}  // namespace

std::uint16_t Url::effective_port() const {
  return port.value_or(default_port(scheme));
}

std::expected<Url, UrlError> parse(std::string_view raw) {
  const auto invalid = std::unexpected(UrlError::invalid);
  auto input = read_scheme(raw);
  if (!input)
    return std::unexpected(input.error());
  Url url;
  url.scheme = std::move(input->scheme);
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(UrlError::unsupported_scheme);
  }
  const std::string_view in = input->text;
  std::size_t p = url.scheme.size() + 1;
  while (p < in.size() && (in[p] == '/' || in[p] == '\\'))
    ++p;

  const auto authority_end = std::min(in.find_first_of("/\\?#", p), in.size());
  auto authority = in.substr(p, authority_end - p);
  // The last '@' ends the user info. In "a@b@host" the host is "host", and the earlier '@' is
  // stored encoded, as "a%40b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    encode_into(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) {
      encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty())
      return invalid;
  }

  // Finds the colon before the port, skipping those inside an IPv6 address: in "[::1]:8080" it is
  // the one at index 5.
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[')
      in_brackets = true;
    if (authority[i] == ']')
      in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  if (host_end == 0)
    return invalid;
  auto host = parse_host(authority.substr(0, host_end));
  if (!host)
    return std::unexpected(host.error());
  url.host_kind = host->kind;
  url.host = std::move(host->text);

  if (host_end < authority.size()) {
    const auto digits = authority.substr(host_end + 1);
    std::uint32_t value = 0;
    for (const char c : digits) {
      if (!is_digit(c))
        return invalid;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so a long run of digits cannot overflow `value`.
      if (value > 65535)
        return invalid;
    }
    if (!digits.empty() && value != default_port(url.scheme)) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }

  const auto rest = in.substr(authority_end);
  const auto path_end = std::min(rest.find_first_of("?#"), rest.size());
  url.path = parse_path(rest.substr(0, path_end));
  auto tail = rest.substr(path_end);
  if (!tail.empty() && tail.front() == '?') {
    const auto query_end = std::min(tail.find('#'), tail.size());
    // Set even if nothing follows the '?', so that serialising can tell "/a?" from "/a"; the
    // fragment is handled the same way.
    url.query.emplace();
    encode_into(*url.query, tail.substr(1, query_end - 1), EncodeSet::special_query);
    tail.remove_prefix(query_end);
  }
  if (!tail.empty()) {
    url.fragment.emplace();
    encode_into(*url.fragment, tail.substr(1), EncodeSet::fragment);
  }
  return url;
}

// Adds no encoding: the fields must already hold what parse stores, including the brackets of an
// IPv6 host. A user name with an empty password is written without the colon.
std::string serialize(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty())
      out += ':' + url.password;
    out += '@';
  }
  out += url.host;
  if (url.port)
    out += ':' + std::to_string(*url.port);
  out += url.path;
  if (url.query)
    out += '?' + *url.query;
  if (url.fragment)
    out += '#' + *url.fragment;
  return out;
}

std::expected<std::string, UrlError> file_path(std::string_view raw) {
  auto input = read_scheme(raw);
  if (!input)
    return std::unexpected(input.error());
  if (input->scheme != "file")
    return std::unexpected(UrlError::unsupported_scheme);
  std::string_view in = input->text;
  in.remove_prefix(input->scheme.size() + 1);
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
    in.remove_prefix(2);
    const auto host_end = std::min(in.find_first_of("/\\?#"), in.size());
    if (host_end > 0) {
      auto host = parse_host(in.substr(0, host_end));
      if (!host)
        return std::unexpected(host.error());
      if (host->text != "localhost")
        return std::unexpected(UrlError::not_local);
    }
    in.remove_prefix(host_end);
  }
  // Looked for before decoding, so a file whose name holds a '?' can still be given as "%3F".
  if (in.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(UrlError::not_local);
  // Decoding takes back the encoding parse_path adds along with the input's own escapes, so "/a b"
  // and "/a%20b" both give "/a b".
  std::string path = percent_decode(parse_path(in));
  // An escaped "%00" would end the path early wherever it is passed on as a C string.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(UrlError::not_local);
  return path;
}

// Encodes one name or value for a form body. A space becomes '+', so a real '+' has to be escaped:
// "a b+c" gives "a+b%2Bc". The '&' and '=' that join pairs are escaped too, so pass the parts one
// by one, not a joined string.
std::string form_urlencode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto b = static_cast<Byte>(c);
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0xF];
    }
  }
  return out;
}

}  // namespace caldermoss::url
