/*
 * Checks the captured home and gh configuration paths and writes them into a command's
 * environment. apply refuses paths that valid rejects, while gh_configuration only picks a
 * location and checks nothing.
 */
#include "imports/source/github/auth/source_github_auth.hpp"

namespace caldermoss::imports::source_github_auth {
namespace {

// The view borrows the path's own string, so the path must outlive it.
std::optional<std::string_view> text_of(const std::optional<std::filesystem::path>& path) {
  if (!path)
    return std::nullopt;
  return std::string_view(path->native());
}

}  // namespace

bool GithubAuthPaths::valid() const {
  return source_import_auth::NativeGithubAuthRoots::from_native_values(
             text_of(home), text_of(xdg_config_home), text_of(gh_config_dir))
      .has_value();
}

std::expected<void, SourceFault> GithubAuthPaths::apply(
    source_git_process::Command& command) const {
  if (!valid())
    return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
  if (!home)
    return std::unexpected(SourceFault(SourceFault::Kind::AuthRequired));
  command.env("HOME", home->string());
  // An unknown root is removed, not left alone; otherwise the command could inherit a value that
  // differs from the captured roots.
  if (xdg_config_home)
    command.env("XDG_CONFIG_HOME", xdg_config_home->string());
  else
    command.env_remove("XDG_CONFIG_HOME");
  if (gh_config_dir)
    command.env("GH_CONFIG_DIR", gh_config_dir->string());
  else
    command.env_remove("GH_CONFIG_DIR");
  return {};
}

std::optional<std::filesystem::path> GithubAuthPaths::gh_configuration() const {
  if (gh_config_dir)
    return gh_config_dir;
  if (xdg_config_home)
    return *xdg_config_home / "gh";
  if (home)
    return *home / ".config/gh";
  return std::nullopt;
}

}  // namespace caldermoss::imports::source_github_auth
