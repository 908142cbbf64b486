/*
 * Turns three environment variables into optional paths, passing each through the same check, so
 * one bad value refuses the whole set while an unset one only leaves its member empty.
 */
#include "imports/source/import/auth/source_import_auth.hpp"

#include <cstdlib>

namespace caldermoss::imports::source_import_auth {
namespace {

// Unset and empty differ: an empty variable gives an empty view, which `checked` refuses. The view
// points into the environment's storage, so it must be used before the environment changes.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string_view(value);
}

// Judges the text alone and touches no file. "/a/../b" fails at its second component, while
// "/a//b" and "/a/" pass because empty components are allowed.
bool clean_absolute(std::string_view value) {
  if (value.empty() || value.front() != '/' || value.find('\0') != std::string_view::npos)
    return false;
  std::size_t begin = 1;
  // For "/" the loop runs once with an empty part, then begin becomes 2 and passes the size of 1,
  // which ends it.
  while (begin <= value.size()) {
    std::size_t end = value.find('/', begin);
    if (end == std::string_view::npos)
      end = value.size();
    const std::string_view part = value.substr(begin, end - begin);
    if (part == "." || part == "..")
      return false;
    begin = end + 1;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, SourceFault> checked(
    const std::optional<std::string_view>& value) {
  if (!value)
    return std::optional<std::filesystem::path>{};
  if (!clean_absolute(*value))
    return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
  return std::optional<std::filesystem::path>{std::filesystem::path(*value)};
}

std::expected<NativeGithubAuthRoots, SourceFault> NativeGithubAuthRoots::from_native_values(
    const std::optional<std::string_view>& home,
    const std::optional<std::string_view>& xdg_config_home,
    const std::optional<std::string_view>& gh_config_dir) {
  NativeGithubAuthRoots roots;
  for (auto [value, slot] :
       {std::pair{&home, &roots.home}, std::pair{&xdg_config_home, &roots.xdg_config_home},
        std::pair{&gh_config_dir, &roots.gh_config_dir}}) {
    auto accepted = checked(*value);
    if (!accepted)
      return std::unexpected(accepted.error());
    *slot = std::move(*accepted);
  }
  return roots;
}

std::expected<NativeGithubAuthRoots, SourceFault> NativeGithubAuthRoots::capture() {
  return from_native_values(variable("HOME"), variable("XDG_CONFIG_HOME"),
                            variable("GH_CONFIG_DIR"));
}

}  // namespace caldermoss::imports::source_import_auth
