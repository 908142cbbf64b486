/*
 * Works out which paths of a plain folder its repository tracks and which it ignores, while Git
 * itself is pointed at a throwaway repository in the workspace. hints() drives it all: it rebuilds
 * the scratch directories, copies the index and exclude file across with copy_metadata(), lists
 * the index and checks the listed paths against the folder, then scans for ignored ones.
 * require_unborn() steps in only when the folder's repository has no index. The look at .git taken
 * before this work must equal the one taken after it, or the hints are dropped.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "file_access/owned_directory.hpp"
#include "imports/source/copy/review/source_copy_review.hpp"
#include "imports/source/git/read_view/skeleton.hpp"
#include "imports/source/git/records/source_git_records.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy_review::files_only {
namespace {

namespace owned = file_access::owned_directory;
using file_access::FileIdentity;
using Kind = SourceFault::Kind;

// Names a branch that hints() never creates: it leaves refs empty, so the scratch repository
// starts without a commit.
constexpr std::string_view kHead = "ref: refs/heads/main\n";
// Written in place of the folder's own config, which is not copied, so settings there do not enter
// through the scratch repository.
constexpr std::string_view kConfig = "[core]\nrepositoryformatversion=0\nbare=false\n";
// 64 * 1024 * 1024 bytes, or 64 MiB, applied to each copied file by itself.
constexpr std::uint64_t kMetadataLimit = 67108864;
constexpr std::uint64_t kHeadLimit = 4096;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

bool is_link(const FileIdentity& identity) {
  // The type is a value within the S_IFMT bits, not a flag. Testing mode & S_IFLNK alone would
  // also match regular files, because S_IFREG (0100000) shares a bit with S_IFLNK (0120000).
  return (identity.mode & S_IFMT) == S_IFLNK;
}

// What ".git" was when first looked at, to compare with at the end.
std::expected<std::optional<FileIdentity>, SourceFault> dot_git(const SourceDirectory& folder) {
  return folder.metadata(".git");
}

// A fresh scratch directory: what an earlier inspection left there is removed first.
std::expected<SourceDirectory, SourceFault> fresh_directory(const SourceDirectory& parent,
                                                            std::string_view name,
                                                            const InspectionControl& control) {
  CALDERMOSS_TRY(existing, parent.metadata(name));
  if (existing) {
    CALDERMOSS_TRY(old, parent.directory(name));
    // A directory can be removed only once it is empty, so its contents go before the unlink.
    CALDERMOSS_CHECK(owned::remove_contents(old, control));
    CALDERMOSS_CHECK(owned::unlink(parent, name, true));
  }
  return owned::create_directory(parent, name);
}

}  // namespace

// Brackets the copy between two looks at the source file; if the identities differ, the bytes may
// mix two states and the result is SourceChanged. The destination must not hold the name yet,
// which hints() ensures by starting from fresh directories.
std::expected<void, SourceFault> copy_metadata(const SourceDirectory& source,
                                               const SourceDirectory& destination,
                                               std::string_view name,
                                               const InspectionControl& control) {
  CALDERMOSS_TRY(before, source.metadata(name));
  if (!before)
    return {};
  // Decided before the destination file is created, so a refused entry leaves no empty file
  // behind.
  if (!before->is_regular())
    return fault(Kind::UnsafePath);
  CALDERMOSS_TRY(out, owned::create_file(destination, name, false));
  CALDERMOSS_CHECK(source.stream(name, kMetadataLimit, control, out.get()));
  CALDERMOSS_TRY(after, source.metadata(name));
  if (!after || !(*after == *before))
    return fault(Kind::SourceChanged);
  // A delayed write error can surface only here, so the copy does not count as done until fsync
  // succeeds.
  if (::fsync(out.get()) != 0)
    return fault(Kind::AccessDenied);
  return {};
}

// Follows the branch named by HEAD through the loose reference directories. Success needs a
// missing component; a state that leaves room for a commit ends in the files-only-incomplete fault
// instead.
std::expected<void, SourceFault> require_unborn(const SourceDirectory& git_dir,
                                                const InspectionControl& control) {
  CALDERMOSS_TRY(head, git_dir.read("HEAD", kHeadLimit, control));
  const std::string_view text = text::trim_end(head.bytes);
  constexpr std::string_view kPrefix = "ref: ";
  // A detached HEAD holds an object id rather than "ref: ", so it points straight at a commit and
  // is refused here.
  if (!text::is_valid_utf8(head.bytes) || !text.starts_with(kPrefix))
    return std::unexpected(SourceFault::files_only_incomplete_at(std::nullopt));
  const std::string_view ref = text.substr(kPrefix.size());
  if (ref.size() <= 10 || !ref.starts_with("refs/heads/") || !source_review_input::git_ref(ref))
    return std::unexpected(SourceFault::files_only_incomplete_at(std::nullopt));
  // A branch can be stored in packed-refs with no loose file of its own. Then a missing loose file
  // would prove nothing, so the mere presence of packed-refs is refused without reading it.
  CALDERMOSS_TRY(packed, git_dir.metadata("packed-refs"));
  if (packed)
    return std::unexpected(SourceFault::files_only_incomplete_at(std::nullopt));

  CALDERMOSS_TRY(walk, git_dir.relative_directory(""));
  for (std::size_t start = 0;;) {
    CALDERMOSS_CHECK(control.check());
    // For "refs/heads/main" the slashes at 4 and 10 give "refs", then "heads"; from start 11 no
    // slash is left, so "main" is the last component.
    const std::size_t slash = ref.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view component = ref.substr(start, last ? slash : slash - start);
    CALDERMOSS_TRY(found, walk.metadata(component));
    if (!found) {
      // The branch's first missing component proves it has no commit.
      return walk.revalidate();
    }
    // The whole path exists, so the branch has a reference and cannot be taken as unborn.
    if (last)
      return std::unexpected(SourceFault::files_only_incomplete_at(std::nullopt));
    CALDERMOSS_TRY_ASSIGN(walk, walk.directory(component));
    start = slash + 1;
  }
}

std::expected<source_inventory::InventoryHints, SourceFault> hints(
    const SourceDirectory& folder, const NativeImportRuntime& runtime,
    source_git_process::GitProcess& git_cache, const InspectionWorkspace& workspace,
    const InspectionControl& control) {
  // A folder that is itself a bare repository is not a folder of files.
  std::size_t bare = 0;
  for (std::string_view name : {"HEAD", "objects", "config"}) {
    CALDERMOSS_TRY(found, folder.metadata(name));
    bare += found ? 1u : 0u;
  }
  // Only all three names together count. A folder that merely holds a config file and an objects
  // folder reaches 2 and goes on.
  if (bare == 3)
    return fault(Kind::UnsupportedGitMetadata);

  const SourceDirectory& scratch = workspace.directory();
  // Rebuilt on each call, so an index or exclude file copied by an earlier inspection cannot
  // influence this one.
  CALDERMOSS_TRY(files_git, fresh_directory(scratch, "files-git", control));
  CALDERMOSS_TRY(files_tree, fresh_directory(scratch, "files-tree", control));
  // Git accepts a directory as a repository only when it finds objects and refs beside a HEAD.
  for (std::string_view name : {"objects", "refs"})
    CALDERMOSS_CHECK(owned::create_directory(files_git, name));
  CALDERMOSS_TRY(info, owned::create_directory(files_git, "info"));
  CALDERMOSS_CHECK(owned::write_new(files_git, "HEAD", kHead));
  CALDERMOSS_CHECK(owned::write_new(files_git, "config", kConfig));

  // The last path is where copy_metadata() puts the index below, so the two names have to stay in
  // step.
  const source_git_read_view::FilesOnlyRepository repository{
      workspace.path() / "files-git", workspace.path() / "files-git",
      workspace.path() / "files-tree", workspace.path() / "files-git" / "index"};

  source_inventory::InventoryHints hints;
  CALDERMOSS_TRY(git_before, dot_git(folder));
  if (git_before) {
    // A .git that is a regular file points to a Git directory elsewhere, as in linked worktrees
    // and submodules.
    if (git_before->is_regular())
      return fault(Kind::ExternalGitMetadata);
    if (!git_before->is_directory() || is_link(*git_before))
      return fault(Kind::UnsupportedGitMetadata);
    CALDERMOSS_TRY(git_dir, folder.directory(".git"));
    // A commondir file means that references and objects are shared with another Git directory
    // outside this one.
    CALDERMOSS_TRY(commondir, git_dir.metadata("commondir"));
    if (commondir)
      return fault(Kind::ExternalGitMetadata);
    // Without an index nothing says which files are tracked, and that is acceptable only if no
    // commit exists. With an index this check is skipped and its listing decides.
    CALDERMOSS_TRY(index, git_dir.metadata("index"));
    if (!index)
      CALDERMOSS_CHECK(require_unborn(git_dir, control));
    CALDERMOSS_CHECK(copy_metadata(git_dir, files_git, "index", control));
    CALDERMOSS_TRY(git_info, git_dir.metadata("info"));
    if (git_info && git_info->is_directory()) {
      CALDERMOSS_TRY(info_dir, git_dir.directory("info"));
      CALDERMOSS_CHECK(copy_metadata(info_dir, info, "exclude", control));
    }

    // With -z each record ends in a NUL and paths are not quoted, so names with newlines or odd
    // characters come through whole. If no index was copied, the listing is empty.
    CALDERMOSS_TRY(
        listing, source_git_read_view::files_only_run(runtime, git_cache, workspace, repository,
                                                      {"ls-files", "--stage", "-z"}, {}, control));
    CALDERMOSS_TRY(records, source_git_records::index(listing.reveal()));
    for (const auto& [path, record] : records) {
      CALDERMOSS_CHECK(control.check());
      // A gitlink stands for a submodule's commit; the index holds no files for it.
      if (record.mode == source_git_records::kModeGitlink)
        return fault(Kind::SubmoduleUnavailable);
      // "src/a.txt" splits into parent "src" and leaf "a.txt"; "a.txt" gets an empty parent,
      // meaning the folder itself.
      const std::size_t slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
      const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
      auto directory = folder.relative_directory(parent);
      if (!directory) {
        // A changed or missing parent is reported with the tracked path it affects; other faults
        // pass on unaltered.
        if (directory.error().kind() == Kind::SourceChanged)
          return std::unexpected(SourceFault::files_only_incomplete(path));
        return std::unexpected(directory.error());
      }
      CALDERMOSS_TRY(found, directory->metadata(leaf));
      // A tracked path that is gone from the folder, or is now something other than a file or
      // link, fails the whole call rather than being left out.
      if (!found || !(found->is_regular() || is_link(*found)))
        return std::unexpected(SourceFault::files_only_incomplete(path));
      hints.tracked.insert(path);
    }
    CALDERMOSS_CHECK(folder.revalidate());
  }

  // Runs with or without a .git, and has to follow the copying above because the query uses the
  // scratch repository.
  CALDERMOSS_TRY_ASSIGN(hints.ignored,
                        source_git_read_view::skeleton::scan(
                            folder, files_tree, control,
                            source_git_read_view::skeleton::files_only_query(
                                runtime, git_cache, workspace, repository, control)));

  CALDERMOSS_TRY(git_after, dot_git(folder));
  // Presence is compared first, so a .git that appeared or vanished meanwhile counts as a change
  // just like one with a different identity.
  if (git_before.has_value() != git_after.has_value() ||
      (git_before && !(*git_before == *git_after)))
    return fault(Kind::SourceChanged);
  return hints;
}

}  // namespace caldermoss::imports::source_copy_review::files_only
