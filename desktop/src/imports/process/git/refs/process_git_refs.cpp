/*
 * Finds the object id a Git reference names by walking directory handles down from the Git
 * directory. The loose file is looked for first, and packed-refs is searched only when some part
 * of the loose path is absent. A loose file that exists but can't be read is an error, not a
 * reason to fall back. Loose text is returned without a check that it is an id, while packed ids
 * are checked here.
 */
#include "imports/process/git/refs/process_git_refs.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "imports/source/files/manifest/source_manifest.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_git_refs {
namespace {

using Kind = SourceFault::Kind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// N separators give N + 1 parts, empty ones included, so "a\n" gives "a" and "". The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

std::expected<std::string, SourceFault> packed(const SourceDirectory& git_directory,
                                               std::string_view name,
                                               const InspectionControl& control) {
  CALDERMOSS_TRY(entry, git_directory.metadata("packed-refs"));
  if (!entry)
    return fault(Kind::SourceChanged);
  CALDERMOSS_TRY(file, git_directory.read("packed-refs", kPackedRefsLimit, control));
  if (!text::is_valid_utf8(file.bytes))
    return fault(Kind::EvidenceIncomplete);
  std::optional<std::string> found;
  for (auto line : split(file.bytes, '\n')) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.empty() || line.starts_with('^') || line.starts_with('#'))
      continue;
    // With a 40-digit id the space is at 40 and the name starts at 41. The whole rest must be
    // equal, so refs/heads/main2 is no match for refs/heads/main.
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != name)
      continue;
    const auto id = line.substr(0, space);
    // The scan goes on after a match, so a second entry for the name is noticed here.
    if (!lower_hex_object_id(id) || found)
      return fault(Kind::EvidenceIncomplete);
    found = std::string(id);
  }
  if (!found)
    return fault(Kind::SourceChanged);
  return std::move(*found);
}

}  // namespace

bool lower_hex_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

std::expected<std::string, SourceFault> resolve_reference(const SourceDirectory& git_directory,
                                                          std::string_view name,
                                                          const InspectionControl& control) {
  CALDERMOSS_TRY(portable, source_manifest::portable_path(name));
  // The walk replaces `at` at each step, so it starts from a duplicate handle and leaves
  // `git_directory` for packed-refs.
  auto duplicate = git_directory.handle();
  if (!duplicate)
    return fault(Kind::AccessDenied);
  CALDERMOSS_TRY(at, SourceDirectory::from_handle(std::move(*duplicate), git_directory.path(),
                                                  git_directory.recognises()));
  if (portable.empty())
    return fault(Kind::SourceChanged);
  const auto components = split(portable, '/');
  // Stops before the last component, which is the file: refs/heads/main opens refs, then heads,
  // and leaves main for the read below.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    CALDERMOSS_TRY(entry, at.metadata(components[i]));
    if (!entry)
      return packed(git_directory, portable, control);
    CALDERMOSS_TRY(next, at.directory(components[i]));
    at = std::move(next);
  }
  CALDERMOSS_TRY(leaf, at.metadata(components.back()));
  if (!leaf)
    return packed(git_directory, portable, control);
  CALDERMOSS_TRY(loose, at.read(components.back(), kLooseRefLimit, control));
  if (!text::is_valid_utf8(loose.bytes))
    return fault(Kind::EvidenceIncomplete);
  return std::move(loose.bytes);
}

}  // namespace caldermoss::imports::process_git_refs
