/*
 * Accepts or refuses a text by running tests in turn and stopping at the first that fails. Length,
 * encoding and control tests come ahead of the patterns, which are built on first use and then
 * shared. The path rule takes two steps: exempt_spans collects the stretches to ignore, and
 * path_outside searches what lies between them. A pattern run that reports false counts as a
 * refusal.
 */
#include "imports/discovery/text/discovery_text.hpp"

#include <algorithm>
#include <limits>

#include "imports/discovery/http_route/discovery_http_route.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::discovery_text {
namespace {

using discovery_http_route::Match;
using discovery_http_route::Pattern;
using discovery_http_route::Spans;

// The short prefixes count at the start of the text or after a character other than a letter,
// digit or underscore, so "task-management" passes although it contains "sk-management".
const Pattern& secret_tokens() {
  static const Pattern p(
      R"re((?i)(?:(?:^|[^A-Za-z0-9_])(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]{8,}|github_pat_[A-Za-z0-9_]{8,})|Bearer\s+[A-Za-z0-9._-]{8,}|-----BEGIN[ A-Z0-9]*PRIVATE KEY-----))re");
  return p;
}

const Pattern& registry_path() {
  static const Pattern p(R"re(//registry\.npmjs\.org/)re");
  return p;
}

// Group 1 is the opener alone, so a path written inside the comment is still found.
const Pattern& block_comment() {
  static const Pattern p(R"re((?m)^[ \t]*(/\*{1,2})(?:[ \t\r]|$))re");
  return p;
}

const Pattern& line_comment() {
  static const Pattern p(R"re((?m)(?:^|[ \t])(//)(?:[ \t\r]|$))re");
  return p;
}

const Pattern& absolute_path() {
  static const Pattern p(R"re((?m)(^|[\s="'(])(/[^\s]|[A-Za-z]:[\\/])|file://|\\\\[^\s\\]+\\)re");
  return p;
}

const Pattern& url_user_info() {
  static const Pattern p(R"re((?i)\b[a-z][a-z0-9+.-]*://([^\s/?#]*)@)re");
  return p;
}

// Group 1 is the value. Unquoted, it runs to the line end, comma or semicolon, so "token =
// process.env.KEY || x" yields the whole expression, which the placeholder test refuses.
const Pattern& assignment() {
  static const Pattern p(
      R"re((?i)["'`]?\b(?:[A-Za-z0-9_-]*[_-])?(?:password|passwd|api[_-]?key|auth[_-]?token|client[_-]?secret|access[_-]?token|refresh[_-]?token|authorization|token|secret)["'`]?\s*[:=]\s*(\[redacted[^\]\r\n]*\]|"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`|[^\r\n,;]+))re");
  return p;
}

const Pattern& placeholder() {
  static const Pattern p(
      R"re(^(?:null|undefined|None|\[redacted[^\]]*\]|<[^>]+>|\$[A-Za-z_][A-Za-z0-9_]*|\$\{[A-Za-z_][A-Za-z0-9_]*\}|process\.env\.[A-Za-z_][A-Za-z0-9_]*|(?:os\.(?:getenv|environ\.get)|Deno\.env\.get)\(["'][A-Za-z_][A-Za-z0-9_]*["']\)|os\.environ\[["'][A-Za-z_][A-Za-z0-9_]*["']\])$)re");
  return p;
}

const Pattern& slug_pattern() {
  static const Pattern p(R"re(^[a-z0-9]+(?:-[a-z0-9]+)*$)re");
  return p;
}

std::string_view slice(std::string_view text, discovery_http_route::ByteRange r) {
  return text.substr(r.first, r.second - r.first);
}

// Spans of the text that the path rule ignores; false when a route mention refuses the text.
bool exempt_spans(std::string_view text, Spans& spans) {
  bool ok = registry_path().each(text, [&](const Match& m) {
    spans.push_back(m.whole());
    return true;
  });
  for (const Pattern* comment : {&block_comment(), &line_comment()}) {
    ok = ok && comment->each(text, [&](const Match& m) {
      spans.push_back(*m.group(1));
      return true;
    });
  }
  return ok && !discovery_http_route::scan(text, spans);
}

// Sorting lets the gaps be searched from left to right: spans 0-2 and 10-15 leave bytes 2 to 9 and
// those from 15 on. Each gap is searched as a text of its own, so "/x" right after a span stands
// at a line start and counts as a path.
bool path_outside(std::string_view text, Spans spans) {
  std::sort(spans.begin(), spans.end());
  std::size_t cursor = 0;
  for (const auto& [start, end] : spans) {
    // An overlapping span is skipped whole: it neither exempts nor moves the cursor.
    if (start < cursor)
      continue;
    if (absolute_path().search(text.substr(cursor, start - cursor)))
      return true;
    cursor = end;
  }
  return absolute_path().search(text.substr(cursor));
}

bool user_info_redacted(std::string_view text) {
  bool redacted = true;
  const bool ok = url_user_info().each(text, [&](const Match& m) {
    redacted = slice(text, *m.group(1)) == "[redacted]";
    return redacted;
  });
  return ok && redacted;
}

// One pair of matching quotes is taken off before the test: "${KEY}" in quotes passes, while a
// quoted blank is refused because the inner text is not trimmed again.
bool value_is_placeholder(std::string_view value) {
  value = text::trim(value);
  if (value.empty())
    return true;
  if (value.size() > 1 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'' || value.front() == '`')) {
    value = value.substr(1, value.size() - 2);
    if (value.empty())
      return true;
  }
  return placeholder().matches(value);
}

bool assignments_placeholders(std::string_view text) {
  bool placeholders = true;
  const bool ok = assignment().each(text, [&](const Match& m) {
    placeholders = value_is_placeholder(slice(text, *m.group(1)));
    return placeholders;
  });
  return ok && placeholders;
}

}  // namespace

bool field_text(std::string_view text, std::uint64_t max_chars) {
  const auto count = text::code_point_count(text);
  if (!count || *count > max_chars)
    return false;
  if (text::trim(text).empty())
    return false;
  return !text::contains_control(text, text::Controls::except_tab_newline);
}

// An empty list passes, and repeated identifiers are not looked for.
bool ids(std::span<const std::string> entries, std::uint64_t max_entries) {
  if (entries.size() > max_entries)
    return false;
  return std::all_of(entries.begin(), entries.end(),
                     [](const std::string& id) { return safe_text::uuid(id); });
}

bool content(std::string_view text, std::uint64_t max_bytes, bool refuse_blank) {
  // Cheap tests first, so the patterns only ever see text within the caller's limit.
  if (text.size() > max_bytes)
    return false;
  if (!text::is_valid_utf8(text))
    return false;
  if (refuse_blank && text::trim(text).empty())
    return false;
  if (text::contains_control(text, text::Controls::except_tab_newline))
    return false;
  if (secret_tokens().search(text))
    return false;
  Spans spans;
  if (!exempt_spans(text, spans))
    return false;
  if (path_outside(text, std::move(spans)))
    return false;
  if (!user_info_redacted(text))
    return false;
  return assignments_placeholders(text);
}

bool slug(std::string_view text) {
  return text.size() <= 64 && slug_pattern().matches(text);
}

std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  while (!text.empty()) {
    const auto decoded = text::decode_first(text);
    if (!decoded)
      return std::numeric_limits<std::uint64_t>::max();
    // Code points from 0x10000 up take a surrogate pair: "a" followed by U+1F600 is 5 bytes but 3
    // units.
    units += decoded->code_point >= 0x10000 ? 2u : 1u;
    text.remove_prefix(decoded->length);
  }
  return units;
}

}  // namespace caldermoss::imports::discovery_text
