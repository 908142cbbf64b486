/*
 * Builds a bare repository that reads a source's objects in place while using private copies of
 * its refs, and later proves that neither side changed. VerificationGitView lays down the shell
 * and records the identity of its files; GitReadView then replaces the placeholder HEAD and copies
 * the source's refs into it, noting each source file's identity as it is streamed. Verification
 * reopens directories by path and compares them with the held ones, then compares the recorded
 * files. Cleanup verifies first and deletes only after that succeeds.
 */
#include "imports/source/git/read_view/read_view.hpp"

#include <unistd.h>

#include <utility>

#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_git_read_view {
namespace {

namespace fs = std::filesystem;
namespace owned = file_access::owned_directory;
using Kind = SourceFault::Kind;
using source_fault::SourceLimit;

constexpr std::uint64_t kConfigLimit = 1048576;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Splits at the last slash: "objects/info/alternates" gives {"objects/info", "alternates"}, and
// "HEAD" gives {"", "HEAD"}, where the empty directory part stands for the top.
std::pair<std::string, std::string> split_last(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The object format a repository's configuration names: "sha256", or the default.
bool uses_sha256(std::string_view config) {
  bool in_extensions = false;
  for (std::size_t start = 0; start < config.size();) {
    auto end = config.find('\n', start);
    if (end == std::string_view::npos)
      end = config.size();
    auto line = text::trim(config.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      // Every section header decides the flag anew, so an objectformat key under [core], say, is
      // not taken for the extension. Section and key are compared without regard to case, the
      // value exactly.
      in_extensions = text::ascii_iequals(line, "[extensions]");
      continue;
    }
    const auto eq = line.find('=');
    if (in_extensions && eq != std::string_view::npos &&
        text::ascii_iequals(text::trim(line.substr(0, eq)), "objectformat")) {
      return text::trim(line.substr(eq + 1)) == "sha256";
    }
  }
  return false;
}

// Both halves count: the inode tells a different directory put at the same path, the path tells
// the same directory reached somewhere else.
bool same_directory(const SourceDirectory& a, const SourceDirectory& b) {
  return file_access::same_components(a.path(), b.path()) &&
         owned::same_inode(a.identity(), b.identity());
}

// The directory at the held one's path, which must still be that very directory.
std::expected<SourceDirectory, SourceFault> reopen_same(const SourceDirectory& held) {
  // Failing to open the path and finding another directory there are reported alike, as a changed
  // source.
  auto again = SourceDirectory::open_matching(held.path(), file_access::identities_equal);
  if (!again || !same_directory(*again, held))
    return fault(Kind::SourceChanged);
  return std::move(*again);
}

}  // namespace

std::expected<VerificationGitView, SourceFault> VerificationGitView::create(
    const SourceDirectory& parent, const SourceDirectory& source_root,
    const InspectionControl& control) {
  CALDERMOSS_TRY(source_git, source_root.directory(".git"));
  // A linked worktree's layout cannot be mirrored: its objects live elsewhere.
  CALDERMOSS_TRY(commondir, source_git.metadata("commondir"));
  if (commondir)
    return fault(Kind::UnsupportedGitMetadata);
  CALDERMOSS_TRY(source_objects, source_git.directory("objects"));
  bool sha256 = false;
  CALDERMOSS_TRY(config_entry, source_git.metadata("config"));
  // A source without a config file is taken to use the default object format.
  if (config_entry) {
    CALDERMOSS_TRY(config, source_git.read("config", kConfigLimit, control));
    sha256 = uses_sha256(config.bytes);
  }

  CALDERMOSS_TRY(ref, source_fault::new_ref());
  const auto name = "git-view-" + ref;
  CALDERMOSS_TRY(directory, owned::create_directory(parent, name));
  // The source handles move into the view here, so the steps below reach them only through its
  // members.
  VerificationGitView view(std::move(directory), std::move(source_git), std::move(source_objects));
  // Writes a file into the view and records its identity at once, which makes it one of the files
  // verify compares. Anything written without this helper must be recorded by hand or stays
  // unchecked.
  const auto own = [&](const std::string& path,
                       const std::string& bytes) -> std::expected<void, SourceFault> {
    CALDERMOSS_TRY(place, owned::parent_for(view.directory_, path));
    CALDERMOSS_CHECK(owned::write_new(place.first, place.second, bytes));
    CALDERMOSS_TRY(identity, place.first.metadata(place.second));
    if (!identity)
      return fault(Kind::SourceChanged);
    view.own_.push_back(OwnFile{path, *identity});
    return {};
  };
  // Git honours the objectformat extension only from repository format version 1, so the two
  // change together: a SHA-256 source gets version 1 and the [extensions] section, any other
  // source version 0 and no extension. A view with the wrong format could not read the borrowed
  // objects.
  CALDERMOSS_CHECK(own("config", std::string("[core]\n\trepositoryformatversion = ") +
                                     (sha256 ? "1" : "0") + "\n\tbare = true\n" +
                                     (sha256 ? "[extensions]\n\tobjectformat = sha256\n" : "")));
  // Written without being recorded, because GitReadView deletes this HEAD and puts the source's in
  // its place; a recorded identity would then fail every verify.
  CALDERMOSS_CHECK(owned::write_new(view.directory_, "HEAD", "ref: refs/heads/main\n"));
  // Git takes a directory for a repository only if it has refs beside HEAD and objects, so the
  // folder must exist even while empty.
  CALDERMOSS_CHECK(owned::create_directory(view.directory_, "refs"));
  // Git looks up objects in each directory listed here, one per line, so the source's history is
  // readable without copying it.
  CALDERMOSS_CHECK(own("objects/info/alternates", view.source_objects_.path().string() + "\n"));
  // Either file may be missing from a source and is then left out. The shallow file lists the
  // commits at which history was cut; without it Git would go looking for parents the source does
  // not have.
  for (const char* file : {"index", "shallow"}) {
    CALDERMOSS_TRY(entry, view.source_git_.metadata(file));
    if (!entry)
      continue;
    CALDERMOSS_TRY(copy, owned::create_file(view.directory_, file, false));
    CALDERMOSS_CHECK(view.source_git_.stream(file, kViewFileLimit, control, copy.get()));
    if (::fsync(copy.get()) != 0)
      return fault(Kind::AccessDenied);
    // Closed before its identity is read, so that what is recorded describes the finished file.
    copy.reset();
    CALDERMOSS_TRY(identity, view.directory_.metadata(file));
    view.own_.push_back(OwnFile{file, *identity});
  }
  return view;
}

std::expected<void, SourceFault> VerificationGitView::verify() const {
  // Opened afresh: the held handle's own times moved when the view was filled.
  CALDERMOSS_TRY(view, reopen_same(directory_));
  for (const auto& file : own_) {
    const auto [dir, name] = split_last(file.path);
    CALDERMOSS_TRY(directory, view.relative_directory(dir));
    CALDERMOSS_TRY(entry, directory.metadata(name));
    // A file that has vanished has no metadata and so differs from the recorded identity, just
    // like a replaced one.
    if (entry != file.identity)
      return fault(Kind::SourceChanged);
  }
  for (const auto* borrowed : {&source_git_, &source_objects_}) {
    auto again = SourceDirectory::open_matching(borrowed->path(), file_access::identities_equal);
    if (!again || !same_directory(*again, *borrowed))
      return fault(Kind::SourceChanged);
  }
  return {};
}

std::expected<GitReadView, SourceFault> GitReadView::create(const SourceDirectory& workspace,
                                                            const SourceDirectory& source_root,
                                                            const InspectionControl& control) {
  CALDERMOSS_TRY(view, VerificationGitView::create(workspace, source_root, control));
  CALDERMOSS_TRY(duplicate, view.directory().handle());
  CALDERMOSS_TRY(handle, SourceDirectory::from_handle(std::move(duplicate), view.directory().path(),
                                                      view.directory().recognises()));
  // The last part of the path is kept because cleanup later finds the view by this name inside its
  // parent.
  const auto name = handle.path().filename().string();
  if (name.empty() || !text::is_valid_utf8(name))
    return fault(Kind::UnsafePath);
  CALDERMOSS_TRY(source_git, source_root.directory(".git"));
  GitReadView read_view(std::move(view), std::move(handle), name, std::move(source_git));

  CALDERMOSS_CHECK(owned::create_directory(read_view.view_handle_, "w"));
  CALDERMOSS_CHECK(owned::unlink(read_view.view_handle_, "HEAD", false));
  // HEAD is copied without first asking whether it exists; packed-refs, refs and info/exclude are
  // optional and looked up beforehand.
  CALDERMOSS_CHECK(read_view.capture("HEAD", control));
  CALDERMOSS_TRY(packed, read_view.source_git_.metadata("packed-refs"));
  if (packed)
    CALDERMOSS_CHECK(read_view.capture("packed-refs", control));
  CALDERMOSS_TRY(refs, read_view.source_git_.metadata("refs"));
  if (refs) {
    // One count runs through the whole walk, so the entry limit holds for all ref folders together
    // and not for each by itself.
    std::uint64_t counter = 0;
    CALDERMOSS_CHECK(read_view.refs("refs", control, 0, counter));
  }
  CALDERMOSS_TRY(info_entry, read_view.source_git_.metadata("info"));
  if (info_entry) {
    CALDERMOSS_TRY(info, read_view.source_git_.directory("info"));
    CALDERMOSS_TRY(exclude, info.metadata("exclude"));
    if (exclude)
      CALDERMOSS_CHECK(read_view.capture("info/exclude", control));
  }
  CALDERMOSS_TRY(work, SourceDirectory::open_matching(read_view.view_handle_.path() / "w",
                                                      file_access::identities_equal));
  // The member stays empty until this point, and verify dereferences it, so only a view that got
  // through every step of create may be verified.
  read_view.work_.emplace(std::move(work));
  return read_view;
}

// Copies one file from the source's .git to the same relative path in the view. The path is
// checked before anything is created under it, and the parent folder is resolved separately on
// each side.
std::expected<void, SourceFault> GitReadView::capture(const std::string& path,
                                                      const InspectionControl& control) {
  const auto [dir, name] = split_last(path);
  CALDERMOSS_CHECK(source_manifest::portable_path(path));
  CALDERMOSS_TRY(source, source_git_.relative_directory(dir));
  CALDERMOSS_TRY(place, owned::parent_for(view_handle_, path));
  CALDERMOSS_TRY(copy, owned::create_file(place.first, place.second, false));
  CALDERMOSS_TRY(streamed, source.stream(name, kViewFileLimit, control, copy.get()));
  if (::fsync(copy.get()) != 0)
    return fault(Kind::AccessDenied);
  // The identity is that of the source file as it was streamed, not of the copy, since verify goes
  // back to the source to compare.
  captured_.push_back(Captured{path, streamed.identity});
  return {};
}

// Copies a folder of loose refs depth first. "refs" is depth 0 and "refs/heads" depth 1. Folders
// count as entries too: a tree holding only heads, heads/main and tags uses up 3.
std::expected<void, SourceFault> GitReadView::refs(const std::string& path,
                                                   const InspectionControl& control,
                                                   std::uint64_t depth, std::uint64_t& counter) {
  const auto& limits = control.limits();
  if (depth > limits.max_depth)
    return std::unexpected(
        SourceFault::bound_exceeded(SourceLimit::Depth, limits.max_depth, depth));
  CALDERMOSS_TRY(directory, source_git_.relative_directory(path));
  CALDERMOSS_TRY(names, directory.names(limits.max_entries, control));
  for (const auto& name : names) {
    if (++counter > limits.max_entries)
      return std::unexpected(
          SourceFault::bound_exceeded(SourceLimit::Entries, limits.max_entries, counter));
    CALDERMOSS_TRY(entry, directory.metadata(name));
    // A name that was listed a moment ago and is now gone means the source is being changed during
    // the copy.
    if (!entry)
      return fault(Kind::SourceChanged);
    const auto child = path + "/" + name;
    if (entry->is_directory()) {
      CALDERMOSS_CHECK(refs(child, control, depth + 1, counter));
    } else if (entry->is_regular()) {
      CALDERMOSS_CHECK(capture(child, control));
    } else {
      // Neither folder nor regular file, such as a link or a pipe: refused, so that the copy takes
      // in nothing but plain ref files.
      return fault(Kind::UnsafePath);
    }
  }
  // Checked once more after the loop, because the folder may have changed while its entries were
  // being copied.
  return directory.revalidate();
}

std::expected<void, SourceFault> GitReadView::verify() const {
  CALDERMOSS_CHECK(view_.verify());
  // The view's directory is held through two handles, and each must still match what lies at its
  // path; the work directory is checked the same way. The Windows file id is compared in addition
  // to the inode.
  for (const SourceDirectory* held : {&view_handle_, &view_.directory(), &*work_}) {
    auto again = SourceDirectory::open_matching(held->path(), file_access::identities_equal);
    if (!again || !again->identity().is_directory() || !same_directory(*again, *held) ||
        again->identity().windows_file_id != held->identity().windows_file_id) {
      return fault(Kind::SourceChanged);
    }
  }
  // Files are looked up through the directory found at the source's path now, so the comparison is
  // with what is there at this moment.
  CALDERMOSS_TRY(source_git, reopen_same(source_git_));
  for (const auto& file : captured_) {
    const auto [dir, name] = split_last(file.path);
    CALDERMOSS_TRY(directory, source_git.relative_directory(dir));
    CALDERMOSS_TRY(entry, directory.metadata(name));
    if (entry != file.identity)
      return fault(Kind::SourceChanged);
  }
  return {};
}

// Takes the view by value, so its handles are released on return whatever the outcome. If
// verification fails nothing is deleted and the directory stays in the parent.
std::expected<void, SourceFault> GitReadView::cleanup(GitReadView view,
                                                      const SourceDirectory& parent,
                                                      const InspectionControl& control) {
  CALDERMOSS_CHECK(view.verify());
  CALDERMOSS_TRY(directory, parent.directory(view.name_));
  // The name is resolved again through the parent, and what it leads to must be the held
  // directory; otherwise the deletion below would empty a stranger's folder.
  if (!owned::same_inode(directory.identity(), view.view_handle_.identity()))
    return fault(Kind::SourceChanged);
  // The contents go first, since a directory can be unlinked only once it is empty.
  CALDERMOSS_CHECK(owned::remove_contents(directory, control));
  return owned::unlink(parent, view.name_, true);
}

}  // namespace caldermoss::imports::source_git_read_view
