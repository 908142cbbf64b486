#pragma once

// The helper-process modes of `app`. The application starts itself with one of these flags as
// argument 1 to get a short-lived helper child; each dispatcher decides whether a launch is its
// own and, if so, the status the process ends with.

#include <span>
#include <string_view>

namespace caldermoss::helper_modes {

inline constexpr std::string_view kVerifyPreviewGitLfs = "--forvale-verify-preview-git-lfs";
inline constexpr std::string_view kProjectImportProcessGuard =
    "--forvale-project-import-process-guard";
inline constexpr std::string_view kPreviewDockerOwner = "--forvale-preview-docker-owner";
inline constexpr std::string_view kPromoteDirectory = "--forvale-promote-directory";

struct Dispatch {
  bool handled = false;
  int status = 0;
};

// Process arguments as raw bytes, argument 0 (the program path) first.
using Args = std::span<const std::string_view>;

// True when argument 1 is exactly `flag`: whole-argument byte comparison, no trimming, no prefix
// and no `=value` form. A flag anywhere else does not count.
bool flag_matches(Args args, std::string_view flag);

// Each dispatcher returns handled=false unless argument 1 is its flag. Once matched it checks the
// remaining arguments first (a surplus one, even empty, is status 1 before any work).
Dispatch verify_preview_git_lfs(Args args);
Dispatch project_import_process_guard(Args args);
Dispatch preview_docker_owner(Args args);
Dispatch promote_directory(Args args);

// The four dispatchers in their fixed order; the first that handles the launch decides. The
// guard child and the Docker owner take the place for jobs the application handed them; a launch
// that none handles (the application) drops one from its environment.
Dispatch dispatch(Args args);

}  // namespace caldermoss::helper_modes
