/*
 * Decides whether a picked folder is a plain folder, a repository root or a folder below one, and
 * keeps the directory handles behind that answer. `discover` opens the path and passes it to
 * `discover_picked`, which classifies the folder itself or walks up its ancestors looking for
 * ".git". A hit above the folder becomes a proposal, and `confirm` later runs the same root
 * classification on the proposed directory. Later steps call `control_paths`, which revalidates
 * the held directories before it lists their paths.
 */
#include "imports/source/selection/boundary/source_boundary.hpp"

#include "file_access/path.hpp"
#include "imports/source/types/source_types.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_boundary {
namespace {

using Kind = SourceFault::Kind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// False for "/", which has no relative part, so the upward walk ends there.
bool has_parent(const std::filesystem::path& path) {
  return path.has_relative_path() && path.parent_path() != path;
}

// A missing entry gives false, while a failed lookup is passed on as a fault and is not mistaken
// for absence.
std::expected<bool, SourceFault> exists(const SourceDirectory& directory, std::string_view name) {
  CALDERMOSS_TRY(examined, directory.metadata(name));
  return examined.has_value();
}

}  // namespace

std::expected<void, SourceFault> GitBoundary::revalidate() const {
  CALDERMOSS_CHECK(root_.revalidate());
  CALDERMOSS_CHECK(git_.revalidate());
  return common_.revalidate();
}

// `kind()` casts the variant index to `Kind`, so the indices 0, 1 and 2 in these three factories
// must follow the enum order.
SourceBoundary SourceBoundary::folder(SourceDirectory directory) {
  return SourceBoundary(Held(std::in_place_index<0>, std::move(directory)));
}

SourceBoundary SourceBoundary::repository(GitBoundary git) {
  return SourceBoundary(
      Held(std::in_place_index<1>, std::make_unique<GitBoundary>(std::move(git))));
}

SourceBoundary SourceBoundary::proposal(BoundaryProposal proposal) {
  return SourceBoundary(Held(std::in_place_index<2>, std::move(proposal)));
}

const SourceDirectory* SourceBoundary::folder() const {
  return std::get_if<0>(&held_);
}

const GitBoundary* SourceBoundary::repository() const {
  const auto* held = std::get_if<1>(&held_);
  return held ? held->get() : nullptr;
}

const BoundaryProposal* SourceBoundary::proposal() const {
  return std::get_if<2>(&held_);
}

std::expected<std::vector<std::filesystem::path>, SourceFault> SourceBoundary::control_paths(
    const InspectionControl& control) const {
  CALDERMOSS_CHECK(control.check());
  if (const auto* dir = folder()) {
    CALDERMOSS_CHECK(dir->revalidate());
    return std::vector<std::filesystem::path>{dir->path()};
  }
  if (const auto* git = repository()) {
    CALDERMOSS_CHECK(git->revalidate());
    return std::vector<std::filesystem::path>{git->root().path(), git->git().path(),
                                              git->common().path()};
  }
  // Neither a folder nor a repository is held, so the variant holds a proposal and the pointer is
  // not null.
  const BoundaryProposal& p = *proposal();
  CALDERMOSS_CHECK(p.picked().check_canonical_path());
  CALDERMOSS_CHECK(p.proposed_root().check_canonical_path());
  CALDERMOSS_CHECK(p.picked().revalidate());
  CALDERMOSS_CHECK(p.proposed_root().revalidate());
  // The picked folder is checked too, but only the root is listed, since the picked folder lies
  // below it.
  return std::vector<std::filesystem::path>{p.proposed_root().path()};
}

std::expected<SourceBoundary, SourceFault> classify_root(SourceDirectory root) {
  CALDERMOSS_TRY(dot_git, root.metadata(".git"));
  if (!dot_git) {
    // HEAD, objects and config at the top: a bare repository, which is never imported as files.
    for (std::string_view name : {"HEAD", "objects", "config"}) {
      // All three names must be present: a folder with HEAD and objects but no config leaves here
      // as a plain folder.
      CALDERMOSS_TRY(present, exists(root, name));
      if (!present)
        return SourceBoundary::folder(std::move(root));
    }
    return fault(Kind::DependencyUnavailable);
  }
  // A regular ".git" file points to Git data kept elsewhere, as in submodules and linked
  // worktrees.
  if (dot_git->is_regular())
    return fault(Kind::ExternalGitMetadata);
  if (!dot_git->is_directory())
    return fault(Kind::UnsafePath);
  CALDERMOSS_TRY(git, root.directory(".git"));
  CALDERMOSS_TRY(linked, exists(git, "commondir"));
  if (linked)
    return fault(Kind::ExternalGitMetadata);
  // Built from a handle of `git`, not from a second lookup by name, so both members stand for the
  // directory just examined.
  CALDERMOSS_TRY(duplicate, git.handle());
  CALDERMOSS_TRY(common, SourceDirectory::from_handle(std::move(duplicate), git.path()));
  return SourceBoundary::repository(
      GitBoundary(std::move(root), std::move(git), std::move(common)));
}

std::expected<SourceBoundary, SourceFault> discover(const std::filesystem::path& path,
                                                    const InspectionControl& control) {
  CALDERMOSS_TRY(picked, SourceDirectory::open_matching(path, file_access::identities_equal));
  return discover_picked(std::move(picked), control);
}

std::expected<SourceBoundary, SourceFault> discover_picked(SourceDirectory picked,
                                                           const InspectionControl& control) {
  CALDERMOSS_CHECK(control.check());
  CALDERMOSS_CHECK(picked.check_canonical_path());
  CALDERMOSS_CHECK(picked.revalidate());
  if (!has_parent(picked.path()))
    return fault(Kind::UnsafePath);
  CALDERMOSS_TRY(own, exists(picked, ".git"));
  if (own)
    return classify_root(std::move(picked));

  // Counts ancestors opened. For /a/b/c and a limit of 2, /a/b and /a are searched and the result
  // is LimitExceeded; a limit of 3 also reaches "/" and can end as a plain folder.
  std::uint64_t remaining = std::min(control.limits().max_depth, source_fault::kMaxDepthCeiling);
  if (remaining == 0)
    return fault(Kind::LimitExceeded);
  std::filesystem::path ancestor = picked.path().parent_path();
  while (true) {
    CALDERMOSS_CHECK(control.check());
    // An ancestor only has to be the very directory its path names. Its times and size change
    // whenever anything beside the picked folder does (think of /tmp), which says nothing about it.
    CALDERMOSS_TRY(opened, SourceDirectory::open_matching(ancestor, file_access::same_directory));
    if (!file_access::same_components(opened.path(), ancestor))
      return fault(Kind::SourceChanged);
    CALDERMOSS_TRY(found, exists(opened, ".git"));
    if (found) {
      // The folder may have changed during the walk, so it is checked again before the proposal
      // takes it over.
      CALDERMOSS_CHECK(picked.revalidate());
      CALDERMOSS_TRY(reference, source_fault::new_ref());
      return SourceBoundary::proposal(
          BoundaryProposal(std::move(reference), std::move(picked), std::move(opened)));
    }
    // Tested before the limit, so a walk that reaches the top with its last permitted step still
    // succeeds. `classify_root` can still refuse the folder as a bare repository.
    if (!has_parent(ancestor))
      return classify_root(std::move(picked));
    if (--remaining == 0)
      return fault(Kind::LimitExceeded);
    ancestor = ancestor.parent_path();
  }
}

std::expected<SourceBoundary, SourceFault> BoundaryProposal::confirm(
    std::string_view reference, const InspectionControl& control) const {
  CALDERMOSS_CHECK(control.check());
  if (reference != reference_)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(picked_.check_canonical_path());
  CALDERMOSS_CHECK(root_.check_canonical_path());
  CALDERMOSS_CHECK(picked_.revalidate());
  CALDERMOSS_CHECK(root_.revalidate());
  // The proposal is const and keeps its own root, so the boundary gets a new directory object made
  // from a handle of it.
  CALDERMOSS_TRY(duplicate, root_.handle());
  CALDERMOSS_TRY(root, SourceDirectory::from_handle(std::move(duplicate), root_.path()));
  if (root.identity() != root_.identity())
    return fault(Kind::SourceChanged);
  CALDERMOSS_TRY(confirmed, classify_root(std::move(root)));
  // The proposal was made because ".git" existed in this root; a plain folder here means that it
  // has since gone.
  if (confirmed.kind() != SourceBoundary::Kind::repository)
    return fault(Kind::SourceChanged);
  return confirmed;
}

std::expected<std::string, SourceFault> label(const std::filesystem::path& path) {
  std::string text = path.native();
  // The last component of "/a/b/" would be empty, so trailing slashes go first and the label is
  // "b". A lone "/" is kept, has no filename and ends as UnsafePath.
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  const std::string name = std::filesystem::path(text).filename().native();
  if (name.empty() || !text::is_valid_utf8(name) || !source_types::label(name)) {
    return fault(Kind::UnsafePath);
  }
  return name;
}

}  // namespace caldermoss::imports::source_boundary
