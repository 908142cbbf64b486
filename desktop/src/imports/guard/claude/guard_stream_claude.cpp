/*
 * Renders the project values as shell exports, stores them in a file in its own directory and
 * points CLAUDE_ENV_FILE at it. prepare sets that variable only after the file is written, and
 * remove takes away the file before the directory.
 */
#include "imports/guard/claude/guard_stream_claude.hpp"

#include "file_access/owned_directory.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::guard_stream_claude {
namespace {

using Kind = SourceFault::Kind;
constexpr std::size_t kMaxScript = 2097152;

// The name stands unquoted in the script, so only ASCII letters, digits and underscores pass, with
// no leading digit: FA2 is accepted, 2FA is not.
bool shell_name(std::string_view name) {
  if (name.empty())
    return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front()))
    return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

}  // namespace

std::expected<secret::SecretString, SourceFault> script(const ProjectEnvironment& values) {
  secret::SecretBuffer text;
  for (const auto& [name, value] : values) {
    const auto v = value.reveal();
    if (!shell_name(name) || v.find('\0') != std::string_view::npos)
      return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
    text.append("export ");
    text.append(name);
    text.append("='");
    std::size_t start = 0;
    for (;;) {
      // Inside single quotes the shell takes everything literally except the quote itself, which
      // is closed, added in double quotes and reopened: it's becomes 'it'"'"'s'.
      const auto quote = v.find('\'', start);
      text.append(v.substr(start, quote == std::string_view::npos ? v.npos : quote - start));
      if (quote == std::string_view::npos)
        break;
      text.append("'\"'\"'");
      start = quote + 1;
    }
    text.append("'\n");
    if (text.size() > kMaxScript)
      return std::unexpected(SourceFault(Kind::LimitExceeded));
  }
  return secret::SecretString(std::move(text));
}

std::expected<void, SourceFault> prepare(const file_access::SourceDirectory& payload,
                                         const ProjectEnvironment& values, Command& command) {
  // Created before the script is built, so a refused value leaves an empty directory that remove
  // can still clear.
  CALDERMOSS_TRY(directory,
                 file_access::owned_directory::create_directory(payload, kEnvironmentDirectory));
  CALDERMOSS_TRY(text, script(values));
  CALDERMOSS_CHECK(
      file_access::owned_directory::write_new(directory, kEnvironmentFile, text.reveal()));
  command.env("CLAUDE_ENV_FILE", (directory.path() / kEnvironmentFile).string());
  return {};
}

void remove(const file_access::SourceDirectory& payload) {
  auto directory = payload.directory(kEnvironmentDirectory);
  if (!directory)
    return;
  (void)file_access::owned_directory::unlink(*directory, kEnvironmentFile, false);
  (void)file_access::owned_directory::unlink(payload, kEnvironmentDirectory, true);
}

}  // namespace caldermoss::imports::guard_stream_claude
