/*
 * Runs Git against a picked repository from a private scratch directory and hands back its output
 * only if the repository's directories still check out afterwards. A workspace is made first and
 * has to outlive the readers that point at it; its destructor deletes the tree unless it was told
 * to stay on disk. Each read checks the boundary, builds the environment and arguments, runs the
 * supervised child under a time limit, then checks the boundary again. Workspaces left behind by
 * an earlier run are swept separately, recognised by name and contents.
 */
#include "imports/source/git/read_view/inspection.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "data_folder/data_folder.hpp"
#include "file_access/owned_directory.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/source/git/command/source_git_command.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_git_read_view {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using source_fault::SourceLimit;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// The variables through which Git can be told where a repository lies; a config read clears them
// all.
constexpr std::string_view kRepositoryVariables[] = {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE",
                                                     "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"};

constexpr std::string_view kWorkspacePrefix = "inspection-";
constexpr std::size_t kWorkspaceSuffix = 6;  // letters and digits, drawn as mkdtemp would

// How many names are drawn for a new workspace before its parent is taken to be full.
constexpr int kWorkspaceDraws = 100;

// A new owner-only workspace "inspection-XXXXXX" in the folder `parent` names, made in the data
// folder this process holds where the parent lies in it: its name, or nothing.
std::optional<std::string> make_workspace(const fs::path& parent) {
  const auto folder = data_folder::open_folder(parent);
  if (!folder)
    return std::nullopt;
  // Only a name that is already taken leads to another draw. Any other mkdirat error ends the
  // attempt at once, since a different name would not cure it.
  for (int draw = 0; draw < kWorkspaceDraws; ++draw) {
    const auto suffix = random::token(kWorkspaceSuffix, random::kAlphanumeric);
    if (!suffix)
      return std::nullopt;
    std::string name = std::string(kWorkspacePrefix) + std::string(suffix->reveal());
    if (::mkdirat(folder->get(), name.c_str(), 0700) == 0)
      return name;
    if (errno != EEXIST)
      return std::nullopt;
  }
  return std::nullopt;
}

// Removes the workspace `path` names, through handles and never entering a link, in the data
// folder this process holds: a folder put at its path since is not this workspace.
void remove_workspace(const fs::path& path) {
  auto entry = data_folder::open_entry(path);
  if (!entry)
    return;
  const auto parent = SourceDirectory::from_handle(std::move(entry->folder), path.parent_path(),
                                                   file_access::same_directory);
  // Removal gets limits of its own and a stop token that can never fire, so stopping the
  // inspection does not also stop its cleanup.
  const auto control = InspectionControl::create(
      std::stop_token{}, source_fault::InspectionLimits::with_times(std::chrono::seconds(120),
                                                                    std::chrono::seconds(10)));
  if (parent && control)
    (void)file_access::owned_directory::remove_tree(*parent, entry->name, *control);
}

}  // namespace

InspectionWorkspace::InspectionWorkspace(fs::path path, SourceDirectory directory)
    : path_(std::move(path)), directory_(std::move(directory)) {}

// The source is left with an empty path, which is what keeps its destructor from deleting the
// directory that now belongs to the new object.
InspectionWorkspace::InspectionWorkspace(InspectionWorkspace&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      directory_(std::exchange(other.directory_, {})),
      kept_(std::exchange(other.kept_, false)) {}

InspectionWorkspace& InspectionWorkspace::operator=(InspectionWorkspace&& other) noexcept {
  if (this != &other) {
    // The workspace held so far is deleted, or left if it was kept, before its path is
    // overwritten; afterwards nothing would remember it.
    remove();
    path_ = std::exchange(other.path_, {});
    directory_ = std::exchange(other.directory_, {});
    kept_ = std::exchange(other.kept_, false);
  }
  return *this;
}

InspectionWorkspace::~InspectionWorkspace() {
  remove();
}

// Lets go of the directory handle before the tree is deleted. An empty path, as after a move,
// means there is nothing to delete. Failures are not reported, because the destructor has no one
// to tell.
void InspectionWorkspace::remove() {
  directory_.reset();
  if (!path_.empty() && !kept_) {
    remove_workspace(path_);
    path_.clear();
  }
}

std::expected<InspectionWorkspace, SourceFault> InspectionWorkspace::create(
    const fs::path& parent) {
  const auto name = make_workspace(parent);
  if (!name)
    return fault(Kind::AccessDenied);
  // Covers the steps between making the directory and handing it to an InspectionWorkspace: any
  // early return below deletes the half-built tree.
  struct RemoveUnlessKept {
    fs::path path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep)
        remove_workspace(path);
    }
  } made{parent / *name};

  CALDERMOSS_TRY(first, SourceDirectory::open_matching(made.path, file_access::identities_equal));
  CALDERMOSS_CHECK(file_access::owned_directory::create_directory(first, "home"));
  CALDERMOSS_CHECK(file_access::owned_directory::create_directory(first, "tmp"));
  // Opened again so that the identity kept is the one with both subdirectories in place.
  CALDERMOSS_TRY(held, SourceDirectory::open_matching(made.path, file_access::identities_equal));
  // Set only after the last step that can fail. From here the returned object's destructor is
  // responsible for removal, and leaving the guard armed would delete the directory under it.
  made.keep = true;
  auto path = held.path();
  return InspectionWorkspace(std::move(path), std::move(held));
}

namespace {

// Accepts the prefix followed by exactly six ASCII letters or digits, 11 + 6 = 17 characters.
// "inspection-a1B2c3" matches; "inspection-a1B2c" is too short and "inspection-a1B2c_" has a
// foreign character.
bool workspace_name(std::string_view name) {
  if (!name.starts_with(kWorkspacePrefix) ||
      name.size() != kWorkspacePrefix.size() + kWorkspaceSuffix)
    return false;
  return std::ranges::all_of(name.substr(kWorkspacePrefix.size()), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Only the two directories create makes, and nothing beside them.
std::expected<bool, SourceFault> only_home_and_tmp(const SourceDirectory& workspace,
                                                   const InspectionControl& control) {
  // An empty directory passes too, so a workspace whose creation broke off before "home" was made
  // is still swept. A plain file called "home" does not pass.
  CALDERMOSS_TRY(names, workspace.names(control.limits().max_entries, control));
  for (const auto& name : names) {
    if (name != "home" && name != "tmp")
      return false;
    CALDERMOSS_TRY(examined, workspace.metadata(name));
    if (!examined || !examined->is_directory())
      return false;
  }
  return true;
}

}  // namespace

std::expected<std::size_t, SourceFault> remove_left_workspaces(const fs::path& parent) {
  // A parent that does not exist yet has nothing to sweep and counts as zero; any other failure to
  // open it is an error.
  if (const auto there = data_folder::open_folder(parent); !there)
    return there.error() == ENOENT || there.error() == ENOTDIR
               ? std::expected<std::size_t, SourceFault>(0)
               : fault(Kind::AccessDenied);
  CALDERMOSS_TRY(
      control, InspectionControl::create(std::stop_token{},
                                         source_fault::InspectionLimits::with_times(
                                             std::chrono::seconds(120), std::chrono::seconds(10))));
  CALDERMOSS_TRY(directory, SourceDirectory::open_place(parent));
  CALDERMOSS_TRY(names, directory.names(control.limits().max_entries, control));
  std::size_t removed = 0;
  for (const auto& name : names) {
    if (!workspace_name(name))
      continue;
    CALDERMOSS_TRY(examined, directory.metadata(name));
    if (!examined || !examined->is_directory())
      continue;
    // Contents are examined only after name and type have matched. A directory that fails the test
    // is skipped, while an error in examining or removing one ends the sweep, leaving earlier
    // removals done.
    CALDERMOSS_TRY(workspace, directory.directory(name));
    CALDERMOSS_TRY(plain, only_home_and_tmp(workspace, control));
    if (!plain)
      continue;
    CALDERMOSS_CHECK(file_access::owned_directory::remove_tree(directory, name, control));
    ++removed;
  }
  return removed;
}

std::expected<secret::SecretBuffer, SourceFault> CopyGitReader::read(
    const std::vector<std::string>& arguments, std::uint64_t stdout_limit,
    const InspectionControl& control, std::optional<std::string_view> input) const {
  // Checked before the child starts, so that Git is not pointed at directories that were swapped
  // since they were examined. The check after the run covers the time in between.
  CALDERMOSS_CHECK(boundary_->root().revalidate());
  CALDERMOSS_CHECK(boundary_->git().revalidate());
  CALDERMOSS_CHECK(boundary_->common().revalidate());

  const auto& workspace = workspace_->path();
  CALDERMOSS_TRY(git, source_git_command::environment(*runtime_, workspace));
  source_git_command::copy_boundary(git, *boundary_);
  // Configuration files are read on their own, with the repository out of sight.
  const bool config = !arguments.empty() && arguments.front() == "config";
  if (config) {
    // Has to follow copy_boundary, so that nothing set there under these names reaches a config
    // read.
    for (auto name : kRepositoryVariables)
      git.env_remove(name);
    git.env("GIT_CEILING_DIRECTORIES", workspace.string());
  }
  // Options given with -c must stand before the Git command and override the repository's own
  // configuration. For a driver "lfs" this yields filter.lfs.clean=, filter.lfs.smudge= and
  // filter.lfs.process=, which leave no program to run. Clearing "required" matters as well: Git
  // treats a required filter that cannot run as an error.
  for (const auto& driver : filter_drivers_) {
    for (const char* key : {"clean", "smudge", "process"})
      git.arg("-c").arg("filter." + driver + "." + key + "=");
    git.arg("-c").arg("filter." + driver + ".required=false");
  }
  for (const auto& a : arguments)
    git.arg(a);

  CALDERMOSS_TRY(supervised, source_git_process::supervise_read(std::move(git), workspace));
  CALDERMOSS_TRY(handle, workspace_->directory().handle());
  CALDERMOSS_TRY(scratch, SourceDirectory::from_handle(std::move(handle), workspace,
                                                       workspace_->directory().recognises()));
  // A config read is anchored in the scratch directory, every other command in the repository
  // root.
  CALDERMOSS_CHECK(
      source_git_command::anchor(supervised.command, config ? scratch : boundary_->root()));

  // The shorter of the caller's deadline and Git's own 30 seconds: a 120-second deadline gives 30,
  // a 5-second one stays 5.
  const auto limit = std::min<std::chrono::nanoseconds>(control.limits().deadline,
                                                        std::chrono::seconds(kGitTimeLimitSeconds));
  auto run = source_sensitive_process::run_sensitive_inner(
      *process_, std::move(supervised.command),
      {stdout_limit, source_sensitive_process::kStderrCeiling, limit}, control, input);
  supervised.watch.reset();
  if (!run) {
    // The process runner's timeout is reported as an exceeded time bound instead, with the limit
    // in milliseconds as both bound and measured value, for example 30000 and 30000.
    if (run.error().kind() == Kind::GithubTimeout) {
      const auto ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      return std::unexpected(SourceFault::bound_exceeded(SourceLimit::ElapsedMillis, ms, ms));
    }
    return std::unexpected(run.error());
  }
  // "show-ref --head" answers 1 when there are no refs at all.
  const bool no_refs_allowed =
      arguments == std::vector<std::string>{"show-ref", "--head"} && run->status == 256;
  // The status is in wait form, with the exit code in the high byte, so exit code 1 reads as 1 *
  // 256 = 256. The exemption needs exactly these two arguments; any other failure discards the
  // output.
  if (run->status != 0 && !no_refs_allowed)
    return fault(Kind::DependencyUnavailable);
  CALDERMOSS_CHECK(boundary_->revalidate());
  run->stderr_bytes.clear();
  return std::move(run->stdout_bytes);
}

std::expected<std::set<std::string>, SourceFault> CopyGitReader::ignored_paths(
    const InspectionControl& control) const {
  // With -z Git separates paths by NUL and leaves them unquoted, the form nul_path_list splits.
  CALDERMOSS_TRY(
      out, read({"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"},
                kIgnoredListingBytes, control));
  return nul_path_list(out.reveal());
}

// Splits at each NUL, skipping empty pieces and accepting a last piece without a terminator.
// "build/\0a.o\0" becomes the set {"a.o", "build/"}; repeated paths collapse into one. A single
// bad path fails the whole list, so callers never work from a partial one.
std::expected<std::set<std::string>, SourceFault> nul_path_list(std::string_view bytes) {
  std::set<std::string> paths;
  for (std::size_t start = 0; start < bytes.size();) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos)
      end = bytes.size();
    const auto piece = bytes.substr(start, end - start);
    start = end + 1;
    if (piece.empty())
      continue;
    if (!text::is_valid_utf8(piece))
      return fault(Kind::EvidenceIncomplete);
    // The path is checked without its trailing slash but stored with it, so that a caller can
    // still tell a directory from a file.
    const auto bare = piece.back() == '/' ? piece.substr(0, piece.size() - 1) : piece;
    CALDERMOSS_CHECK(source_manifest::portable_path(bare));
    paths.emplace(piece);
  }
  return paths;
}

}  // namespace caldermoss::imports::source_git_read_view
