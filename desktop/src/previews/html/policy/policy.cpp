/*
 * Implements the checks and texts that the commands and the preview pages rely on. Handles and
 * scenario ids are limited to alphabets that need no escaping in a URL or an HTML attribute, which
 * lets the address and shell functions insert them as they are. Titles are free text, so they are
 * shortened for windows and escaped for HTML.
 */
#include "previews/html/policy/policy.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "text/text.hpp"

namespace caldermoss::html_previews::policy {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale; the padding sign
// "=" is not accepted.
bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The end of the first `count` code points of well-formed UTF-8.
std::size_t prefix_of_chars(std::string_view s, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < s.size(); ++n) {
    auto d = text::decode_first(s.substr(at));
    // A byte that does not decode counts as one character, so the loop still moves on. For "éab"
    // and a count of 2, the offset goes from 0 to 2 to 3, and the cut never splits the two-byte
    // letter.
    at += d ? d->length : 1;
  }
  return at;
}

namespace record = json::record;

using V = PreviewViewport;
// Both members are required, and others are passed over.
constexpr auto kViewport = record::fields<V>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<record::Int<std::uint32_t>>("width", &V::width),
    record::required<record::Int<std::uint32_t>>("height", &V::height));

}  // namespace

bool valid_handle(std::string_view text) {
  if (text.size() != kHandleLength)
    return false;
  for (char c : text) {
    if (!base64url_char(c))
      return false;
  }
  return true;
}

std::string preview_title(std::string_view text) {
  // Cut first, so white space at the start counts towards the limit.
  std::string_view kept = text.substr(0, prefix_of_chars(text, kMaxTitleChars));
  // Five spaces followed by 130 letters are cut to 120 characters, then trimmed to 115 letters.
  std::string_view trimmed = text::trim(kept);
  if (trimmed.empty())
    return std::string(kDefaultTitle);
  return std::string(trimmed);
}

std::expected<PreviewViewport, std::string> PreviewViewport::validated(std::uint32_t width,
                                                                       std::uint32_t height) {
  if (width < kMinWidth || width > kMaxWidth || height < kMinHeight || height > kMaxHeight)
    return std::unexpected(std::string(kSizeText));
  return PreviewViewport{width, height};
}

std::expected<PreviewViewport, std::string> PreviewViewport::from_json_arg(
    const json::Value& value) {
  // Tested apart from the reader so that a wrong kind of value gets a text naming the expected
  // shape.
  if (!value.is_object())
    return std::unexpected(std::string("expected an object with width and height"));
  auto viewport = record::read(kViewport, value);
  if (!viewport)
    return std::unexpected(std::move(viewport.error().message));
  return *viewport;
}

// The size limit in bytes is also one in characters, because only ASCII passes. "dark-2" is
// accepted, "-dark" and "Dark" are not; a "-" at the end is allowed.
bool valid_scenario_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxScenarioBytes || !lower_or_digit(text.front()))
    return false;
  for (char c : text) {
    if (!lower_or_digit(c) && c != '-')
      return false;
  }
  return true;
}

std::string shell_url(std::string_view handle) {
  return fmt::format("{}://localhost/{}", kScheme, handle);
}

// Works byte by byte, which suits UTF-8 because bytes of multi-byte characters never equal these
// five signs. Each input byte is looked at once, so the "&" of an inserted entity is not escaped
// again.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The scenario "dark" gives "/<handle>/document#dark". Browsers keep the fragment out of the
// request, so it reaches the document's scripts only. The caller must pass a valid handle and
// scenario, as nothing is escaped here.
std::string document_address(std::string_view handle, const std::optional<std::string>& scenario) {
  std::string address = fmt::format("/{}/document", handle);
  if (scenario)
    address += "#" + *scenario;
  return address;
}

std::string shell_document(std::string_view handle, std::string_view title,
                           const std::optional<std::string>& scenario) {
  // Handles and scenario ids hold nothing that HTML would read as markup.
  const std::string escaped = escape_html(title);
  // The title is used as element text and inside a quoted attribute, so its quotes must be escaped
  // too. Doubled braces are literal ones to the formatter; any style rule added here needs them.
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{}</title>"
      "<style>html,body{{margin:0;height:100%;background:#fff}}"
      "iframe{{display:block;width:100%;height:100%;border:0}}</style></head>"
      "<body><iframe src=\"{}\" title=\"{}\" autofocus></iframe></body></html>",
      escaped, document_address(handle, scenario), escaped);
}

}  // namespace caldermoss::html_previews::policy
