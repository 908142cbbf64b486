/*
 * Parses two Git listings into maps, one keyed by ref name and one by path. refs works through
 * lines and index through NUL-ended records; both cut their fields with split and check ids with
 * object_id. A malformed or duplicate entry fails the call, so a caller never receives a partial
 * map.
 */
#include "imports/source/git/records/source_git_records.hpp"

#include <optional>
#include <vector>

#include "digest/digest.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/source/git/metadata/source_metadata.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_git_records {
namespace {

using Kind = SourceFault::Kind;

std::unexpected<SourceFault> incomplete() {
  return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
}

// Keeps empty parts: "a\n" split at the newline gives "a" and "", and empty text gives one empty
// part. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(at, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      return parts;
    start = end + 1;
  }
}

}  // namespace

bool object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && digest::is_lower_hex(text);
}

std::optional<std::uint32_t> octal_mode(std::string_view text) {
  // Eight octal digits take at most 24 bits, so the value cannot overflow.
  if (text.empty() || text.size() > 8)
    return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7')
      return std::nullopt;
    // Adds one octal digit at a time: "100644" ends as 33188, which equals kModeFile.
    value = value * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::expected<std::map<std::string, RefTarget>, SourceFault> refs(std::string_view output) {
  if (!text::is_valid_utf8(output))
    return incomplete();
  std::map<std::string, RefTarget> out;
  auto lines = split(output, '\n');
  // Drops only the empty part after the final newline. A blank line elsewhere stays and fails the
  // field count, while empty output gives an empty map.
  if (!lines.empty() && lines.back().empty())
    lines.pop_back();
  for (auto line : lines) {
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // A commit has nothing to peel, so its last two fields are empty: "name id commit" followed by
    // two spaces still splits into five.
    const auto fields = split(line, ' ');
    if (fields.size() != 5)
      return incomplete();
    const auto name = fields[0];
    // Tested before the other checks, so the rest of a skipped line cannot fail the listing.
    if (!source_metadata::safe(name))
      continue;
    if (!source_review_input::git_ref(name) || !object_id(fields[1]))
      return incomplete();
    RefTarget target;
    const auto type = fields[2];
    if (type == "commit") {
      target = {std::string(fields[1]), true};
    } else if (type == "blob" || type == "tree") {
      continue;
    } else if (type == "tag") {
      if (!object_id(fields[3]))
        return incomplete();
      const auto peeled = fields[4];
      if (peeled == "commit") {
        target = {std::string(fields[3]), true};
      } else if (peeled == "tag") {
        // One peeling step led to another tag, so the commit is unknown here. The outer tag's own
        // id is kept and marked as not a commit.
        target = {std::string(fields[1]), false};
      } else if (peeled == "blob" || peeled == "tree") {
        continue;
      } else {
        return incomplete();
      }
    } else {
      return incomplete();
    }
    if (!out.emplace(std::string(name), std::move(target)).second)
      return incomplete();
  }
  return out;
}

std::expected<std::map<std::string, IndexEntry>, SourceFault> index(std::string_view output) {
  std::map<std::string, IndexEntry> out;
  for (auto record : split(output, '\0')) {
    // The NUL that ends the last record leaves an empty part behind it.
    if (record.empty())
      continue;
    if (!text::is_valid_utf8(record))
      return incomplete();
    // The first tab ends the fields; any later tab belongs to the path.
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos)
      return incomplete();
    const auto path = record.substr(tab + 1);
    const auto fields = split(record.substr(0, tab), ' ');
    // A stage other than 0 belongs to an unresolved merge, where one path can have several
    // entries.
    if (fields.size() != 3 || fields[2] != "0" || !object_id(fields[1]))
      return incomplete();
    const auto mode = octal_mode(fields[0]);
    if (!mode || (*mode != kModeFile && *mode != kModeExecutable && *mode != kModeLink &&
                  *mode != kModeGitlink)) {
      return incomplete();
    }
    CALDERMOSS_CHECK(source_manifest::portable_path(path));
    if (!out.emplace(std::string(path), IndexEntry{std::string(fields[1]), *mode}).second)
      return incomplete();
  }
  return out;
}

}  // namespace caldermoss::imports::source_git_records
