/*
 * Sorts route mentions in a text into three outcomes: no route, a plain path whose byte range is
 * recorded, or a refusal of the whole text. scan() runs one pattern for quoted code and three for
 * prose, and gives each capture to add(), which asks safe_url() or safe_path(). The patterns are
 * function-local statics, compiled on first use and then kept. Mind the meaning of true: refused
 * in add() and scan(), accepted in safe_path() and safe_url().
 */
#include "imports/discovery/http_route/discovery_http_route.hpp"

#include <string>

#include "url/url.hpp"

namespace caldermoss::imports::discovery_http_route {
namespace {

// Groups 1 to 3 are opening quote, path and closing quote of a call such as app.get('/x'); groups
// 4 to 6 are the same for a comparison such as req.url === '/x'. scan() relies on these numbers.
const Pattern& code_routes() {
  static const Pattern p(
      R"re(\b(?:app|router|server|fastify)\.(?:get|post|put|patch|delete|options|head|all|use|route)\(\s*(["'])([^"'\r\n]*)(["'])|\b(?:(?:req|request)\.url\s*={2,3}\s*|self\.path\s*(?:==|!=)\s*)(["'])([^"'\r\n]*)(["']))re");
  return p;
}

const Pattern& method_prose() {
  static const Pattern p(
      R"re(\b(?:GET|POST|PUT|PATCH|DELETE|OPTIONS|HEAD)[ \t]+([^\s"'`<>(){}]+))re");
  return p;
}

const Pattern& endpoint_first() {
  static const Pattern p(
      R"re((?i)\b(?:endpoint|route)[ \t]+(?:at[ \t]+)?["'`]?([^\s"'`<>(){}]+))re");
  return p;
}

const Pattern& endpoint_last() {
  static const Pattern p(
      R"re((?i)(?:^|[\s"'`(])([^\s"'`<>(){}]+)["'`]?[ \t]+(?:HTTP[ \t]+)?(?:endpoint|route)\b)re");
  return p;
}

const Pattern& route_prefix() {
  static const Pattern p(R"re((?i)^(?:/|\.{1,2}[\\/]|[A-Za-z]:[\\/]|\\|file://|https?://))re");
  return p;
}

// Refusing the percent sign keeps encoded dots and slashes from getting past the piece checks.
const Pattern& unsafe_characters() {
  static const Pattern p(R"re([\\?#@=%\s\p{C}])re");
  return p;
}

// The name must end at a slash or at the end of the text, apart from punctuation: "/home/x" and
// "/home." match, "/homepage" does not.
const Pattern& system_directory() {
  static const Pattern p(
      R"re((?i)^/(?:Users|home|private|var|tmp|Volumes|etc|usr|bin|sbin|opt|Applications|System|Library|root|mnt|media|dev|proc|sys|run)(?:/|[.,;:!]*$))re");
  return p;
}

const Pattern& drive_letter() {
  static const Pattern p(R"re((?:^|/)[A-Za-z]:)re");
  return p;
}

const Pattern& key_file() {
  static const Pattern p(
      R"re((?i)^(?:id_(?:rsa|ed25519|ecdsa|dsa)(?:\.pub)?|credentials(?:\.[\w.-]+)?|[^/]+\.(?:pem|key|p12|pfx))$)re");
  return p;
}

bool has_dot_piece(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("/\\", start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "." || piece == "..")
      return true;
    if (end == std::string_view::npos)
      return false;
    start = end + 1;
  }
}

// Only the text is folded, so the prefix must be given in lower case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i])
      return false;
  }
  return true;
}

bool safe_url(std::string_view text) {
  if (text.find_first_of("#%?\\") != std::string_view::npos)
    return false;
  auto parsed = url::parse(text);
  if (!parsed)
    return false;
  // Text with a percent sign was refused above, so this user name stands for a literal [redacted]
  // that the parser encoded itself.
  if (!parsed->username.empty() && parsed->username != "%5Bredacted%5D")
    return false;
  if (!parsed->password.empty())
    return false;
  return safe_path(parsed->path);
}

}  // namespace

bool safe_path(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return false;
  if (path.find("//") != std::string_view::npos)
    return false;
  if (unsafe_characters().search(path))
    return false;
  if (system_directory().search(path))
    return false;
  if (drive_letter().search(path))
    return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view piece =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty pieces come from the leading slash or a trailing one and are fine. Others may not
    // start with a dot or look like a key or credentials file, so "/certs/server.pem" is refused.
    if (!piece.empty() && (piece.front() == '.' || key_file().search(piece)))
      return false;
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
  }
}

bool add(Spans& spans, Candidate candidate, bool prose) {
  std::string_view rest = candidate.text;
  if (!route_prefix().search(rest))
    return false;
  // Dot pieces are judged before trailing punctuation goes, so "/api/." stays refused.
  if (has_dot_piece(rest))
    return true;
  // Sentence punctuation is no part of a route in prose: "GET /health." starts its candidate at 4
  // and records the range 4 to 11. Quoted code is taken exactly.
  if (prose) {
    while (!rest.empty() && std::string_view(",.!:;").find(rest.back()) != std::string_view::npos)
      rest.remove_suffix(1);
  }
  if (rest.empty())
    return true;
  if (starts_with_ascii_nocase(rest, "https://") || starts_with_ascii_nocase(rest, "http://")) {
    if (!safe_url(rest))
      return true;
  } else if (!safe_path(rest)) {
    return true;
  }
  spans.emplace_back(candidate.start, candidate.start + rest.size());
  return false;
}

// Spans are in order of the scans, not of position, and can repeat: "GET /health endpoint" is
// found by two prose patterns. After a refusal, spans may already hold earlier entries.
bool scan(std::string_view text, Spans& spans) {
  bool refused = false;
  auto candidate = [&](const Match& m, int group) {
    const auto range = *m.group(group);
    return Candidate{text.substr(range.first, range.second - range.first), range.first};
  };
  auto same_quote = [&](const Match& m, int open, int close) {
    const auto a = *m.group(open);
    const auto b = *m.group(close);
    return text[a.first] == text[b.first];
  };
  const bool code_ok = code_routes().each(text, [&](const Match& m) {
    // Exactly one alternative matched, and its three groups all took part, so the dereferences in
    // the helpers hold.
    const int first = m.group(1) ? 1 : 4;
    // The pattern accepts either quote at each end, so a mismatched pair is skipped here and the
    // scan goes on.
    if (!same_quote(m, first, first + 2))
      return true;
    refused = add(spans, candidate(m, first + 1), false);
    return !refused;
  });
  if (!code_ok)
    return true;
  for (const Pattern* prose : {&method_prose(), &endpoint_first(), &endpoint_last()}) {
    // A callback that stops early still makes each() answer true, so the refusal has to be tested
    // before the next pattern overwrites it.
    if (refused)
      return true;
    const bool ok = prose->each(text, [&](const Match& m) {
      refused = add(spans, candidate(m, 1), true);
      return !refused;
    });
    if (!ok)
      return true;
  }
  return refused;
}

}  // namespace caldermoss::imports::discovery_http_route
