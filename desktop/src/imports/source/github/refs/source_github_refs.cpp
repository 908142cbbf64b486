/*
 * Reads the output of git ls-remote into a map from full reference name to object and commit, and
 * answers questions from that map without asking GitHub again. parse accepts a listing whole or
 * not at all, and valid states the rules the map must keep. select turns the user's text, or the
 * default branch, into one reference, and options builds a bounded list around that choice.
 * Malformed input gives EvidenceIncomplete, while a well-formed name that the listing cannot
 * settle gives SourceChanged.
 */
#include "imports/source/github/refs/source_github_refs.hpp"

#include <set>

#include "imports/source/git/records/source_git_records.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_github_refs {
namespace {

using Kind = SourceFault::Kind;
using source_git_records::object_id;
using source_review_input::git_ref;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

bool branch_name(std::string_view name) {
  return name.size() > 10 && name.starts_with("refs/heads/");
}

// Only branches and tags are accepted; a line for HEAD or any other namespace makes the whole
// listing fail.
bool listed_name(std::string_view name) {
  return git_ref(name) && (branch_name(name) || name.starts_with("refs/tags/"));
}

}  // namespace

std::expected<GithubReferences, SourceFault> GithubReferences::parse(
    std::string_view output, const InspectionControl& control) {
  // A listing cut off in mid-line counts as too large, not as damaged.
  if (output.size() > kListingMaxBytes || (!output.empty() && output.back() != '\n'))
    return fault(Kind::LimitExceeded);
  if (!text::is_valid_utf8(output))
    return fault(Kind::EvidenceIncomplete);
  GithubReferences out;
  // Git lists an annotated tag twice: "refs/tags/v1" with the id of the tag object, and
  // "refs/tags/v1^{}" with the id it finally points to. The second kind waits here until all lines
  // are read, so their order does not matter.
  std::map<std::string, std::string> peeled;
  // Set by the first line. A repository uses one id length throughout, 40 digits for SHA-1 or 64
  // for SHA-256, so a mixture is refused.
  std::size_t id_length = 0;
  const auto max_entries = control.limits().max_entries;
  for (std::size_t start = 0; start < output.size();) {
    // Always finds a newline, because output that does not end in one was refused above.
    const auto end = output.find('\n', start);
    const auto line = output.substr(start, end - start);
    start = end + 1;
    CALDERMOSS_CHECK(control.check());
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos)
      return fault(Kind::EvidenceIncomplete);
    const auto id = line.substr(0, tab);
    if (!object_id(id) || (id_length != 0 && id.size() != id_length))
      return fault(Kind::EvidenceIncomplete);
    id_length = id.size();
    const auto name = line.substr(tab + 1);
    if (name.ends_with("^{}")) {
      const auto tag = name.substr(0, name.size() - 3);
      if (tag.size() < 10 || !tag.starts_with("refs/tags/") || !git_ref(tag) ||
          !peeled.emplace(std::string(tag), std::string(id)).second) {
        return fault(Kind::EvidenceIncomplete);
      }
    } else {
      // Object and commit start out equal, which is already right for branches and lightweight
      // tags. A name listed twice makes emplace report false and fails the parse.
      if (!listed_name(name) ||
          !out.refs.emplace(std::string(name), GithubReference{std::string(id), std::string(id)})
               .second) {
        return fault(Kind::EvidenceIncomplete);
      }
    }
    // Tested after each line, so an oversized listing stops at the entry that crosses the limit.
    if (out.refs.size() > max_entries || peeled.size() > max_entries)
      return fault(Kind::LimitExceeded);
  }
  // A peeled line without its tag's own line is refused. Otherwise only the commit is replaced,
  // and the object keeps the tag's own id.
  for (const auto& [tag, commit] : peeled) {
    auto at = out.refs.find(tag);
    if (at == out.refs.end() || at->second.object.size() != commit.size())
      return fault(Kind::EvidenceIncomplete);
    at->second.commit = commit;
  }
  if (!out.valid())
    return fault(Kind::EvidenceIncomplete);
  return out;
}

bool GithubReferences::valid() const {
  if (refs.size() > kMaxReferences)
    return false;
  for (const auto& [name, ref] : refs) {
    if (!listed_name(name) || !object_id(ref.object) || !object_id(ref.commit) ||
        ref.object.size() != ref.commit.size()) {
      return false;
    }
    // A branch points straight at a commit; only an annotated tag may have two different ids.
    if (name.starts_with("refs/heads/") && ref.object != ref.commit)
      return false;
  }
  return true;
}

// Takes the short name alone: "main" is looked up as "refs/heads/main", and tags are never
// considered.
std::expected<std::pair<std::string, std::string>, SourceFault> GithubReferences::branch(
    std::string_view name) const {
  if (!git_ref(name))
    return fault(Kind::EvidenceIncomplete);
  const auto at = refs.find("refs/heads/" + std::string(name));
  if (at == refs.end())
    return fault(Kind::SourceChanged);
  return std::pair{std::string(name), at->second.commit};
}

// Tries the text as a full reference name, then as a commit id, then as a short name. A branch
// whose short name looks like an id is therefore reachable only by its full name.
std::expected<GithubSelection, SourceFault> GithubReferences::select(
    const std::optional<std::string>& requested, std::string_view default_branch) const {
  const std::string text = requested ? *requested : "refs/heads/" + std::string(default_branch);
  if (!git_ref(text))
    return fault(Kind::EvidenceIncomplete);
  if (const auto at = refs.find(text); at != refs.end())
    return GithubSelection{text, at->second.object, at->second.commit};
  // The listing holds only the tips of branches and tags, so an older commit cannot be found in
  // it. The first entry supplies the repository's id length; with an empty listing there is
  // nothing to compare against, and the id is refused.
  if (object_id(text)) {
    // Any id of the repository's own length is taken; it is not looked up.
    if (refs.empty() || refs.begin()->second.object.size() != text.size())
      return fault(Kind::SourceChanged);
    return GithubSelection{text, text, text};
  }
  const auto branch = refs.find("refs/heads/" + text);
  const auto tag = refs.find("refs/tags/" + text);
  // True when both or neither exist. If "v1" is both a branch and a tag, the short name is refused
  // as ambiguous, and "refs/tags/v1" must be requested instead.
  if ((branch == refs.end()) == (tag == refs.end()))
    return fault(Kind::SourceChanged);
  const auto& found = branch != refs.end() ? *branch : *tag;
  return GithubSelection{found.first, found.second.object, found.second.commit};
}

std::pair<std::vector<SourceRefOption>, bool> GithubReferences::options(
    const GithubSelection& selection, std::string_view default_branch) const {
  std::map<std::string, SourceRefOption> choices;
  // The selection and the default branch go in before the loop, so the cap cannot push them out;
  // they still count towards kMaxOptions. If both are the same reference, they share one entry.
  choices[selection.name] = option(selection.name, selection.commit);
  const auto default_name = "refs/heads/" + std::string(default_branch);
  if (const auto at = refs.find(default_name); at != refs.end())
    choices[default_name] = option(default_name, at->second.commit);
  bool truncated = false;
  for (const auto& [name, ref] : refs) {
    if (choices.contains(name))
      continue;
    if (choices.size() >= kMaxOptions) {
      truncated = true;
      continue;
    }
    choices[name] = option(name, ref.commit);
  }
  // The map hands the choices over in name order, so a bare commit id comes before the branches,
  // and the branches before the tags.
  std::vector<SourceRefOption> list;
  for (auto& [name, choice] : choices)
    list.push_back(std::move(choice));
  return {std::move(list), truncated};
}

// Whatever is neither a branch nor a tag counts as a commit, which fits select, where a bare id
// serves as its own name.
SourceRefOption option(std::string_view name, std::string_view commit) {
  const auto kind = branch_name(name)                ? SourceRefOption::Kind::branch
                    : name.starts_with("refs/tags/") ? SourceRefOption::Kind::tag
                                                     : SourceRefOption::Kind::commit;
  return SourceRefOption{kind, std::string(name), std::string(commit)};
}

}  // namespace caldermoss::imports::source_github_refs
