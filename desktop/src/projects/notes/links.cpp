/*
 * Decides whether a link may be opened and in what form. safe_external_link trims it, sends mail
 * links to mail_link and puts the rest through the URL parser, then returns text rebuilt from the
 * parts, which is what callers must open instead of their input.
 */
#include <fmt/format.h>

#include "projects/notes/notes.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace caldermoss::projects::notes {
namespace {

std::unexpected<std::string> refused() {
  return std::unexpected(std::string(kRefusedLinkText));
}

// A mail link keeps its address and loses its query: some mail programs take attachments from
// query parameters. Written the way a URL parser writes an opaque path.
std::string mail_link(std::string_view rest) {
  std::string cleaned;
  // Tabs and line breaks go first, so the searches below see the final text.
  for (const char c : rest) {
    if (c != '\t' && c != '\n' && c != '\r')
      cleaned.push_back(c);
  }
  const auto hash = cleaned.find('#');
  const auto query = cleaned.find('?');
  std::string_view path = cleaned;
  std::string_view fragment;
  bool has_fragment = false;
  // A '?' after the '#' belongs to the fragment and stays. Otherwise the query is cut out:
  // "team?x=1#top" has '?' at 4 and '#' at 8 and becomes "mailto:team#top".
  if (hash != std::string::npos && (query == std::string::npos || hash < query)) {
    path = std::string_view(cleaned).substr(0, hash);
    fragment = std::string_view(cleaned).substr(hash + 1);
    has_fragment = true;
  } else if (query != std::string::npos) {
    path = std::string_view(cleaned).substr(0, query);
    if (hash != std::string::npos) {
      fragment = std::string_view(cleaned).substr(hash + 1);
      has_fragment = true;
    }
  }
  const auto encode = [](std::string_view part, bool fragment_set) {
    std::string out;
    for (const char ch : part) {
      // Unsigned, so that a UTF-8 byte prints as two hex digits: bytes C3 A9 become "%C3%A9".
      const auto b = static_cast<unsigned char>(ch);
      const bool escape =
          b < 0x20 || b > 0x7E ||
          (fragment_set && (b == ' ' || b == '"' || b == '<' || b == '>' || b == '`'));
      if (escape)
        out += fmt::format("%{:02X}", b);
      else
        out.push_back(ch);
    }
    return out;
  };
  std::string out = "mailto:" + encode(path, false);
  if (has_fragment)
    out += "#" + encode(fragment, true);
  return out;
}

}  // namespace

std::expected<std::string, std::string> safe_external_link(std::string_view link) {
  const std::string_view trimmed = text::trim(link);
  const auto colon = trimmed.find(':');
  // Mail links have no host, so they must branch off before the host check below.
  if (colon != std::string_view::npos && text::ascii_iequals(trimmed.substr(0, colon), "mailto"))
    return mail_link(trimmed.substr(colon + 1));
  auto parsed = url::parse(trimmed);
  if (!parsed || parsed->host.empty())
    return refused();
  // Text before '@' can pass for the host: in "shown@real" the host is "real".
  if (!parsed->username.empty() || !parsed->password.empty())
    return refused();
  return url::serialize(*parsed);
}

}  // namespace caldermoss::projects::notes
