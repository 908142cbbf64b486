/*
 * Assembles Git commands in steps that depend on their order. The base command sets the
 * environment and the global options, the boundary step then redirects the repository variables to
 * a source, and the anchor step fixes where the child starts. Global options must come before the
 * subcommand, so callers add their own arguments after the first two steps.
 */
#include "imports/source/git/command/source_git_command.hpp"

#include <utility>

#include "result/try.hpp"

namespace caldermoss::imports::source_git_command {
namespace {

namespace fs = std::filesystem;

// Passed with -c, which outranks the repository's own configuration files. With /dev/null as the
// hooks path, no hook can be found under it.
constexpr std::string_view kFixedOptions[] = {
    "gc.auto=0",
    "maintenance.auto=false",
    "fetch.writeCommitGraph=false",
    "core.hooksPath=/dev/null",
    "core.fsmonitor=false",
    "core.untrackedCache=false",
    "core.attributesFile=/dev/null",
    "core.autocrlf=false",
    "protocol.allow=never",
};

}  // namespace

std::expected<std::string, SourceFault> join_paths(const std::vector<std::string>& directories) {
  std::string joined;
  for (std::size_t i = 0; i < directories.size(); ++i) {
    // The list has no way to escape its separator: a directory a:b would be searched as a and b.
    // An empty list gives an empty string.
    if (directories[i].find(':') != std::string::npos)
      return std::unexpected(SourceFault(SourceFault::Kind::PolicyUnavailable));
    if (i != 0)
      joined += ':';
    joined += directories[i];
  }
  return joined;
}

std::expected<Command, SourceFault> environment(const NativeImportRuntime& runtime,
                                                const fs::path& private_directory) {
  // The executable is verified before any command is built around it.
  CALDERMOSS_CHECK(runtime.verify_git_executable());
  CALDERMOSS_TRY(path, join_paths(runtime.binaryPaths));
  CALDERMOSS_TRY(libraries, join_paths(runtime.libraryPaths));

  Command git(runtime.git.requested);
  git.current_dir(private_directory);
  const auto home = (private_directory / "home").string();
  // HOME and XDG_CONFIG_HOME share one private directory. With the terminal prompt off, Git fails
  // instead of waiting for credentials, and the C locale keeps its messages untranslated.
  git.env("HOME", home)
      .env("XDG_CONFIG_HOME", home)
      .env("PATH", std::move(path))
      .env("GIT_EXEC_PATH", runtime.gitExec.requested.string())
      .env("GIT_SSL_CAINFO", runtime.ca.requested.string())
      .env("TMPDIR", (private_directory / "tmp").string())
      .env("LC_ALL", "C")
      .env("GIT_DIR", (private_directory / "git").string())
      .env("GIT_WORK_TREE", (private_directory / "worktree").string())
      .env("GIT_INDEX_FILE", (private_directory / "git/index").string())
      .env("GIT_OBJECT_DIRECTORY", (private_directory / "git/objects").string())
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_SYSTEM", "/dev/null")
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .env("GIT_CONFIG_COUNT", "0")
      .env("GIT_ATTR_NOSYSTEM", "1")
      .env("GIT_OPTIONAL_LOCKS", "0")
      .env("GIT_NO_LAZY_FETCH", "1")
      .env("GIT_NO_REPLACE_OBJECTS", "1")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_PROTOCOL_FROM_USER", "0")
      .env("GIT_ALLOW_PROTOCOL", "");
  git.args({"--no-pager", "--no-optional-locks"});
  for (auto option : kFixedOptions)
    git.arg("-c").arg(std::string(option));
  git.env(kLibraryPathVariable, std::move(libraries));
  return git;
}

void copy_boundary(Command& command, const source_boundary::GitBoundary& boundary) {
  const auto& git_dir = boundary.git().path();
  const auto& common = boundary.common().path();
  // A linked worktree has its own index but shares its objects: with git at /r/.git/worktrees/w
  // and common at /r/.git, the index is /r/.git/worktrees/w/index and the objects are in
  // /r/.git/objects.
  command.env("GIT_DIR", git_dir.string())
      .env("GIT_COMMON_DIR", common.string())
      .env("GIT_WORK_TREE", boundary.root().path().string())
      .env("GIT_INDEX_FILE", (git_dir / "index").string())
      .env("GIT_OBJECT_DIRECTORY", (common / "objects").string());
  command.args({"-c", "core.excludesFile=/dev/null"});
}

std::expected<void, SourceFault> anchor(Command& command,
                                        const file_access::SourceDirectory& directory) {
  CALDERMOSS_TRY(handle, directory.handle());
  // The step owns the handle from here on. If no handle can be had, the command is left unchanged.
  command.pre_exec(process::ChildStep::enter(std::move(handle)));
  return {};
}

}  // namespace caldermoss::imports::source_git_command
