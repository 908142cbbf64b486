/*
 * Builds, rechecks and removes a small bare repository through which Git can read a project's
 * objects. Creation opens handles to the project's Git directories, resolves its commit, writes
 * the view and records the identities of the files it copied. The later check compares those
 * handles and identities with what is on disk, and cleanup runs that check before it deletes
 * anything. The functions at the end only build command text and run nothing.
 */
#include "imports/process/git/view/process_git_view.hpp"

#include <unistd.h>

#include <utility>

#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "imports/process/git/refs/process_git_refs.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_git_view {
namespace {

namespace fs = std::filesystem;
namespace owned = file_access::owned_directory;
using Kind = SourceFault::Kind;

constexpr std::string_view kSha1Config = "[core]\nrepositoryformatversion=0\nbare=true\n";
// The objectformat extension belongs to repository format version 1, so the two settings change
// together.
constexpr std::string_view kSha256Config =
    "[core]\nrepositoryformatversion=1\nbare=true\n[extensions]\nobjectformat=sha256\n";

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// The recorded path, canonical still, names the same directory without a link on the way.
std::expected<void, SourceFault> still_there(const SourceDirectory& directory) {
  auto canonical = file_access::canonicalize(directory.path());
  if (!canonical || !file_access::same_components(*canonical, directory.path()))
    return fault(Kind::SourceChanged);
  // Another directory may have taken the path since; comparing device and inode with the held
  // handle tells them apart even when the name is the same.
  auto now = FileIdentity::at(directory.path());
  if (!now || now->is_link() || !now->is_directory() ||
      now->device != directory.identity().device || now->inode != directory.identity().inode)
    return fault(Kind::SourceChanged);
  return {};
}

// `recorded` is empty when the file did not exist at creation. Comparing the optionals therefore
// catches a file that appeared or vanished as well as one that was replaced; a failed lookup
// counts as changed too.
std::expected<void, SourceFault> unchanged(const SourceDirectory& git_dir, std::string_view name,
                                           const std::optional<FileIdentity>& recorded) {
  auto now = git_dir.metadata(name);
  if (!now || *now != recorded)
    return fault(Kind::SourceChanged);
  return {};
}

}  // namespace

std::expected<std::string, SourceFault> head(const SourceDirectory& git_directory,
                                             const InspectionControl& control) {
  CALDERMOSS_TRY(file, git_directory.read("HEAD", process_git_refs::kHeadLimit, control));
  if (!text::is_valid_utf8(file.bytes))
    return fault(Kind::EvidenceIncomplete);
  std::string id(text::trim(file.bytes));
  // "ref: refs/heads/main" is cut after its first 5 characters, leaving "refs/heads/main". Only
  // one step is followed: a reference whose file again holds "ref: ..." fails the id check below.
  if (id.starts_with("ref: ")) {
    CALDERMOSS_TRY(resolved,
                   process_git_refs::resolve_reference(git_directory, id.substr(5), control));
    id = std::move(resolved);
  }
  // A loose reference comes back as written, usually with a newline, which would make a 40-digit
  // id 41 characters long and fail the check.
  std::string trimmed(text::trim(id));
  if (!process_git_refs::lower_hex_object_id(trimmed))
    return fault(Kind::EvidenceIncomplete);
  return trimmed;
}

std::expected<VerificationGitView, SourceFault> VerificationGitView::create(
    const SourceDirectory& parent, const SourceDirectory& project,
    const InspectionControl& control) {
  // The layout checks and the commit come before the view directory is made, so a refusal up to
  // that point leaves nothing in `parent`.
  CALDERMOSS_TRY(git_dir, project.directory(".git"));
  // A linked worktree keeps its objects elsewhere.
  CALDERMOSS_TRY(commondir, git_dir.metadata("commondir"));
  if (commondir)
    return fault(Kind::UnsafePath);
  CALDERMOSS_TRY(objects, git_dir.directory("objects"));
  CALDERMOSS_TRY(info, objects.directory("info"));
  // Objects borrowed from a third place would be read through the view as well.
  CALDERMOSS_TRY(borrowed, info.metadata("alternates"));
  if (borrowed)
    return fault(Kind::PolicyUnavailable);
  CALDERMOSS_TRY(commit, head(git_dir, control));

  CALDERMOSS_TRY(ref, source_fault::new_ref());
  const std::string name = std::string(kViewPrefix) + ref;
  CALDERMOSS_TRY(view, owned::create_directory(parent, name));
  // The length of the commit id tells the object format: 64 digits mean SHA-256, and otherwise
  // `head` has ensured 40, which is SHA-1.
  CALDERMOSS_CHECK(
      owned::write_new(view, "config", commit.size() == 64 ? kSha256Config : kSha1Config));
  // The id itself is written, not a branch name, so the view stays at this commit when the
  // project's branch moves.
  CALDERMOSS_CHECK(owned::write_new(view, "HEAD", commit + "\n"));
  CALDERMOSS_TRY(view_objects, owned::create_directory(view, "objects"));
  CALDERMOSS_TRY(view_info, owned::create_directory(view_objects, "info"));
  CALDERMOSS_TRY(objects_path, file_access::path_text(objects.path()));
  // Git reads the alternates file as one path per line, so a line break in the path would turn
  // into a second entry. The explicit length 3 is needed because the literal starts with NUL and
  // would otherwise give an empty set.
  if (objects_path.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return fault(Kind::UnsafePath);
  CALDERMOSS_CHECK(owned::write_new(view_info, "alternates", objects_path + "\n"));
  // Git does not recognise a directory as a repository without refs, even when there are none to
  // hold.
  CALDERMOSS_CHECK(owned::create_directory(view, "refs"));

  // Stays empty when the project has no index; verify then requires that there still is none.
  std::optional<FileIdentity> index_identity;
  CALDERMOSS_TRY(index, git_dir.metadata("index"));
  if (index) {
    CALDERMOSS_TRY(copied, git_dir.snapshot(view.path() / "index", control));
    index_identity = copied.identity;
  }
  std::optional<FileIdentity> shallow_identity;
  CALDERMOSS_TRY(shallow, git_dir.metadata("shallow"));
  if (shallow) {
    CALDERMOSS_TRY(copy, owned::create_file(view, "shallow", false));
    CALDERMOSS_TRY(copied, git_dir.stream("shallow", kShallowLimit, control, copy.get()));
    // The copy must reach the disk before the view counts as made; a failed flush ends the
    // creation.
    if (::fsync(copy.get()) != 0)
      return fault(Kind::AccessDenied);
    shallow_identity = copied.identity;
  }

  CALDERMOSS_TRY(reopened,
                 SourceDirectory::open_matching(view.path(), file_access::identities_equal));
  // `parent` belongs to the caller, so the view keeps a handle of its own for the removal in
  // cleanup.
  CALDERMOSS_TRY(parent_handle, parent.handle());
  CALDERMOSS_TRY(held_parent, SourceDirectory::from_handle(std::move(parent_handle), parent.path(),
                                                           parent.recognises()));
  return VerificationGitView(std::move(reopened), std::move(objects), std::move(info),
                             std::move(git_dir), std::move(held_parent), name, std::move(commit),
                             std::move(shallow_identity), std::move(index_identity));
}

std::expected<void, SourceFault> VerificationGitView::verify() const {
  for (const auto* borrowed : {&git_dir_, &objects_, &info_})
    CALDERMOSS_CHECK(still_there(*borrowed));
  CALDERMOSS_CHECK(unchanged(git_dir_, "shallow", shallow_identity_));
  CALDERMOSS_CHECK(unchanged(git_dir_, "index", index_identity_));
  // A lookup that fails is treated like a file that appeared: only a definite absence passes.
  auto alternates = info_.metadata("alternates");
  if (!alternates || alternates->has_value())
    return fault(Kind::SourceChanged);
  return {};
}

std::expected<void, SourceFault> VerificationGitView::cleanup(VerificationGitView view,
                                                              const InspectionControl& control) {
  CALDERMOSS_CHECK(view.verify());
  // The name is opened again below the held parent and must still be the directory created, or the
  // removal would empty whatever had taken its place.
  auto opened = view.parent_.directory(view.name_);
  if (!opened || !opened->identity().is_directory() ||
      opened->identity().device != view.view_.identity().device ||
      opened->identity().inode != view.view_.identity().inode)
    return fault(Kind::SourceChanged);
  // The contents go first, since a directory can be unlinked only when empty.
  CALDERMOSS_CHECK(owned::remove_contents(*opened, control));
  return owned::unlink(view.parent_, view.name_, true);
}

std::expected<std::vector<std::string>, SourceFault> arguments(
    const fs::path& git_directory, const std::optional<fs::path>& work_tree,
    const std::vector<std::string>& extra) {
  CALDERMOSS_TRY(git_dir, file_access::path_text(git_directory));
  // These are options of git itself, so they must stand before the subcommand, which `extra` is
  // expected to begin or lead up to.
  std::vector<std::string> args = {"--no-optional-locks",           "-c",
                                   "core.hooksPath=/dev/null",      "-c",
                                   "core.fsmonitor=false",          "-c",
                                   "core.attributesFile=/dev/null", "-c",
                                   "core.quotePath=false",          "--git-dir=" + git_dir};
  if (work_tree) {
    CALDERMOSS_TRY(tree, file_access::path_text(*work_tree));
    args.push_back("--work-tree=" + tree);
  } else {
    args.emplace_back("--bare");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::expected<std::string, SourceFault> quote_program(const fs::path& program) {
  CALDERMOSS_TRY(text, file_access::path_text(program));
  std::string quoted = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and the quoting reopened: /opt/it's/git becomes '/opt/it'\''s/git' upload-pack.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted.push_back(c);
  }
  return quoted + "' upload-pack";
}

}  // namespace caldermoss::imports::process_git_view
