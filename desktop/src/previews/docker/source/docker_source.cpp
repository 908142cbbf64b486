/*
 * Decides whether a directory is the granted checkout and whether Git still sees it on the granted
 * revision. `checkout` proves place, name, identity and Git layout and returns the open directory,
 * which `unchanged` then takes. `unchanged` builds a private view in the scratch directory, lets
 * `compare` ask Git two questions through `run_git`, and removes the view before handing back the
 * answer. A plain mismatch is `false`; a fault means the question could not be answered.
 */
#include "previews/docker/source/docker_source.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "file_access/path.hpp"
#include "imports/process/git/view/process_git_view.hpp"
#include "imports/source/git/command/source_git_command.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"
#include "text/text.hpp"

namespace caldermoss::previews::docker_source {
namespace {

namespace fs = std::filesystem;
namespace sensitive = source_sensitive_process;
using imports::process_git_view::VerificationGitView;
using source_git_process::Command;
using Kind = SourceFault::Kind;

// Ample for the two commands run here: `rev-parse` prints one hash (40 or 64 hex digits) and `diff
// --quiet` prints no diff.
constexpr std::uint64_t kGitStdoutBytes = 4096;
constexpr std::uint64_t kGitStderrBytes = 65536;
constexpr auto kGitTimeLimit = std::chrono::seconds(20);
// Removing the view is not stopped by the job's cancel: it must not stay behind.
constexpr auto kViewCleanupTime = std::chrono::seconds(10);

// Settings no repository may turn into a program start, on top of the view's own.
constexpr std::string_view kFixedOptions[] = {
    "diff.external=",       "core.sshCommand=",          "core.pager=cat",
    "protocol.allow=never", "core.untrackedCache=false", "gc.auto=0",
};

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// A nonzero `status` is not an error at this level; `compare` decides what it means.
struct GitOutcome {
  std::int32_t status = 0;
  std::string out;
};

// Runs one Git command in the checkout against the view, with a fixed environment and fixed
// options. `arguments` starts with the subcommand; a fault means that Git could not be run to its
// end within the limits.
std::expected<GitOutcome, SourceFault> run_git(const NativeImportRuntime& runtime,
                                               const VerificationGitView& view,
                                               const SourceDirectory& checkout, GitProcess& slot,
                                               const InspectionControl& control,
                                               const std::vector<std::string>& arguments) {
  CALDERMOSS_TRY(path, imports::source_git_command::join_paths(runtime.binaryPaths));
  CALDERMOSS_TRY(libraries, imports::source_git_command::join_paths(runtime.libraryPaths));
  std::vector<std::string> extra;
  // Each setting becomes a pair such as `-c gc.auto=0`. The pairs go before the caller's arguments
  // because Git accepts `-c` only ahead of the subcommand.
  for (auto option : kFixedOptions) {
    extra.emplace_back("-c");
    extra.emplace_back(option);
  }
  extra.insert(extra.end(), arguments.begin(), arguments.end());
  CALDERMOSS_TRY(args, imports::process_git_view::arguments(view.path(), checkout.path(), extra));

  Command git(runtime.git.requested);
  // Starts from an empty environment, so an inherited variable such as GIT_DIR or GIT_INDEX_FILE
  // cannot point Git at another repository or index.
  git.env_clear()
      .env("PATH", std::move(path))
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_SYSTEM", "/dev/null")
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .env("GIT_CONFIG_COUNT", "0")
      .env("GIT_ATTR_NOSYSTEM", "1")
      .env("GIT_OPTIONAL_LOCKS", "0")
      .env("GIT_NO_LAZY_FETCH", "1")
      .env("GIT_NO_REPLACE_OBJECTS", "1")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_EXEC_PATH", runtime.gitExec.requested.string())
      .env(imports::source_git_command::kLibraryPathVariable, std::move(libraries));
  // Added before `args`, which already contains the subcommand, so these too are read as global
  // options.
  git.args({"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
            "core.attributesFile=/dev/null"});
  for (auto& a : args)
    git.arg(std::move(a));
  git.current_dir(checkout.path());

  // `watch` must be kept while the command runs; it is released below before the result is looked
  // at, so failure and success both let it go.
  CALDERMOSS_TRY(supervised, source_git_process::supervise_read(std::move(git), checkout.path()));
  CALDERMOSS_CHECK(imports::source_git_command::anchor(supervised.command, checkout));
  auto run = sensitive::run_sensitive_inner(slot, std::move(supervised.command),
                                            {kGitStdoutBytes, kGitStderrBytes, kGitTimeLimit},
                                            control, std::nullopt);
  supervised.watch.reset();
  if (!run)
    return std::unexpected(run.error());
  run->stderr_bytes.clear();
  return GitOutcome{run->status, std::string(run->out())};
}

// Asks for the commit first, and for the tracked files only when the commit matches.
std::expected<bool, SourceFault> compare(const Workspace& workspace,
                                         const SourceDirectory& checkout,
                                         const NativeImportRuntime& runtime, GitProcess& slot,
                                         const InspectionControl& control,
                                         const VerificationGitView& view) {
  CALDERMOSS_TRY(
      head, run_git(runtime, view, checkout, slot, control, {"rev-parse", "--verify", "HEAD"}));
  // A HEAD that names no commit counts as "not on the granted revision", not as a fault.
  if (head.status != 0)
    return false;
  if (!text::is_valid_utf8(head.out))
    return fault(Kind::EvidenceIncomplete);
  // Git ends the hash with a newline, which has to be trimmed or no revision would ever match.
  if (text::trim(head.out) != workspace.revision)
    return false;
  // `--quiet` makes Git exit with 1 when something differs; any other nonzero status also ends up
  // as `false`. The closing `--` makes HEAD a revision even if a file has that name.
  CALDERMOSS_TRY(diff, run_git(runtime, view, checkout, slot, control,
                               {"diff", "--quiet", "--no-ext-diff", "HEAD", "--"}));
  // Checked after Git has finished: an answer about a checkout or view that was altered meanwhile
  // must become a fault, not a `true`.
  CALDERMOSS_CHECK(checkout.revalidate());
  CALDERMOSS_CHECK(view.verify());
  return diff.status == 0;
}

}  // namespace

std::expected<SourceDirectory, SourceFault> checkout(const Workspace& workspace,
                                                     const fs::path& app_data) {
  const fs::path& path = workspace.path;
  // The parent must be exactly the checkouts directory: `project-previews/preview-1` passes,
  // `project-previews/a/preview-1` does not. A trailing slash leaves no filename and is refused
  // too.
  if (!path.has_parent_path() || !path.has_filename() ||
      !file_access::same_components(path.parent_path(), app_data / kCheckoutsDirectory))
    return fault(Kind::UnsafePath);
  const std::string name = path.filename().string();
  if (!text::is_valid_utf8(name) || !name.starts_with(kCheckoutPrefix))
    return fault(Kind::UnsafePath);

  // The checkout is a workspace that the preview and its tools write in; its content is judged
  // by Git, not by the directory's times.
  CALDERMOSS_TRY(directory, SourceDirectory::open_place(path));
  // A path that reaches the checkout through a link opens elsewhere than it says.
  if (directory.path() != path)
    return fault(Kind::SourceChanged);
  // Compared as text, so the grant must hold plain decimal: inode 42 matches "42" but not "042".
  // This catches another directory put at the same path.
  if (std::to_string(directory.identity().device) != workspace.device_id ||
      std::to_string(directory.identity().inode) != workspace.file_id)
    return fault(Kind::SourceChanged);
  {
    // A `commondir` entry marks a linked worktree, whose objects and refs live in another
    // repository. The inner scope closes `.git` before the checkout is returned.
    CALDERMOSS_TRY(git, directory.directory(".git"));
    CALDERMOSS_TRY(commondir, git.metadata("commondir"));
    if (commondir)
      return fault(Kind::UnsafePath);
  }
  return directory;
}

std::expected<bool, SourceFault> unchanged(const Workspace& workspace,
                                           const SourceDirectory& checkout,
                                           const NativeImportRuntime& runtime, GitProcess& slot,
                                           const InspectionControl& control,
                                           const SourceDirectory& scratch) {
  CALDERMOSS_CHECK(runtime.verify());
  CALDERMOSS_CHECK(checkout.revalidate());
  CALDERMOSS_TRY(view, VerificationGitView::create(scratch, checkout, control));
  // Kept without returning on a fault, because the view has to be removed first either way.
  auto answer = compare(workspace, checkout, runtime, slot, control, view);
  CALDERMOSS_TRY(
      cleanup_control,
      InspectionControl::create(std::stop_token{}, source_fault::InspectionLimits::with_times(
                                                       kViewCleanupTime, std::chrono::seconds(1))));
  // The view is moved into its cleanup and must not be used afterwards.
  auto removed = VerificationGitView::cleanup(std::move(view), cleanup_control);
  // A fault from the comparison wins over one from the removal. If just the removal failed, that
  // fault replaces the answer, so `true` also means that the view is gone.
  if (!answer)
    return answer;
  if (!removed)
    return std::unexpected(removed.error());
  return answer;
}

}  // namespace caldermoss::previews::docker_source
