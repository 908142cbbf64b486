/*
 * Runs Git in a private workspace, ties that workspace and its source to one operation through
 * records on disk, and copies the finished tree to its destination. The workspace record is
 * written first; binding a source copies its operation, generation and nonce into a second record,
 * and later checks compare the two with the directories as they are now. Publishing copies with
 * verification unless the tree already is the destination. Discarding works from the workspace
 * record alone and removes directories only after their path and identity agree with it.
 * Directories are reopened by path at each stage, because a held handle does not show that its
 * path has since come to name something else.
 */
#include "imports/source/copy/git/execution/source_copy_git_execution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "file_access/private_records.hpp"
#include "imports/source/git/command/source_git_command.hpp"
#include "imports/source/git/config/source_git_config.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy_git_execution {
namespace {

namespace fs = std::filesystem;
namespace owned = file_access::owned_directory;
using Kind = SourceFault::Kind;
using source_fault::SourceLimit;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Compares whole components, so "/a/bc" does not begin with "/a/b", while a path does begin with
// itself.
bool begins_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || p->native() != q->native())
      return false;
  }
  return true;
}

// A record that was read but cannot be parsed becomes EvidenceIncomplete, which keeps damaged
// evidence apart from a failed read.
template <class Record>
std::expected<Record, SourceFault> read_record(const SourceDirectory& root, std::string_view name,
                                               const InspectionControl& control) {
  CALDERMOSS_TRY(read, root.read(name, kRecordLimit, control));
  auto record = Record::read(read.bytes);
  if (!record)
    return fault(Kind::EvidenceIncomplete);
  return std::move(*record);
}

template <class Record>
std::expected<void, SourceFault> write_record(const SourceDirectory& root, std::string_view name,
                                              const Record& record) {
  auto text = record.write();
  if (!text)
    return fault(Kind::EvidenceIncomplete);
  return owned::write_new(root, name, *text);
}

namespace record = json::record;
using record::required;
using record::Text;
using Stage = record::Own<StageIdentity>;
constexpr record::Options kLocated{.array_form = false, .located = true};

// The strings are the keys on disk and each is required: renaming one makes records written
// earlier unreadable, and with them the workspaces they describe can be neither resumed nor
// discarded.
constexpr auto kWorkspaceOwner = record::fields<WorkspaceOwner>(
    kLocated, required<Text>("operationRef", &WorkspaceOwner::operationRef),
    required<Text>("nativeGeneration", &WorkspaceOwner::nativeGeneration),
    required<Text>("nonce", &WorkspaceOwner::nonce),
    required<Text>("workspacePath", &WorkspaceOwner::workspacePath),
    required<Stage>("workspaceIdentity", &WorkspaceOwner::workspaceIdentity),
    required<Text>("destinationPath", &WorkspaceOwner::destinationPath),
    required<Stage>("destinationIdentity", &WorkspaceOwner::destinationIdentity));

constexpr auto kSourceViewOwner = record::fields<SourceViewOwner>(
    kLocated, required<Text>("operationRef", &SourceViewOwner::operationRef),
    required<Text>("nativeGeneration", &SourceViewOwner::nativeGeneration),
    required<Text>("nonce", &SourceViewOwner::nonce),
    required<Text>("sourcePath", &SourceViewOwner::sourcePath),
    required<Stage>("sourceIdentity", &SourceViewOwner::sourceIdentity),
    required<Stage>("workspaceIdentity", &SourceViewOwner::workspaceIdentity));

template <class R, class... M>
std::expected<R, json::ReadError> read_owner(const record::Fields<R, M...>& description,
                                             std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, {.max_bytes = kRecordLimit}));
  return record::read(description, value);
}

// Both conditions matter: exactly 64 characters, and each of them a lower-case hex digit.
bool lower_hex_nonce(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

std::expected<SourceDirectory, SourceFault> reopen(const fs::path& path) {
  return SourceDirectory::open_matching(path, file_access::identities_equal);
}

// A recorded directory re-opened by its path must still be that very directory.
std::expected<SourceDirectory, SourceFault> reopen_same(const SourceDirectory& held) {
  CALDERMOSS_TRY(again, reopen(held.path()));
  if (!owned::same_inode(again.identity(), held.identity()))
    return fault(Kind::SourceChanged);
  return again;
}

}  // namespace

std::expected<WorkspaceOwner, json::ReadError> WorkspaceOwner::read(std::string_view text) {
  return read_owner(kWorkspaceOwner, text);
}

std::expected<std::string, json::WriteError> WorkspaceOwner::write() const {
  // File names on Linux and macOS interfaces are byte strings, while JSON text is Unicode, so such
  // a path is refused instead of being stored in an altered form that would no longer lead to the
  // directory.
  if (!text::is_valid_utf8(workspacePath) || !text::is_valid_utf8(destinationPath))
    return std::unexpected(json::WriteError{"a path is not UTF-8"});
  return json::write(record::write(kWorkspaceOwner, *this));
}

std::expected<SourceViewOwner, json::ReadError> SourceViewOwner::read(std::string_view text) {
  return read_owner(kSourceViewOwner, text);
}

std::expected<std::string, json::WriteError> SourceViewOwner::write() const {
  if (!text::is_valid_utf8(sourcePath))
    return std::unexpected(json::WriteError{"a path is not UTF-8"});
  return json::write(record::write(kSourceViewOwner, *this));
}

// The first call finds no record, takes the copy's scratch directory as the workspace and records
// it. A later call finds the record and resumes, but only for the same operation, generation and
// nonce; otherwise it fails with SourceChanged and leaves the record as it was.
std::expected<GitWorkspace, SourceFault> GitWorkspace::create(const OwnedCopyDirectories& copy,
                                                              std::string_view operation_id,
                                                              std::string_view native_generation,
                                                              std::string_view nonce,
                                                              const InspectionControl& control) {
  CALDERMOSS_TRY(root, copy.scratch());
  CALDERMOSS_TRY(existing, root.metadata(kWorkspaceRecord));
  if (!existing) {
    CALDERMOSS_TRY(workspace, copy.scratch());
    CALDERMOSS_TRY(tree, copy.tree());
    CALDERMOSS_CHECK(file_access::private_records::private_directory(workspace.path()));
    // These values are matched to the members by position. Several are plain strings, so two of
    // them swapped would still compile and would write a wrong record.
    WorkspaceOwner owner{
        std::string(operation_id),   std::string(native_generation),    std::string(nonce),
        workspace.path().string(),   StageIdentity::capture(workspace), tree.path().string(),
        StageIdentity::capture(tree)};
    CALDERMOSS_CHECK(write_record(workspace, kWorkspaceRecord, owner));
    return GitWorkspace(std::move(workspace), std::move(tree));
  }
  CALDERMOSS_TRY(owner, read_record<WorkspaceOwner>(root, kWorkspaceRecord, control));
  // The tree must be the direct child "tree" of the recorded workspace: for "/w" only "/w/tree" is
  // accepted. The reopening below relies on this, as it looks the tree up by that fixed name.
  if (owner.operationRef != operation_id || owner.nativeGeneration != native_generation ||
      owner.nonce != nonce ||
      !file_access::same_components(fs::path(owner.destinationPath),
                                    fs::path(owner.workspacePath) / "tree")) {
    return fault(Kind::SourceChanged);
  }
  // The recorded path is followed here, not the scratch directory that held the record; the two
  // can differ when the workspace belongs to an inspection.
  CALDERMOSS_TRY(workspace, reopen(owner.workspacePath));
  CALDERMOSS_CHECK(file_access::private_records::private_directory(workspace.path()));
  CALDERMOSS_TRY(tree, workspace.directory("tree"));
  // Equal paths are not enough, since a directory can be replaced under its name. The recorded
  // identities of both workspace and tree must match too.
  if (!file_access::same_components(workspace.path(), owner.workspacePath) ||
      !owner.workspaceIdentity.matches_directory(workspace) ||
      !owner.destinationIdentity.matches_directory(tree)) {
    return fault(Kind::SourceChanged);
  }
  return GitWorkspace(std::move(workspace), std::move(tree));
}

// Gives a freshly opened handle after showing that both paths still lead to the held inodes. Other
// methods call it just for this check and drop the handle.
std::expected<SourceDirectory, SourceFault> GitWorkspace::tree() const {
  CALDERMOSS_TRY(tree, reopen_same(tree_));
  CALDERMOSS_CHECK(reopen_same(workspace_));
  return tree;
}

// Decides by path alone; equal paths mean the tree already stands where the copy should go.
bool GitWorkspace::copies_to(const SourceDirectory& directory) const {
  return !file_access::same_components(tree_.path(), directory.path());
}

// Records which directory serves as the source, then runs the same verification that later steps
// use, so a binding that could not be verified afterwards fails right away.
std::expected<void, SourceFault> GitWorkspace::bind_source(const OwnedCopyDirectories& copy,
                                                           const SourceDirectory& source,
                                                           const InspectionControl& control) const {
  CALDERMOSS_CHECK(tree());
  // For a workspace "/w", the source "/w/source" passes, while "/w/tree/x" and "/other" do not. A
  // source inside the tree would be mixed with the output made from it.
  if (!begins_with(source.path(), workspace_.path()) || begins_with(source.path(), tree_.path()))
    return fault(Kind::UnsafePath);
  CALDERMOSS_TRY(root, copy.scratch());
  CALDERMOSS_TRY(owner, read_record<WorkspaceOwner>(root, kWorkspaceRecord, control));
  // Operation, generation, nonce and workspace identity are taken over from the stored owner
  // record, which is what lets verify_source tie the two records together.
  SourceViewOwner view{
      owner.operationRef,     owner.nativeGeneration,         owner.nonce,
      source.path().string(), StageIdentity::capture(source), owner.workspaceIdentity};
  CALDERMOSS_CHECK(write_record(root, kSourceViewRecord, view));
  return verify_source(copy, source, control);
}

std::expected<void, SourceFault> GitWorkspace::verify_source(
    const OwnedCopyDirectories& copy, const SourceDirectory& source,
    const InspectionControl& control) const {
  CALDERMOSS_CHECK(tree());
  CALDERMOSS_TRY(root, copy.scratch());
  CALDERMOSS_TRY(owner, read_record<WorkspaceOwner>(root, kWorkspaceRecord, control));
  CALDERMOSS_TRY(view, read_record<SourceViewOwner>(root, kSourceViewRecord, control));
  CALDERMOSS_TRY(again, reopen(source.path()));
  // The recorded view, the directory now at that path and the caller's handle must all agree. Any
  // mismatch gives the same SourceChanged, without telling which part differed.
  const bool bound =
      view.operationRef == owner.operationRef && view.nativeGeneration == owner.nativeGeneration &&
      view.nonce == owner.nonce && file_access::same_components(view.sourcePath, source.path()) &&
      file_access::same_components(again.path(), view.sourcePath) &&
      owned::same_inode(again.identity(), source.identity()) &&
      view.sourceIdentity.matches_directory(again) &&
      view.workspaceIdentity == owner.workspaceIdentity &&
      begins_with(source.path(), workspace_.path()) && !begins_with(source.path(), tree_.path());
  if (!bound)
    return fault(Kind::SourceChanged);
  return {};
}

std::expected<SourceDirectory, SourceFault> GitWorkspace::publish(
    const OwnedCopyDirectories& copy, bool processes_stopped,
    const InspectionControl& control) const {
  // A process still running could write into the tree while it is being copied, so the caller must
  // first confirm that all have stopped.
  if (!processes_stopped)
    return fault(Kind::ShutdownUnconfirmed);
  CALDERMOSS_TRY(source, tree());
  CALDERMOSS_TRY(destination, copy.tree());
  // Nothing is copied when the tree is the destination, and the emptiness test below must not be
  // reached then, as the finished tree would fail it.
  if (!copies_to(destination))
    return reopen(destination.path());
  // Copying into a directory that already holds something would mix two trees, so the destination
  // must be empty.
  CALDERMOSS_TRY(present, destination.names(1, control));
  if (!present.empty())
    return fault(Kind::SourceChanged);
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  CALDERMOSS_CHECK(copy_tree(source, destination, control, 0, entries, bytes));
  // The workspace is checked once more after the copy, since its path could have been given to
  // another directory during a long run.
  CALDERMOSS_CHECK(tree());
  return reopen(destination.path());
}

// Copies depth first. `entries` and `bytes` run through the whole recursion, so the caller starts
// them at 0 and the limits hold for the tree as a whole, not for each directory.
std::expected<void, SourceFault> copy_tree(const SourceDirectory& source,
                                           const SourceDirectory& destination,
                                           const InspectionControl& control, std::uint64_t depth,
                                           std::uint64_t& entries, std::uint64_t& bytes) {
  const auto& limits = control.limits();
  // The root counts as depth 0, so a directory at exactly max_depth is still copied.
  if (depth > limits.max_depth)
    return std::unexpected(
        SourceFault::bound_exceeded(SourceLimit::Depth, limits.max_depth, depth));
  CALDERMOSS_TRY(names, source.names(limits.max_entries, control));
  // A tree carries the working files and the history together: a pack file may be large.
  const auto file_limit = limits.max_history_bytes;
  const auto total_limit = limits.max_total_bytes + limits.max_history_bytes;
  for (const auto& name : names) {
    CALDERMOSS_CHECK(control.check());
    // Counted before anything is made for the entry, so the one that passes the limit leaves
    // nothing behind.
    if (++entries > limits.max_entries)
      return std::unexpected(
          SourceFault::bound_exceeded(SourceLimit::Entries, limits.max_entries, entries));
    // This snapshot picks the way to copy and is compared with a second one afterwards, so an
    // entry changed in between is noticed.
    CALDERMOSS_TRY(before, source.metadata(name));
    if (!before)
      return fault(Kind::SourceChanged);
    if (before->is_directory()) {
      CALDERMOSS_TRY(made, owned::create_directory(destination, name));
      CALDERMOSS_TRY(child, source.directory(name));
      CALDERMOSS_CHECK(copy_tree(child, made, control, depth + 1, entries, bytes));
    } else if (before->is_regular()) {
      // Only executability is carried over, and any one execute bit is enough: 0744 gives an
      // executable file, 0644 does not.
      CALDERMOSS_TRY(out, owned::create_file(destination, name, (before->mode & 0111) != 0));
      CALDERMOSS_TRY(written, source.stream(name, file_limit, control, out.get()));
      if (::fsync(out.get()) != 0)
        return fault(Kind::AccessDenied);
      out.reset();
      // The copy is read back from the destination and its digest compared with that of the bytes
      // streamed from the source, so a faulty write does not pass as a good one.
      CALDERMOSS_TRY(read_back, destination.stream(name, file_limit, control));
      if (read_back.digest != written.digest)
        return fault(Kind::SourceChanged);
      // The sum stops at the largest 64-bit value instead of wrapping to a small number that would
      // slip under the limit.
      bytes = bytes > std::numeric_limits<std::uint64_t>::max() - before->bytes
                  ? std::numeric_limits<std::uint64_t>::max()
                  : bytes + before->bytes;
      if (bytes > total_limit)
        return std::unexpected(
            SourceFault::bound_exceeded(SourceLimit::TotalBytes, total_limit, bytes));
    } else if (before->is_link()) {
      // The link is made again with the same target text; the target itself is neither followed
      // nor copied here.
      CALDERMOSS_TRY(target, source.read_link(name));
      if (!text::is_valid_utf8(target))
        return fault(Kind::UnsafePath);
      CALDERMOSS_CHECK(owned::symlink(destination, name, target));
    } else {
      // Anything that is not a directory, regular file or link, such as a socket, pipe or device,
      // ends the copy.
      return fault(Kind::UnsafePath);
    }
    // Size, mode, both times and the inode must be unchanged. The change time also catches an edit
    // that kept the size and put the modification time back.
    CALDERMOSS_TRY(after, source.metadata(name));
    if (!after || after->device != before->device || after->inode != before->inode ||
        after->bytes != before->bytes || after->mode != before->mode ||
        after->modified != before->modified || after->changed != before->changed) {
      return fault(Kind::SourceChanged);
    }
  }
  CALDERMOSS_CHECK(source.revalidate());
  return owned::sync(destination);
}

// A missing record counts as nothing to discard and succeeds. Otherwise the record is checked in
// full before any path from it is used for removal.
std::expected<void, SourceFault> discard_workspace(const OwnedCopyDirectories& copy,
                                                   std::string_view operation_id,
                                                   const InspectionControl& control) {
  CALDERMOSS_TRY(root, copy.scratch());
  CALDERMOSS_TRY(existing, root.metadata(kWorkspaceRecord));
  if (!existing)
    return {};
  CALDERMOSS_TRY(owner, read_record<WorkspaceOwner>(root, kWorkspaceRecord, control));
  if (owner.operationRef != operation_id ||
      !file_access::same_components(fs::path(owner.destinationPath),
                                    fs::path(owner.workspacePath) / "tree") ||
      !safe_text::uuid(owner.nativeGeneration) || !lower_hex_nonce(owner.nonce)) {
    return fault(Kind::EvidenceIncomplete);
  }
  const fs::path workspace_path(owner.workspacePath);
  // A workspace that is the copy's own scratch directory is not removed here.
  if (file_access::same_components(workspace_path, root.path()))
    return {};

  // Only an inspection's own workspace is ever removed.
  const auto parent_path = workspace_path.parent_path();
  const auto parent_name = parent_path.filename().string();
  // "/d/inspection-7/workspace" has the accepted form; "/d/other/workspace" and
  // "/inspection-7/tree" do not. The last condition refuses a parent that is the file system's
  // root.
  if (!workspace_path.is_absolute() || workspace_path.filename() != "workspace" ||
      !parent_name.starts_with("inspection-") || !text::is_valid_utf8(parent_name) ||
      parent_path.parent_path() == parent_path) {
    return fault(Kind::UnsafePath);
  }
  // Looked for in the data folder this process holds: one put at its path since is not its own.
  const auto there = data_folder::open_entry(workspace_path);
  struct stat st {};
  if (!there ||
      ::fstatat(there->folder.get(), there->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A workspace that no longer exists is a success, so discarding may be repeated. `errno` is
    // meaningful only if the folder was opened and fstatat failed; otherwise the error comes from
    // the opening.
    const int error = there ? errno : there.error();
    return error == ENOENT ? std::expected<void, SourceFault>() : fault(Kind::AccessDenied);
  }

  CALDERMOSS_TRY(workspace, reopen(workspace_path));
  CALDERMOSS_CHECK(file_access::private_records::private_directory(workspace.path()));
  if (!file_access::same_components(workspace.path(), workspace_path) ||
      !owner.workspaceIdentity.matches_directory(workspace)) {
    return fault(Kind::SourceChanged);
  }
  // The parent is opened before anything is removed, so its handle can serve for the unlinking and
  // for the identity check further down.
  CALDERMOSS_TRY(parent, reopen(parent_path));
  CALDERMOSS_CHECK(owned::remove_contents(workspace, control));
  CALDERMOSS_CHECK(owned::unlink(parent, "workspace", true));
  // The inspection's directory should have held nothing but the workspace; anything left stops the
  // removal.
  CALDERMOSS_TRY(left, parent.names(1, control));
  if (!left.empty())
    return fault(Kind::SourceChanged);
  // Other inspections make and remove their directories beside this one meanwhile.
  CALDERMOSS_TRY(grandparent, SourceDirectory::open_place(parent_path.parent_path()));
  CALDERMOSS_TRY(entry, grandparent.metadata(parent_name));
  // The name must still lead to the very parent that was just emptied, otherwise the unlink below
  // would hit another directory.
  if (!entry || !owned::same_inode(*entry, parent.identity()))
    return fault(Kind::SourceChanged);
  return owned::unlink(grandparent, parent_name, true);
}

// Runs one Git command on the repository in `work_tree` and returns its standard output. Unless
// the command is "init", a first Git run lists the repository's filter drivers so that the second
// can override them.
std::expected<std::string, SourceFault> owned_git(const CopyContext& context,
                                                  const SourceDirectory& work_tree,
                                                  const std::vector<std::string>& arguments,
                                                  const InspectionControl& control) {
  const auto& root = context.root.path();
  const auto git_dir = work_tree.path() / ".git";
  // The subcommand must be the first argument: with an option in front of it, "init" would not be
  // recognised here.
  const bool init = !arguments.empty() && arguments.front() == "init";

  // The agent service may have written this repository's configuration: nothing it names as a
  // program may run, in a checkout least of all.
  std::set<std::string> drivers;
  if (!init) {
    CALDERMOSS_TRY(dot_git, work_tree.metadata(".git"));
    if (dot_git && dot_git->is_directory()) {
      CALDERMOSS_TRY(git_directory, work_tree.directory(".git"));
      CALDERMOSS_TRY(config, git_directory.metadata("config"));
      if (config && config->is_regular()) {
        CALDERMOSS_TRY(listing, source_git_command::environment(context.runtime, root));
        // These variables would point Git at a repository, but this run is only to read the one
        // file named by its arguments.
        for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                                 "GIT_OBJECT_DIRECTORY"})
          listing.env_remove(name);
        listing.env("GIT_CEILING_DIRECTORIES", root.string());
        listing.args({"config", "--no-includes", "--file"})
            .arg((git_dir / "config").string())
            .args({"--null", "--list"});
        CALDERMOSS_TRY(supervised, source_git_process::supervise_read(std::move(listing), root));
        CALDERMOSS_CHECK(source_git_command::anchor(supervised.command, context.root));
        const auto limit = std::min<std::chrono::nanoseconds>(control.limits().deadline,
                                                              std::chrono::seconds(120));
        auto run = source_sensitive_process::run_sensitive_inner(
            context.process, std::move(supervised.command),
            {source_git_config::kConfigOutputBytes, source_sensitive_process::kStderrCeiling,
             limit},
            control, std::nullopt);
        // The watch is released before the result is looked at, so this also happens when the run
        // failed.
        supervised.watch.reset();
        if (!run)
          return std::unexpected(run.error());
        if (run->status != 0)
          return fault(Kind::DependencyUnavailable);
        const auto out = run->stdout_bytes.reveal();
        for (std::size_t start = 0; start < out.size();) {
          auto end = out.find('\0', start);
          if (end == std::string_view::npos)
            end = out.size();
          // With --null each item is the key, a line feed, the value and a zero byte.
          // "filter.lfs.clean", line feed, "x" gives the name "filter.lfs.clean"; a key without a
          // value has no line feed and ends at the zero byte.
          const auto name = out.substr(start, std::min(out.find('\n', start), end) - start);
          start = end + 1;
          if (name.size() > 7 && text::ascii_lower(name.substr(0, 7)) == "filter.") {
            const auto rest = name.substr(7);
            // The last dot parts driver from key, as a driver's name may hold dots: "a.b.clean"
            // gives "a.b". Its letter case is kept because Git tells such names apart by case.
            if (const auto dot = rest.rfind('.'); dot != std::string_view::npos)
              drivers.emplace(rest.substr(0, dot));
          }
        }
      }
    }
  }

  CALDERMOSS_TRY(git, source_git_command::environment(context.runtime, root));
  // Naming the repository's parts outright keeps Git from searching parent directories for another
  // repository.
  git.env("GIT_DIR", git_dir.string())
      .env("GIT_COMMON_DIR", git_dir.string())
      .env("GIT_WORK_TREE", work_tree.path().string())
      .env("GIT_INDEX_FILE", (git_dir / "index").string())
      .env("GIT_OBJECT_DIRECTORY", (git_dir / "objects").string());
  // Options given with -c outrank the repository's own configuration, and Git accepts them only
  // before the subcommand, so they are added ahead of `arguments`.
  git.args({"-c", "diff.external=", "-c", "core.sshCommand="});
  for (const auto& driver : drivers) {
    for (const char* key : {"clean", "smudge", "process"})
      git.arg("-c").arg("filter." + driver + "." + key + "=");
    // Git treats a failing required filter as an error, so a driver emptied above must also be
    // made optional or a checkout would stop.
    git.arg("-c").arg("filter." + driver + ".required=false");
  }
  for (const auto& a : arguments)
    git.arg(a);
  // For a new repository only its directory and work tree are named, and Git places the index and
  // objects under GIT_DIR itself. The removal has to follow the settings above to undo them.
  if (init) {
    git.env_remove("GIT_OBJECT_DIRECTORY");
    git.env_remove("GIT_INDEX_FILE");
    git.env_remove("GIT_COMMON_DIR");
  }
  CALDERMOSS_TRY(supervised, source_git_process::supervise_read(std::move(git), root));
  CALDERMOSS_CHECK(source_git_command::anchor(supervised.command, work_tree));
  // The shorter time wins: a deadline of 30 seconds stays 30, one of 10 minutes becomes 120
  // seconds.
  const auto limit =
      std::min<std::chrono::nanoseconds>(control.limits().deadline, std::chrono::seconds(120));
  auto run = source_sensitive_process::run_sensitive_inner(
      context.process, std::move(supervised.command),
      {kOwnedGitStdout, source_sensitive_process::kStderrCeiling, limit}, control, std::nullopt);
  supervised.watch.reset();
  if (!run)
    return std::unexpected(run.error());
  if (run->status != 0)
    return fault(Kind::DependencyUnavailable);
  // Output that is not UTF-8 is refused whole, so callers do not have to handle broken text.
  if (!text::is_valid_utf8(run->out()))
    return fault(Kind::EvidenceIncomplete);
  return std::string(run->out());
}

}  // namespace caldermoss::imports::source_copy_git_execution
