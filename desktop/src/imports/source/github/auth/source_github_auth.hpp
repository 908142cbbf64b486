#pragma once

// The sign-in configuration of gh that one GitHub check hands to the commands it runs: a copy of
// the roots captured from this process's environment.

#include <expected>
#include <filesystem>
#include <optional>

#include "imports/source/import/auth/source_import_auth.hpp"
#include "source_git_process/command.hpp"

namespace caldermoss::imports::source_github_auth {

using source_fault::SourceFault;

struct GithubAuthPaths {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> xdg_config_home;
  std::optional<std::filesystem::path> gh_config_dir;

  static GithubAuthPaths from(const source_import_auth::NativeGithubAuthRoots& roots) {
    return {roots.home, roots.xdg_config_home, roots.gh_config_dir};
  }
  // What NativeGithubAuthRoots would accept.
  bool valid() const;
  // HOME, and XDG_CONFIG_HOME and GH_CONFIG_DIR set when known and removed otherwise. AuthRequired
  // without a home: there is nowhere gh could have kept a sign-in.
  std::expected<void, SourceFault> apply(source_git_process::Command& command) const;
  // Where gh keeps its configuration: GH_CONFIG_DIR, else XDG_CONFIG_HOME/gh, else
  // HOME/.config/gh; nothing without any of them.
  std::optional<std::filesystem::path> gh_configuration() const;
};

}  // namespace caldermoss::imports::source_github_auth
