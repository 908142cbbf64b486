/*
 * Lists one Git configuration file through the reader and turns the output into entries, refusing
 * the whole file at the first setting the import does not support. Keys are matched in lower case,
 * and values are kept for a short list of keys only; other entries carry their name and an empty
 * value.
 */
#include "imports/source/git/config/source_git_config.hpp"

#include <algorithm>
#include <array>

#include "result/try.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_git_config {
namespace {

using Kind = SourceFault::Kind;

constexpr std::array<std::string_view, 5> kKeptValues = {
    "core.bare", "core.sparsecheckout", "core.repositoryformatversion", "extensions.worktreeconfig",
    "extensions.objectformat"};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a shorter string and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool refused(std::string_view key, std::string_view value) {
  if (starts_with(key, "include.") || starts_with(key, "includeif.") || key == "core.worktree" ||
      ends_with(key, ".promisor") || ends_with(key, ".partialclonefilter")) {
    return true;
  }
  // Only the exact text false passes, so 0, no or FALSE are refused although Git reads them as
  // false too.
  if (key == "core.bare" || key == "core.sparsecheckout")
    return value != "false";
  if (key == "core.repositoryformatversion")
    return value != "0" && value != "1";
  if (starts_with(key, "extensions.")) {
    if (key == "extensions.worktreeconfig")
      return false;
    // An extension not named here changes the repository format in a way the import does not
    // handle.
    return key != "extensions.objectformat" || (value != "sha1" && value != "sha256");
  }
  return false;
}

}  // namespace

std::expected<std::vector<ConfigEntry>, SourceFault> parse_config_list(std::string_view output) {
  if (!text::is_valid_utf8(output))
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  std::vector<ConfigEntry> entries;
  // Records end in a zero byte and split at the first line feed, so core.bare, a line feed and
  // false give that key and value, and a value may itself contain line feeds. An unterminated last
  // record is read to the end.
  for (std::size_t start = 0; start < output.size();) {
    auto end = output.find('\0', start);
    if (end == std::string_view::npos)
      end = output.size();
    const auto piece = output.substr(start, end - start);
    start = end + 1;
    if (piece.empty())
      continue;
    const auto lf = piece.find('\n');
    const auto name = piece.substr(0, lf);
    // A key written without a value is Git's "true".
    const std::string_view value = lf == std::string_view::npos ? "true" : piece.substr(lf + 1);
    const auto key = text::ascii_lower(name);
    // Each occurrence of a repeated key is checked, so a later accepted value does not hide an
    // earlier refused one.
    if (refused(key, value))
      return std::unexpected(SourceFault(Kind::UnsupportedGitMetadata));
    const bool kept = std::find(kKeptValues.begin(), kKeptValues.end(), key) != kKeptValues.end();
    // The name keeps its case, since Git's subsections, such as remote names, are case-sensitive.
    entries.push_back(ConfigEntry{std::string(name), kept ? std::string(value) : std::string()});
  }
  return entries;
}

std::expected<std::vector<ConfigEntry>, SourceFault> config(const CopyGitReader& reader,
                                                            const std::filesystem::path& file,
                                                            const InspectionControl& control) {
  const auto text = file.string();
  if (!text::is_valid_utf8(text))
    return std::unexpected(SourceFault(Kind::UnsafePath));
  // Includes are listed but not followed, so refused sees the include keys themselves.
  CALDERMOSS_TRY(out, reader.read({"config", "--no-includes", "--file", text, "--null", "--list"},
                                  kConfigOutputBytes, control));
  return parse_config_list(out.reveal());
}

}  // namespace caldermoss::imports::source_git_config
