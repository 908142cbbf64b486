#pragma once

// Reads a dotenv-style file into exact key-value entries and a list of issues, one per problem,
// each with its line. Strict on purpose: only exact environment variable names, no expansion of
// variables or commands, no values a shell would expand, no keys that belong to the application
// or its launch machinery, and one bad line never stops the others. Values are secrets: they are
// wiped when an entry is destroyed or replaced, and issues carry keys and lines only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "named_enum/named_enum.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::project_secrets::import_parser {

inline constexpr std::size_t kMaxInputBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxValueBytes = 1024u * 1024u;
inline constexpr std::size_t kMaxKeys = 500;
inline constexpr std::size_t kMaxIssues = 500;

enum class ParseCode : std::uint8_t {
  invalid_encoding,  // not UTF-8, or a NUL byte anywhere
  invalid_key,       // not blank or a comment, and no exact key followed by "="
  invalid_literal,   // quoting or safety rules broken, or a lone carriage return
  duplicate,         // a key defined again with another value
  reserved,          // a key a project may not supply
  limit_exceeded,    // input, value, key-count or issue-count limit
};
inline constexpr auto kParseCodeNames = named_enum::name_table<ParseCode::limit_exceeded>(
    {"invalid_encoding", "invalid_key", "invalid_literal", "duplicate", "reserved",
     "limit_exceeded"});
constexpr const auto& enum_names(ParseCode) {
  return kParseCodeNames;
}
// "invalid_encoding", "invalid_key", ...
constexpr std::string_view wire_name(ParseCode code) {
  return named_enum::to_string(code);
}

struct ExactEntry {
  std::string key;             // exact, letter case as written
  secret::SecretString value;  // after the quoting rules; may be empty
  std::uint32_t line = 0;      // 1-based line of the last accepted definition
};

struct ParseIssue {
  std::optional<std::string> key;  // set when the line had a valid key followed by "="
  std::uint32_t line = 0;          // where the line with the problem starts
  ParseCode code = ParseCode::invalid_key;

  friend bool operator==(const ParseIssue&, const ParseIssue&) = default;
};

struct ParsedEnvironment {
  std::vector<ExactEntry> entries;  // in the order each key first appeared
  std::vector<ParseIssue> issues;   // in the order found, at most kMaxIssues
};

// Never fails as a whole: every problem is an issue.
ParsedEnvironment parse(std::string_view content);

// EXPO_TOKEN (in any ASCII case) and every reserved project secret key.
bool reserved_key(std::string_view key);

}  // namespace caldermoss::project_secrets::import_parser
