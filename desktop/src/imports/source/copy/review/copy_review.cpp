#include "file_access/owned_directory.hpp"
#include "imports/source/copy/review/source_copy_review.hpp"
#include "imports/source/files/inventory/source_inventory.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/source/review/exclusions/source_review_exclusions.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_copy_review {
namespace {

namespace rt = source_review_types;
using Kind = SourceFault::Kind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

rt::InspectionCommon common(const StoredSource& source, std::string inspection_ref,
                            std::string inspected_at, bool complete) {
  rt::InspectionCommon c;
  c.import_ref = source.import_ref;
  c.revision = source.revision;
  c.inspection_ref = std::move(inspection_ref);
  c.selection_ref = source.selection->selection_ref;
  c.source_revision = source.source_revision;
  c.inspected_at = std::move(inspected_at);
  c.complete = complete;
  return c;
}

// The digest of the entries as one compact JSON array, so any change to what was shown changes it.
std::expected<std::string, SourceFault> entries_digest(const std::vector<ReviewEntry>& entries) {
  return source_inventory::review_digest(entries);
}

}  // namespace

CopyReview::CopyReview(StoredSource source, SourceBoundary boundary, NativeImportRuntime runtime,
                       InspectionWorkspace workspace, LocalMode mode,
                       std::optional<std::string> selected_ref)
    : source_(std::move(source)),
      runtime_(std::move(runtime)),
      workspace_(std::make_unique<InspectionWorkspace>(std::move(workspace))),
      selected_ref_(std::move(selected_ref)),
      boundary_(std::move(boundary)),
      git_cache_(std::make_unique<source_git_process::GitProcess>()),
      mode_(mode) {}

CopyReview::CopyReview(CopyReview&&) noexcept = default;
CopyReview& CopyReview::operator=(CopyReview&&) noexcept = default;
CopyReview::~CopyReview() = default;

std::expected<CopyReview, SourceFault> CopyReview::new_local(
    StoredSource source, SourceDirectory picked, NativeImportRuntime runtime,
    const std::filesystem::path& workspace_parent, LocalMode mode,
    std::optional<std::string> selected_ref, const InspectionControl& control) {
  std::optional<SourceBoundary> boundary;
  if (mode == LocalMode::files_only) {
    if (selected_ref)
      return fault(Kind::EvidenceIncomplete);
    if (!picked.path().has_parent_path() || picked.path().parent_path() == picked.path())
      return fault(Kind::UnsafePath);
    boundary.emplace(SourceBoundary::folder(std::move(picked)));
  } else {
    CALDERMOSS_TRY(found, source_boundary::discover_picked(std::move(picked), control));
    boundary.emplace(std::move(found));
  }
  CALDERMOSS_TRY(workspace, InspectionWorkspace::create(workspace_parent));
  return CopyReview(std::move(source), std::move(*boundary), std::move(runtime),
                    std::move(workspace), mode, std::move(selected_ref));
}

std::expected<CopyReview, SourceFault> CopyReview::open_checkout(
    StoredSource source, const std::filesystem::path& checkout, NativeImportRuntime runtime,
    const std::filesystem::path& workspace_parent, const InspectionControl& control) {
  CALDERMOSS_TRY(directory, SourceDirectory::open_matching(
                                checkout, file_access::owned_directory::same_inode));
  return new_local(std::move(source), std::move(directory), std::move(runtime), workspace_parent,
                   LocalMode::full, std::nullopt, control);
}

std::expected<void, SourceFault> CopyReview::refresh(const InspectionControl& control) {
  // Whatever was shown or approved belongs to the source as it was: nothing of it may outlive
  // the start of a new look, even when that look fails.
  reviewed_manifest_.reset();
  approved_entries_.clear();
  inventory_.reset();
  git_facts_.reset();
  git_metadata_.reset();
  cursors_.clear();
  cursor_order_.clear();
  commit_only_fallback_ = false;
  changed_entries_.clear();
  inspection_.reset();
  entries_.clear();
  if (mode_ == LocalMode::files_only) {
    const SourceDirectory* root = boundary_.folder();
    if (root == nullptr)
      return fault(Kind::EvidenceIncomplete);
    CALDERMOSS_CHECK(root->check_canonical_path());
    CALDERMOSS_CHECK(root->revalidate());
  }
  return inspect(control);
}

std::expected<void, SourceFault> CopyReview::inspect(const InspectionControl& control) {
  if (!source_.selection)
    return fault(Kind::SourceChanged);
  CALDERMOSS_TRY(inspection_ref, source_fault::new_ref());

  if (const auto* proposal = boundary_.proposal()) {
    rt::BoundaryInspection b;
    CALDERMOSS_TRY(inspected_at, source_fault::now());
    static_cast<rt::InspectionCommon&>(b) =
        common(source_, std::move(inspection_ref), std::move(inspected_at), false);
    b.boundary.kind = rt::BoundaryKind::repository_root;
    CALDERMOSS_TRY_ASSIGN(b.boundary.selected_label,
                          source_boundary::label(proposal->picked().path()));
    CALDERMOSS_TRY_ASSIGN(b.boundary.root_label,
                          source_boundary::label(proposal->proposed_root().path()));
    b.boundary.confirmed = false;
    b.boundary.proposed_boundary_ref = proposal->reference();
    inspection_.emplace(std::move(b));
    return {};
  }

  const SourceDirectory* root = nullptr;
  std::optional<CopyGitFacts> facts;
  if (const auto* folder = boundary_.folder()) {
    if (selected_ref_ || mode_ == LocalMode::committed_only)
      return fault(Kind::EvidenceIncomplete);
    root = folder;
  } else {
    const auto* git = boundary_.repository();
    root = &git->root();
    source_git_read_view::CopyGitReader reader(*git, runtime_, *git_cache_, *workspace_);
    CALDERMOSS_TRY_ASSIGN(git_metadata_, source_copy_git::metadata(reader, control));
    CALDERMOSS_TRY_ASSIGN(facts, source_copy_git::committed_facts(reader, selected_ref_, control));
    if (!github_ && mode_ == LocalMode::full) {
      commit_only_fallback_ = true;
      CALDERMOSS_CHECK(source_copy_git::inspect_worktree(reader, selected_ref_, *facts, control));
      commit_only_fallback_ = facts->worktree_inspected;
    }
    if (github_) {
      facts->selected_ref = github_->selected_ref;
      facts->ref_options = github_->ref_options;
      facts->refs_truncated = github_->refs_truncated;
    }
    git_facts_ = *facts;
  }

  source_inventory::InventoryHints hints;
  if (mode_ == LocalMode::files_only) {
    if (boundary_.folder() == nullptr)
      return fault(Kind::EvidenceIncomplete);
    CALDERMOSS_TRY_ASSIGN(hints,
                          files_only::hints(*root, runtime_, *git_cache_, *workspace_, control));
  }

  std::vector<ReviewEntry> entries;
  std::optional<NativeInventory> inventory;
  if (facts && !facts->worktree_inspected) {
    CALDERMOSS_TRY_ASSIGN(entries, review_entries::committed_entries(*facts, control));
  } else {
    if (facts) {
      hints.tracked = facts->tracked_paths;
      hints.ignored = facts->ignored_paths;
      hints.submodules = facts->gitlink_paths;
    }
    source_inventory::InventoryFlags flags;
    flags.sha256_objects = facts && facts->commit.size() == 64;
    flags.git_worktree = facts.has_value();
    flags.files_only = mode_ == LocalMode::files_only;
    flags.allow_oversized = !flags.files_only;
    flags.plain_folder = !facts && mode_ != LocalMode::files_only;
    CALDERMOSS_TRY(taken, NativeInventory::inspect(*root, hints, flags, control));
    inventory.emplace(std::move(taken));
    CALDERMOSS_TRY_ASSIGN(
        entries, review_entries::overlay_entries(*inventory, facts ? &*facts : nullptr, control));
  }

  rt::ReadyInspection ready;
  CALDERMOSS_TRY(inventory_ref, source_fault::new_ref());
  CALDERMOSS_TRY(digest, entries_digest(entries));
  ready.inventory = {std::move(inventory_ref), 1, std::move(digest)};

  std::uint64_t bytes = 0;
  if (facts) {
    for (const auto& [path, file] : facts->files) {
      if (!facts->sensitive_paths.contains(path))
        bytes += file.size;
    }
  } else {
    for (const auto& e : entries) {
      if (e.selectable && e.bytes)
        bytes += *e.bytes;
    }
  }

  CALDERMOSS_TRY(inspected_at, source_fault::now());
  static_cast<rt::InspectionCommon&>(ready) =
      common(source_, std::move(inspection_ref), std::move(inspected_at), true);

  ready.boundary.kind = facts ? rt::BoundaryKind::repository_root : rt::BoundaryKind::folder;
  ready.boundary.selected_label = source_.selection->label;
  if (github_) {
    ready.boundary.root_label = github_->repository.name;
  } else {
    CALDERMOSS_TRY_ASSIGN(ready.boundary.root_label, source_boundary::label(root->path()));
  }
  ready.boundary.confirmed = true;

  auto& id = ready.identity;
  id.kind = github_ ? rt::SourceKind::github
            : facts ? rt::SourceKind::local_git
                    : rt::SourceKind::local_folder;
  if (facts) {
    id.ref_options = facts->ref_options;
    id.refs_truncated = facts->refs_truncated;
    id.selected_ref = facts->selected_ref;
    id.captured_sha = facts->commit;
  }
  if (github_) {
    id.repository = github_->repository;
    using Push = rt::RepositoryAccess::Push;
    id.access = rt::RepositoryAccess{rt::RepositoryAccess::Read::allowed,
                                     !github_->push_permission   ? Push::unknown
                                     : *github_->push_permission ? Push::allowed
                                                                 : Push::denied};
  }

  const auto counts = review_entries::change_counts(entries);
  ready.changes = {counts.staged, counts.unstaged, counts.untracked};
  ready.totals = {entries.size(), bytes, facts ? facts->history_bytes : 0};
  for (const auto& e : entries)
    ready.constraints.sensitive_entries += e.sensitive ? 1u : 0u;
  if (mode_ == LocalMode::committed_only)
    ready.committed_only = true;
  if (!facts && bytes > control.limits().max_total_bytes)
    ready.folder_copy_byte_limit = control.limits().max_total_bytes;
  ready.exclusions =
      source_review_exclusions::summarize(entries, facts ? &facts->sensitive_paths : nullptr);

  commit_only_fallback_ = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (source_entry_types::changed(entries[i]))
      changed_entries_.push_back(i);
  }
  entries_ = std::move(entries);
  inventory_ = std::move(inventory);
  inspection_.emplace(std::move(ready));
  return {};
}

std::expected<void, SourceFault> CopyReview::confirm(std::string_view proposed_boundary_ref,
                                                     const InspectionControl& control) {
  const auto* proposal = boundary_.proposal();
  if (proposal == nullptr)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(confirmed, proposal->confirm(proposed_boundary_ref, control));
  boundary_ = std::move(confirmed);
  return refresh(control);
}

DefaultChoice CopyReview::default_choice() const {
  if (git_facts_)
    return {ContentChoice::committed, {}};
  DefaultChoice choice{ContentChoice::selected_files, {}};
  for (const auto& e : entries_) {
    if (e.selectable)
      choice.entry_refs.push_back(e.entry_ref);
  }
  return choice;
}

std::optional<ReviewBoundary> CopyReview::commit_only_boundary(const SourceFault& fault) const {
  if (!commit_only_fallback_)
    return std::nullopt;
  switch (fault.kind()) {
    case Kind::UnsafePath:
    case Kind::SourceFileTooLarge:
    case Kind::SubmoduleUnavailable:
    case Kind::LimitExceeded:
    case Kind::BoundExceeded:
    case Kind::EvidenceIncomplete:
      break;
    default:
      return std::nullopt;
  }
  const auto* git = boundary_.repository();
  if (git == nullptr || !source_.selection)
    return std::nullopt;
  auto label = source_boundary::label(git->root().path());
  if (!label)
    return std::nullopt;
  return ReviewBoundary{rt::BoundaryKind::repository_root, source_.selection->label,
                        std::move(*label), true, std::nullopt};
}

}  // namespace caldermoss::imports::source_copy_review
