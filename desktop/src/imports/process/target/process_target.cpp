/*
 * Decides whether the directory named in a process grant may be used, and returns an open handle
 * to it. Control enters at held, which first proves that the grant's source is still held, then
 * rebuilds or checks the workspace path against the data directory and the target's ids. A preview
 * checkout ends in empty_checkout; the other targets go on to open, which compares the directory's
 * identity and the commit behind HEAD with the recorded workspace. The path checks run before the
 * workspace is opened, so a path in the wrong place is refused without being touched.
 */
#include "imports/process/target/process_target.hpp"

#include <utility>
#include <variant>

#include "file_access/path.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/source/process_sources/source_process_sources.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_target {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using process_types::PreviewCheckoutTarget;
using process_types::TargetKind;
using process_types::TaskProviderTarget;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// One plain component: a project or worktree id joined into a location must not climb out of it.
bool single_component(std::string_view name) {
  return file_access::component(name).has_value();
}

// Builds the one path accepted for an agent's worktree and compares it whole: with project P and
// worktree W it must equal data_directory/task-worktrees/P/W. The result is the branch that open
// then demands of HEAD; an empty optional demands none.
std::expected<std::optional<std::string>, SourceFault> task_location(
    const TaskProviderTarget& task, std::string_view project_id, const fs::path& data_directory) {
  if (task.provider != "codex_cli" && task.provider != "claude_code_cli")
    return fault(Kind::UnsafePath);
  if (!safe_text::uuid(task.taskId) || !safe_text::uuid(task.worktreeId) ||
      !valid_run_id(task.runId))
    return fault(Kind::UnsafePath);
  // Must pass before the join below. An id holding a separator or a parent reference would
  // otherwise change which directory the expected path names.
  if (!single_component(project_id))
    return fault(Kind::UnsafePath);
  const fs::path expected =
      data_directory / kTaskWorktrees / std::string(project_id) / task.worktreeId;
  // Path equality is lexical, component by component, so a spelling with an extra "." or ".." is
  // refused even if it leads to the same directory.
  if (fs::path(task.workspace.path) != expected)
    return fault(Kind::UnsafePath);
  return task.branch;
}

// Unlike a worktree, the directory name is not derived from an id; only its parent and prefix are
// fixed. project-previews/preview-7 passes, while project-previews/preview-7/src fails because its
// parent is preview-7.
template <class Preview>
std::expected<void, SourceFault> preview_location(const Preview& preview,
                                                  const fs::path& data_directory) {
  if (!safe_text::uuid(preview.previewId) || !safe_text::uuid(preview.sessionRef))
    return fault(Kind::UnsafePath);
  const fs::path path(preview.workspace.path);
  const std::string name = path.filename().string();
  if (!file_access::same_components(path.parent_path(), data_directory / kProjectPreviews) ||
      !text::is_valid_utf8(name) || !name.starts_with(kPreviewPrefix))
    return fault(Kind::UnsafePath);
  return {};
}

// A preview checkout starts from a directory made for it and still empty.
std::expected<SourceDirectory, SourceFault> empty_checkout(const ProcessWorkspace& workspace,
                                                           const InspectionControl& control) {
  // The path alone does not prove that this is the recorded directory. Comparing device and inode
  // as well refuses a directory that was replaced under the same name.
  CALDERMOSS_TRY(opened, SourceDirectory::open_place(workspace.path));
  if (!file_access::same_components(opened.path(), workspace.path) ||
      !workspace.identity.matches(opened.identity().device, opened.identity().inode))
    return fault(Kind::SourceChanged);
  if (workspace.cwd != ".")
    return fault(Kind::SourceChanged);
  CALDERMOSS_TRY(names, opened.names(2, control));
  if (!names.empty())
    return fault(Kind::SourceChanged);
  return opened;
}

}  // namespace

// The limit counts bytes, not characters: 255 ASCII letters pass, 128 two-byte letters make 256
// bytes and fail. The task cleanup scan applies the same rule to recorded runs.
bool valid_run_id(std::string_view text) {
  return !text.empty() && text.size() <= 255 && text::is_valid_utf8(text) &&
         !text::contains_control(text);
}

const std::string& cwd(const ProcessTarget& target) {
  return target.workspace().cwd;
}

std::expected<SourceDirectory, SourceFault> held(const ProcessCommon& grant,
                                                 const fs::path& data_directory,
                                                 const InspectionControl& control) {
  // Only the path is kept from the held root; the root itself goes out of scope with the block,
  // before the workspace is opened.
  fs::path source_root;
  {
    CALDERMOSS_TRY(root, source_process_sources::held_root(grant.source, control));
    source_root = root.path();
  }
  const ProcessTarget& target = grant.target;
  const ProcessWorkspace& workspace = target.workspace();
  // Stays empty for preview targets, so open accepts a detached HEAD or whatever branch is checked
  // out, provided the commit matches.
  std::optional<std::string> branch;
  if (const auto* task = std::get_if<TaskProviderTarget>(&target.value)) {
    CALDERMOSS_TRY_ASSIGN(branch, task_location(*task, grant.projectId, data_directory));
  } else {
    CALDERMOSS_CHECK(std::visit(
        [&](const auto& preview) -> std::expected<void, SourceFault> {
          // The visitor has to compile for each alternative, the task one included, although the
          // branch above has already taken that case.
          if constexpr (std::is_same_v<std::decay_t<decltype(preview)>, TaskProviderTarget>)
            return fault(Kind::UnsafePath);
          else
            return preview_location(preview, data_directory);
        },
        target.value));
  }
  if (target.kind() == TargetKind::preview_checkout)
    return empty_checkout(workspace, control);
  // A working tree that is the source root itself is refused, which keeps the command's directory
  // apart from the imported source.
  if (file_access::same_components(workspace.path, source_root))
    return fault(Kind::UnsafePath);
  return open(workspace, branch, control);
}

std::expected<SourceDirectory, SourceFault> open(const ProcessWorkspace& workspace,
                                                 const std::optional<std::string>& branch,
                                                 const InspectionControl& control) {
  CALDERMOSS_TRY(opened, SourceDirectory::open_place(workspace.path));
  if (!file_access::same_components(opened.path(), workspace.path) ||
      !workspace.identity.matches(opened.identity().device, opened.identity().inode))
    return fault(Kind::SourceChanged);
  if (workspace.cwd != "." && !source_manifest::portable_path(workspace.cwd))
    return fault(Kind::SourceChanged);
  // With a commondir file Git takes shared refs from another directory, so looking references up
  // in this .git alone could give the wrong commit. Such a layout is refused.
  CALDERMOSS_TRY(git, opened.directory(".git"));
  CALDERMOSS_TRY(commondir, git.metadata("commondir"));
  if (commondir)
    return fault(Kind::UnsafePath);
  CALDERMOSS_TRY(head_file, git.read("HEAD", process_git_refs::kHeadLimit, control));
  if (!text::is_valid_utf8(head_file.bytes))
    return fault(Kind::EvidenceIncomplete);
  const std::string_view head = text::trim(head_file.bytes);
  std::string commit;
  // Without the "ref: " prefix HEAD holds a commit id directly. That is a detached HEAD, which
  // can't satisfy an expected branch.
  if (!head.starts_with("ref: ")) {
    if (branch)
      return fault(Kind::SourceChanged);
    commit = std::string(head);
  } else {
    // Five is the length of "ref: ". From "ref: refs/heads/main" this leaves "refs/heads/main",
    // which matches an expected branch "main". The trim above has already removed the line end.
    const std::string_view name = head.substr(5);
    CALDERMOSS_CHECK(source_manifest::portable_path(name));
    if (branch && name != "refs/heads/" + *branch)
      return fault(Kind::SourceChanged);
    CALDERMOSS_TRY(resolved, resolve_reference(git, name, control));
    commit = std::string(text::trim(resolved));
  }
  // The comparison is exact text, so a shortened commit id in the recorded revision does not
  // match.
  if (commit != workspace.revision)
    return fault(Kind::SourceChanged);
  return opened;
}

}  // namespace caldermoss::imports::process_target
