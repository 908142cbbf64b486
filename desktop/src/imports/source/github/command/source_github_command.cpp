/*
 * Builds the two command lines of a GitHub check without running them. Each has the runtime verify
 * itself, takes its environment from the runtime's directories, is tied to the workspace directory
 * and is then handed back; the first step that fails returns its fault instead of a command. The
 * gh command asks for a token, which the caller can later pass to the listing command as an
 * optional pointer.
 */
#include "imports/source/github/command/source_github_command.hpp"

#include "imports/source/git/command/source_git_command.hpp"
#include "imports/source/github/hosts/source_github_hosts.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_github_command {
namespace {

using Kind = SourceFault::Kind;

// Given to Git as "-c" settings, which outrank its configuration files, so proxies, helpers and
// prompts configured there do not take effect. The empty credential.helper clears helpers
// collected from those files, and followRedirects=false keeps the request at the address it was
// given.
constexpr std::string_view kRemoteOptions[] = {"credential.helper=",
                                               "credential.interactive=never",
                                               "core.askPass=",
                                               "http.proxy=",
                                               "http.followRedirects=false",
                                               "http.sslVerify=true",
                                               "protocol.https.allow=always",
                                               "gc.autoDetach=false",
                                               "maintenance.autoDetach=false",
                                               "fetch.writeCommitGraph=false"};

std::expected<std::string, SourceFault> joined(const std::vector<std::string>& directories) {
  auto paths = source_git_command::join_paths(directories);
  if (!paths)
    return std::unexpected(SourceFault(Kind::DependencyUnavailable));
  return std::move(*paths);
}

}  // namespace

std::expected<Command, SourceFault> token_lookup(
    const source_import_runtime::NativeImportRuntime& runtime,
    const source_git_read_view::InspectionWorkspace& workspace,
    const source_github_auth::GithubAuthPaths& paths) {
  CALDERMOSS_CHECK(runtime.verify());
  // Read once and used for both GH_HOST and --hostname, so the two cannot disagree.
  const auto host = source_github_hosts::current().web_host;
  Command gh(runtime.gh.requested);
  gh.current_dir(workspace.path());
  CALDERMOSS_TRY(path, joined(runtime.binaryPaths));
  gh.env("PATH", std::move(path))
      .env("GH_HOST", host)
      .env("GH_PROMPT_DISABLED", "1")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("LC_ALL", "C");
  gh.args({"auth", "token", "--hostname"}).arg(host);
  CALDERMOSS_CHECK(paths.apply(gh));
  CALDERMOSS_TRY(libraries, joined(runtime.libraryPaths));
  gh.env(source_git_command::kLibraryPathVariable, std::move(libraries));
  CALDERMOSS_CHECK(source_git_command::anchor(gh, workspace.directory()));
  return gh;
}

std::expected<Command, SourceFault> remote(
    const source_import_runtime::NativeImportRuntime& runtime,
    const source_git_read_view::InspectionWorkspace& workspace,
    const source_github_identity::GithubLocator& locator,
    const source_github_secret::GithubToken* token) {
  // The locator's fields are open to change, so its text is parsed again before it becomes an
  // address.
  if (!locator.valid())
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  CALDERMOSS_CHECK(runtime.verify_git_helpers());
  CALDERMOSS_TRY(git, source_git_command::environment(runtime, workspace.path()));
  CALDERMOSS_CHECK(source_git_command::anchor(git, workspace.directory()));
  // Left set, these would tie the listing to some existing repository and its configuration.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"})
    git.env_remove(name);
  // Git accepts "-c" only ahead of the subcommand, so this loop must come before ls-remote is
  // added.
  for (auto option : kRemoteOptions)
    git.arg("-c").arg(std::string(option));
  git.env("GIT_ALLOW_PROTOCOL", "https");
  // The suffix is added even to a name that already ends in it: repository "tools.git" is asked
  // for as "tools.git.git". The "--" ends the options before the address.
  git.args({"ls-remote", "--heads", "--tags", "--"}).arg(locator.text + ".git");
  if (token)
    token->apply_git(git, locator);
  return git;
}

}  // namespace caldermoss::imports::source_github_command
