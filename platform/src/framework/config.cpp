/*
 * Checks and parses the text forms used in the configuration: semantic versions and http(s) URLs.
 * parse_semver peels the optional tails off the end and hands the pieces to the small helpers,
 * which accept or refuse a piece as a whole. SemVer::to_string puts the same pieces back in order.
 * Nothing here keeps state between calls.
 */
#include "framework/config.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <vector>

namespace caldermoss::platform {
namespace {

bool ident_char(char c) {
  // The cast matters: passing a negative char to isalnum is undefined.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
  }
  return !s.empty();
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // "0" passes but "01" does not. Empty text fails in all_digits, and a value beyond 64 bits fails
  // through ec below.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size())
    return std::nullopt;
  return value;
}

// Dot-separated identifiers; numeric ones of a pre-release may not have leading zeros.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty())
    return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Catches a leading, trailing or doubled dot, as in "a..b".
    if (part.empty())
      return false;
    for (char c : part) {
      if (!ident_char(c))
        return false;
    }
    // "rc.01" is refused as a pre-release, but "01a" passes because it is not purely numeric.
    // Build identifiers may be "001".
    if (pre_release && all_digits(part) && part.size() > 1 && part.front() == '0')
      return false;
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty())
    out += "-" + pre;
  if (!build.empty())
    out += "+" + build;
  return out;
}

std::expected<SemVer, Error> parse_semver(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(Error{fmt::format("invalid semantic version \"{}\"", text)});
  };
  SemVer v;
  std::string_view rest = text;
  // The "+" is split off first because build text may contain "-". "1.2.3-rc.1+b-7" gives build
  // "b-7", then pre "rc.1", leaving "1.2.3".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false))
      return fail();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true))
      return fail();
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = rest.find('.', start);
    parts.push_back(rest.substr(start, dot == std::string_view::npos ? rest.npos : dot - start));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  if (parts.size() != 3)
    return fail();
  auto major = parse_number(parts[0]);
  auto minor = parse_number(parts[1]);
  auto patch = parse_number(parts[2]);
  if (!major || !minor || !patch)
    return fail();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool is_http_url(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else {
    return false;
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return false;
  std::string_view host = authority;
  // The last colon starts the port: "localhost:5173" splits into "localhost" and "5173". A
  // bracketed IPv6 address has colons of its own, so it is left whole.
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.front() != '[') {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    // An empty port, as in "localhost:", is accepted. Five digits at most keep the value within
    // unsigned before the 65535 test.
    if (!port.empty() && (!all_digits(port) || port.size() > 5))
      return false;
    if (!port.empty()) {
      unsigned value = 0;
      std::from_chars(port.data(), port.data() + port.size(), value);
      if (value > 65535)
        return false;
    }
  }
  if (host.empty())
    return false;
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0)
      return false;
  }
  return true;
}

}  // namespace caldermoss::platform
