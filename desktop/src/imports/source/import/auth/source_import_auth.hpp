#pragma once

// Where the user's GitHub command-line sign-in lives, taken from this process's own environment:
// HOME, XDG_CONFIG_HOME and GH_CONFIG_DIR. Only clean absolute paths are kept, since they are
// handed to child processes and tested against picked folders.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_import_auth {

using source_fault::SourceFault;

// An absent value stays absent; a present one must be absolute, without NUL and without "." or
// ".." components, else DependencyUnavailable.
std::expected<std::optional<std::filesystem::path>, SourceFault> checked(
    const std::optional<std::string_view>& value);

struct NativeGithubAuthRoots {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> xdg_config_home;
  std::optional<std::filesystem::path> gh_config_dir;

  // The first refusal of `checked`, in the order home, XDG configuration home, gh directory.
  static std::expected<NativeGithubAuthRoots, SourceFault> from_native_values(
      const std::optional<std::string_view>& home,
      const std::optional<std::string_view>& xdg_config_home,
      const std::optional<std::string_view>& gh_config_dir);

  // The three variables as this process sees them now.
  static std::expected<NativeGithubAuthRoots, SourceFault> capture();

  friend bool operator==(const NativeGithubAuthRoots&, const NativeGithubAuthRoots&) = default;
};

}  // namespace caldermoss::imports::source_import_auth
