#pragma once

// The two commands a GitHub check runs: gh asked for the signed-in user's token, and Git listing
// the repository's branches and tags over HTTPS, the one transport it may use.

#include <expected>
#include <optional>

#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/github/auth/source_github_auth.hpp"
#include "imports/source/github/identity/source_github_identity.hpp"
#include "imports/source/github/secret/source_github_secret.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "source_git_process/command.hpp"

namespace caldermoss::imports::source_github_command {

using source_fault::SourceFault;
using source_git_process::Command;

// "gh auth token --hostname <web host>" in the workspace, with the user's sign-in directories.
std::expected<Command, SourceFault> token_lookup(
    const source_import_runtime::NativeImportRuntime& runtime,
    const source_git_read_view::InspectionWorkspace& workspace,
    const source_github_auth::GithubAuthPaths& paths);

// "git ls-remote --heads --tags -- <locator>.git", the token scoped to that address when given.
std::expected<Command, SourceFault> remote(
    const source_import_runtime::NativeImportRuntime& runtime,
    const source_git_read_view::InspectionWorkspace& workspace,
    const source_github_identity::GithubLocator& locator,
    const source_github_secret::GithubToken* token);

}  // namespace caldermoss::imports::source_github_command
