/*
 * Decides whether a link's text may be opened and rewrites it in normalised form. safe_link cleans
 * the text and takes its scheme, then branches: http and https go through the url library, while
 * mailto and unknown schemes go through parse_plain, which fills a PlainUrl that serialize turns
 * back into text. A mail link's query passes through without_attachments between those two steps.
 * Text that cannot be parsed gives the invalid message, and text that parses but is not allowed
 * gives the refused one, which is why parsing mostly comes before the policy checks.
 */
#include "resources/safe_links/safe_link/safe_link.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "text/ascii.hpp"
#include "url/url.hpp"

namespace caldermoss::safe_links {
namespace {

using Byte = unsigned char;

std::unexpected<std::string> invalid() {
  return std::unexpected(std::string(kInvalidLinkText));
}
std::unexpected<std::string> refused() {
  return std::unexpected(std::string(kRefusedLinkText));
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What a browser does to the text before reading it: controls and spaces at either end go, and
// tabs and line breaks anywhere.
std::string cleaned(std::string_view raw) {
  // Compared as an unsigned byte: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative, count as below 0x20 and be trimmed away.
  while (!raw.empty() && static_cast<Byte>(raw.front()) <= 0x20)
    raw.remove_prefix(1);
  while (!raw.empty() && static_cast<Byte>(raw.back()) <= 0x20)
    raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r')
      out += c;
  }
  return out;
}

// The scheme in lower case and its length, or nothing when the text does not begin with one.
std::optional<std::string> scheme_of(std::string_view in) {
  if (in.empty() || !is_alpha(in.front()))
    return std::nullopt;
  std::size_t p = 0;
  while (p < in.size() &&
         (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
    ++p;
  // A run of scheme characters counts only when a colon ends it, so "mailto:a" gives "mailto" and
  // "example.test/a" gives nothing. Callers may therefore rely on a colon standing at the scheme's
  // length.
  if (p == in.size() || in[p] != ':')
    return std::nullopt;
  return text::ascii_lower(in.substr(0, p));
}

// The percent-encode sets of a URL without a special scheme; each holds the one before it.
enum class EncodeSet { c0, fragment, query, path, userinfo };

// Tells whether a byte must be written as an escape. "%" is in none of the sets, so an escape
// already in the text, such as "%20", passes through and does not become "%2520".
bool in_set(Byte b, EncodeSet set) {
  // Holds for every set: "é" in UTF-8 is C3 A9 and comes out as "%C3%A9".
  if (b < 0x20 || b > 0x7E)
    return true;
  const auto among = [b](std::string_view chars) {
    return chars.find(static_cast<char>(b)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return among(" \"<>`");
    case EncodeSet::query:
      return among(" \"#<>");
    case EncodeSet::path:
      return among(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return among(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

void encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
  for (const char c : bytes) {
    if (in_set(static_cast<Byte>(c), set))
      out += fmt::format("%{:02X}", static_cast<Byte>(c));
    else
      out += c;
  }
}

// A URL whose scheme has no rules of its own, such as mailto:.
struct PlainUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> opaque_path;  // "mailto:someone@example.test" has one
  std::vector<std::string> segments;       // otherwise the path's segments
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The NUL is tested apart because a string_view built from a literal ends at the first NUL and
// could not hold it.
bool forbidden_in_host(char c) {
  return std::string_view("\t\n\r #/:<>?@[\\]^|").find(c) != std::string_view::npos || c == '\0';
}

std::optional<std::string> parse_host(std::string_view in) {
  if (in.starts_with('[')) {
    if (!in.ends_with(']'))
      return std::nullopt;
    // An IPv6 address is written the same way whatever the scheme.
    auto web = url::parse("http://" + std::string(in) + "/");
    // The brackets alone prove nothing; the text is accepted only if the web parser really read an
    // IPv6 address.
    if (!web || web->host_kind != url::HostKind::ipv6)
      return std::nullopt;
    return web->host;
  }
  for (const char c : in) {
    if (forbidden_in_host(c))
      return std::nullopt;
  }
  std::string out;
  encode_into(out, in, EncodeSet::c0);
  return out;
}

// Dot segments are recognised in escaped form too. The test runs after encoding, which leaves
// "%2e" as it was.
bool single_dot(std::string_view s) {
  return s == "." || text::ascii_iequals(s, "%2e");
}
bool double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

// Reads `rest` (after the scheme's colon) the way a browser reads a URL of a scheme without rules
// of its own.
std::optional<PlainUrl> parse_plain(std::string scheme, std::string_view rest) {
  // The start of the rest picks one of three shapes: no slash gives an opaque path, "//" gives an
  // authority with an optional path, and a single "/" gives a path without a host. Query and
  // fragment are then read the same way for all three, from whatever the earlier steps left in
  // `rest`.
  PlainUrl url;
  url.scheme = std::move(scheme);
  bool has_path = false;
  if (!rest.starts_with('/')) {
    // find_first_of gives npos when there is no delimiter; the minimum turns that into the end of
    // the text.
    const auto end = std::min(rest.find_first_of("?#"), rest.size());
    url.opaque_path.emplace();
    encode_into(*url.opaque_path, rest.substr(0, end), EncodeSet::c0);
    rest.remove_prefix(end);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last "@" ends the user info, so "a@b@h" has the user name "a%40b" and the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      const auto colon = userinfo.find(':');
      encode_into(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos)
        encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
      authority.remove_prefix(at + 1);
      if (authority.empty())
        return std::nullopt;
    }
    std::size_t host_end = authority.size();
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the colon after "]"
    // starts the port.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') {
        in_brackets = true;
      } else if (authority[i] == ']') {
        in_brackets = false;
      } else if (authority[i] == ':' && !in_brackets) {
        host_end = i;
        break;
      }
    }
    // A port needs a host before it.
    if (host_end == 0 && host_end < authority.size())
      return std::nullopt;
    url.host = parse_host(authority.substr(0, host_end));
    if (!url.host)
      return std::nullopt;
    if (host_end < authority.size()) {
      const auto digits = authority.substr(host_end + 1);
      std::uint32_t value = 0;
      for (const char c : digits) {
        if (!is_digit(c))
          return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never exceeds 655359 before it is refused and
        // cannot overflow, however many digits follow.
        if (value > 65535)
          return std::nullopt;
      }
      if (!digits.empty())
        url.port = static_cast<std::uint16_t>(value);
    }
    // Without a "/" after the host there is no path at all.
    has_path = rest.starts_with('/');
    if (has_path)
      rest.remove_prefix(1);
  } else {
    rest.remove_prefix(1);
    has_path = true;
  }
  if (has_path) {
    const auto end = std::min(rest.find_first_of("?#"), rest.size());
    const std::string_view path = rest.substr(0, end);
    rest.remove_prefix(end);
    std::size_t start = 0;
    for (;;) {
      const auto slash = std::min(path.find('/', start), path.size());
      const bool last = slash == path.size();
      std::string segment;
      encode_into(segment, path.substr(start, slash - start), EncodeSet::path);
      // "a/../b" pushes "a", pops it and pushes "b". With nothing left to pop, ".." has no effect,
      // so a path cannot climb above its root.
      if (double_dot(segment)) {
        if (!url.segments.empty())
          url.segments.pop_back();
        // A closing ".." or "." stands for a directory and keeps its trailing slash: "a/b/.." ends
        // as "a" and an empty segment, written "/a/".
        if (last)
          url.segments.emplace_back();
      } else if (single_dot(segment)) {
        if (last)
          url.segments.emplace_back();
      } else {
        url.segments.push_back(std::move(segment));
      }
      if (last)
        break;
      start = slash + 1;
    }
  }
  if (rest.starts_with('?')) {
    const auto end = std::min(rest.find('#'), rest.size());
    url.query.emplace();
    // `end` counts the "?" itself, hence the minus one: for "?a#b" it is 2 and one byte is taken.
    // A lone "?" leaves an empty query, which serialize still writes.
    encode_into(*url.query, rest.substr(1, end - 1), EncodeSet::query);
    rest.remove_prefix(end);
  }
  if (rest.starts_with('#')) {
    url.fragment.emplace();
    encode_into(*url.fragment, rest.substr(1), EncodeSet::fragment);
  }
  return url;
}

std::string serialize(const PlainUrl& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty())
        out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port)
      out += fmt::format(":{}", *url.port);
  }
  if (url.opaque_path) {
    out += *url.opaque_path;
  } else {
    // Keeps "//" at the path's start from reading as a host when the text is read again.
    if (!url.host && url.segments.size() > 1 && url.segments.front().empty())
      out += "/.";
    for (const auto& segment : url.segments)
      out += "/" + segment;
  }
  if (url.query)
    out += "?" + *url.query;
  if (url.fragment)
    out += "#" + *url.fragment;
  return out;
}

std::string percent_decoded(std::string_view in) {
  // Setting bit 0x20 folds a letter to lower case, so "F" and "f" both give 15. Valid only for hex
  // digits, which the loop checks first.
  const auto value = [](char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape cut short, such as "%4" at the end, is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(value(in[i + 1]) * 16 + value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Mail programs take files to attach from headers such as "attach" or "attachment"; whatever a
// header's name, one that speaks of attaching goes.
bool names_an_attachment(std::string_view header) {
  // Only the name before "=" is judged, after decoding: "%61ttach=x" is caught, while
  // "subject=attach" stays.
  const auto name = header.substr(0, header.find('='));
  return text::ascii_lower(percent_decoded(name)).find("attach") != std::string::npos;
}

// The query without its attaching headers, "&" and ";" both taken as separators.
std::optional<std::string> without_attachments(const std::string& query) {
  std::string out;
  bool removed = false;
  bool kept = false;
  std::size_t start = 0;
  char separator = 0;
  // Runs one step past the end so that the last header, which no separator closes, is handled too.
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i < query.size() && query[i] != '&' && query[i] != ';')
      continue;
    const std::string_view header = std::string_view(query).substr(start, i - start);
    if (names_an_attachment(header)) {
      removed = true;
    } else {
      // The separator written is the one that stood just before this header: "cc=a&attach=f;bcc=b"
      // becomes "cc=a;bcc=b". `kept` is tested instead of an empty `out` because an empty header
      // also counts as kept.
      if (kept)
        out += separator;
      out += header;
      kept = true;
    }
    if (i < query.size())
      separator = query[i];
    start = i + 1;
  }
  // When every header was removed the query goes altogether, and with it the "?". A query that was
  // empty from the start is kept.
  if (removed && !kept)
    return std::nullopt;
  return out;
}

}  // namespace

std::expected<SafeLink, std::string> safe_link(std::string_view text) {
  const std::string input = cleaned(text);
  const auto scheme = scheme_of(input);
  if (!scheme)
    return invalid();
  // Measured on the text before cleaning, but acted on only after parsing, so a malformed link is
  // called invalid whatever its length.
  const bool too_long = text.size() > kMaxLinkBytes;
  if (*scheme == "http" || *scheme == "https") {
    auto web = url::parse(text);
    if (!web)
      return invalid();
    if (too_long || web->host.empty() || !web->username.empty() || !web->password.empty())
      return refused();
    return SafeLink{url::serialize(*web)};
  }
  if (*scheme == "ftp" || *scheme == "ws" || *scheme == "wss") {
    // Read by the web rules to tell a malformed link from a refused one.
    auto as_web = url::parse("http" + input.substr(scheme->size()));
    if (!as_web && as_web.error() == url::UrlError::invalid)
      return invalid();
    return refused();
  }
  if (*scheme == "file")
    return refused();
  auto plain = parse_plain(*scheme, std::string_view(input).substr(scheme->size() + 1));
  if (!plain)
    return invalid();
  // An unknown scheme is refused only here, after parse_plain, so a malformed link of such a
  // scheme is reported as invalid.
  if (*scheme != "mailto" || too_long || !plain->username.empty() || !plain->password.empty())
    return refused();
  if (plain->query)
    plain->query = without_attachments(*plain->query);
  return SafeLink{serialize(*plain)};
}

}  // namespace caldermoss::safe_links
