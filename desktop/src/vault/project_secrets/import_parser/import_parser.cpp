#include "vault/project_secrets/import_parser/import_parser.hpp"

#include <algorithm>
#include <set>

#include "secret_vault/environment_name.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::project_secrets::import_parser {

namespace {

bool is_key_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_horizontal(char c) {
  return c == ' ' || c == '\t';
}

// The cursor over the text. The text is known to be UTF-8, and every delimiter the grammar uses
// is ASCII, which never occurs inside a multi-byte sequence, so stepping by bytes is exact.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool has(std::size_t ahead) const { return pos_ + ahead < text_.size(); }
  void advance(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && pos_ < text_.size(); ++i) {
      if (text_[pos_] == '\n')
        ++line_;
      ++pos_;
    }
  }
  void horizontal() {
    while (!at_end() && is_horizontal(text_[pos_]))
      ++pos_;
  }
  // To just after the next line feed, or to the end.
  void skip_line() {
    const auto lf = text_.find('\n', pos_);
    if (lf == std::string_view::npos) {
      pos_ = text_.size();
      return;
    }
    pos_ = lf + 1;
    ++line_;
  }
  std::string_view rest() const { return text_.substr(std::min(pos_, text_.size())); }
  std::uint32_t line() const { return line_; }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
};

// Moves past the rest of a quoted value that is being discarded, so that lines inside it are
// never read as lines of their own. Escapes are stepped over in pairs: the value is already
// refused, only its end matters.
void skip_quoted(Parser& p, char quote) {
  while (!p.at_end()) {
    const std::string_view rest = p.rest();
    const auto stop = quote == '"' ? rest.find_first_of("\"\\") : rest.find(quote);
    if (stop == std::string_view::npos) {
      p.advance(rest.size());
      return;
    }
    p.advance(stop);
    if (p.peek() == quote) {
      p.advance();
      return;
    }
    p.advance(2);
  }
}

// Reads a quoted value starting at its opening quote. On success the cursor is after the closing
// quote and the value is in `out`.
std::optional<ParseCode> read_quoted(Parser& p, secret::SecretBuffer& out) {
  const char quote = p.peek();
  p.advance();
  while (true) {
    if (p.at_end())
      return ParseCode::invalid_literal;
    // Copy the plain run up to the next quote (or backslash in double quotes) in one step.
    std::string_view rest = p.rest();
    const auto stop = quote == '"' ? rest.find_first_of("\"\\") : rest.find(quote);
    const std::string_view run = rest.substr(0, std::min(stop, rest.size()));
    if (out.size() + run.size() > kMaxValueBytes) {
      skip_quoted(p, quote);
      return ParseCode::limit_exceeded;
    }
    out.append(run);
    p.advance(run.size());
    if (p.at_end())
      return ParseCode::invalid_literal;
    if (p.peek() == quote) {
      p.advance();
      break;
    }
    // A backslash inside double quotes.
    char decoded = 0;
    switch (p.peek(1)) {
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      default:
        // The character after the backslash is read before it is judged, so a line feed there
        // is inside the value and the line after it is no line of its own.
        p.advance(2);
        return ParseCode::invalid_literal;
    }
    if (!p.has(1))
      return ParseCode::invalid_literal;
    if (out.size() + 1 > kMaxValueBytes) {
      skip_quoted(p, quote);
      return ParseCode::limit_exceeded;
    }
    out.append(std::string_view(&decoded, 1));
    p.advance(2);
  }
  p.horizontal();
  if (p.at_end() || p.peek() == '\n' || p.peek() == '#')
    return std::nullopt;
  if (p.peek() == '\r' && p.peek(1) == '\n' && p.has(1))
    return std::nullopt;
  return ParseCode::invalid_literal;
}

bool starts_expansion(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '(' || c == '{';
}

std::optional<ParseCode> read_unquoted(Parser& p, secret::SecretBuffer& out) {
  std::string_view rest = p.rest();
  const auto stop = std::min(rest.find_first_of("\n\r#"), rest.size());
  std::string_view value = rest.substr(0, stop);
  if (stop < rest.size() && rest[stop] == '\r' &&
      !(stop + 1 < rest.size() && rest[stop + 1] == '\n'))
    return ParseCode::invalid_literal;
  while (!value.empty() && is_horizontal(value.front()))
    value.remove_prefix(1);
  while (!value.empty() && is_horizontal(value.back()))
    value.remove_suffix(1);
  if (value.size() > kMaxValueBytes)
    return ParseCode::limit_exceeded;
  if (value.find('`') != std::string_view::npos)
    return ParseCode::invalid_literal;
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    if (value[i] == '$' && starts_expansion(value[i + 1]))
      return ParseCode::invalid_literal;
  }
  out.append(value);
  return std::nullopt;
}

std::optional<ParseCode> read_value(Parser& p, secret::SecretBuffer& out) {
  if (p.peek() == '\'' || p.peek() == '"')
    return read_quoted(p, out);
  return read_unquoted(p, out);
}

}  // namespace

bool reserved_key(std::string_view key) {
  return text::ascii_upper(key) == "EXPO_TOKEN" || validation::is_reserved_project_secret_key(key);
}

ParsedEnvironment parse(std::string_view content) {
  ParsedEnvironment out;
  if (content.size() > kMaxInputBytes) {
    out.issues.push_back({std::nullopt, 1, ParseCode::limit_exceeded});
    return out;
  }
  if (!text::is_valid_utf8(content) || content.find('\0') != std::string_view::npos) {
    out.issues.push_back({std::nullopt, 1, ParseCode::invalid_encoding});
    return out;
  }
  if (content.starts_with("\xEF\xBB\xBF"))
    content.remove_prefix(3);

  Parser p(content);
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> reported_duplicates;
  auto issue = [&](std::optional<std::string> key, std::uint32_t line, ParseCode code) {
    out.issues.push_back({std::move(key), line, code});
  };

  while (!p.at_end()) {
    if (out.issues.size() >= kMaxIssues)
      break;
    if (out.issues.size() == kMaxIssues - 1) {
      issue(std::nullopt, p.line(), ParseCode::limit_exceeded);
      break;
    }
    p.horizontal();
    if (p.at_end())
      break;
    const char first = p.peek();
    if (first == '\n' || first == '\r' || first == '#') {
      if (first == '\r' && !(p.has(1) && p.peek(1) == '\n'))
        issue(std::nullopt, p.line(), ParseCode::invalid_literal);
      p.skip_line();
      continue;
    }
    const std::uint32_t line = p.line();
    if (p.rest().starts_with("export") && p.has(6) && is_horizontal(p.peek(6))) {
      p.advance(6);
      p.horizontal();
    }
    const std::string_view rest = p.rest();
    const auto key_end = std::find_if_not(rest.begin(), rest.end(), is_key_byte) - rest.begin();
    std::string key(rest.substr(0, static_cast<std::size_t>(key_end)));
    p.advance(key.size());
    p.horizontal();
    if (!secret_vault::is_environment_name(key) || p.at_end() || p.peek() != '=') {
      issue(std::nullopt, line, ParseCode::invalid_key);
      p.skip_line();
      continue;
    }

    if (reserved_key(key)) {
      issue(key, line, ParseCode::reserved);
      p.advance();
      p.horizontal();
      if (p.peek() == '\'' || p.peek() == '"') {
        secret::SecretBuffer discarded;
        if (read_quoted(p, discarded))
          issue(key, line, ParseCode::invalid_literal);
      }
      p.skip_line();
      continue;
    }

    if (!seen.contains(key)) {
      if (seen.size() >= kMaxKeys) {
        issue(key, line, ParseCode::limit_exceeded);
        p.skip_line();
        continue;
      }
      seen.insert(key);
    }

    p.advance();
    p.horizontal();
    secret::SecretBuffer value;
    if (auto failed = read_value(p, value)) {
      issue(key, line, *failed);
      p.skip_line();
      continue;
    }

    auto existing = std::find_if(out.entries.begin(), out.entries.end(),
                                 [&](const ExactEntry& e) { return e.key == key; });
    if (existing != out.entries.end()) {
      if (!existing->value.buffer().equals(value.bytes()) && !reported_duplicates.contains(key)) {
        issue(key, line, ParseCode::duplicate);
        reported_duplicates.insert(key);
      }
      existing->value = secret::SecretString(std::move(value));
      existing->line = line;
    } else {
      out.entries.push_back(
          ExactEntry{std::move(key), secret::SecretString(std::move(value)), line});
    }
    p.skip_line();
  }
  return out;
}

}  // namespace caldermoss::project_secrets::import_parser
