#include "shell/helper_modes/helper_modes.hpp"

#include <unistd.h>

#include "imports/guard/entry/guard_stream_entry.hpp"
#include "imports/process/git/lfs/process_git_lfs.hpp"
#include "previews/docker/owner/process/docker_owner_process.hpp"
#include "shared/directory_promotion/directory_promotion.hpp"
#include "shared/started_groups/started_groups.hpp"

namespace caldermoss::helper_modes {
namespace {

constexpr Dispatch kRefused{true, 1};

}  // namespace

bool flag_matches(Args args, std::string_view flag) {
  return args.size() >= 2 && args[1] == flag;
}

// Its only outputs are the verified path on standard output and the status: a caller outside the
// application learns nothing about why a directory was refused.
Dispatch verify_preview_git_lfs(Args args) {
  if (!flag_matches(args, kVerifyPreviewGitLfs))
    return {};
  if (args.size() != 3)
    return kRefused;
  const std::string_view directory = args[2];
  if (directory.empty() || directory.front() != '/')
    return kRefused;
  return {true, imports::process_git_lfs::verify_helper(directory, STDOUT_FILENO)};
}

Dispatch project_import_process_guard(Args args) {
  if (!flag_matches(args, kProjectImportProcessGuard))
    return {};
  if (args.size() != 2)
    return kRefused;
  started_groups::take_handed();
  return {true, imports::guard_stream_entry::guard_main(STDIN_FILENO, STDOUT_FILENO)};
}

// The owner child says nothing on standard error: its outcome is its job directory's result.
Dispatch preview_docker_owner(Args args) {
  if (flag_matches(args, kPreviewDockerOwner))
    started_groups::take_handed();
  const auto owner = previews::docker_owner_process::dispatch(args, STDIN_FILENO, STDOUT_FILENO);
  return {owner.handled, owner.failed ? 1 : 0};
}

// The request comes on standard input; the status is the only answer, nothing is printed.
Dispatch promote_directory(Args args) {
  if (!flag_matches(args, kPromoteDirectory))
    return {};
  if (args.size() != 2)
    return kRefused;
  return {true, directory_promotion::run(STDIN_FILENO)};
}

Dispatch dispatch(Args args) {
  for (auto* mode : {&verify_preview_git_lfs, &project_import_process_guard, &preview_docker_owner,
                     &promote_directory}) {
    if (auto d = mode(args); d.handled)
      return d;
  }
  // The application itself: where its jobs go is its own decision, whoever started it.
  started_groups::drop_handed();
  return {};
}

}  // namespace caldermoss::helper_modes
