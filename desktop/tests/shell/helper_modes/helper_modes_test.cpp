/*
 * Runs the helper-mode dispatcher over argument lists and checks which ones it claims, with what
 * status and with nothing on stderr, then checks that single-mode dispatchers leave alone a flag
 * that is not theirs.
 */
#include "shell/helper_modes/helper_modes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace caldermoss::helper_modes {
namespace {

struct Case {
  std::vector<std::string_view> args;
  bool handled;
  int status;
};

TEST(HelperModes, MatchesOnlyArgumentOneAndChecksTheRest) {
  using namespace std::string_view_literals;
  // A near miss stays unhandled with status 0, while an exact flag in position one is claimed
  // whatever follows it in these rows: "--forvale-preview-docker-owner=1" gives false and 0, the
  // bare flag followed by "" gives true and 1.
  const Case cases[] = {
      {{"app"}, false, 0},
      {{"app", ""}, false, 0},
      {{"app", "x", "--forvale-preview-docker-owner"}, false, 0},
      {{"app", "--forvale-preview-docker-owner=1"}, false, 0},
      {{"app", "--FORVALE-PREVIEW-DOCKER-OWNER"}, false, 0},
      {{"app", " --forvale-preview-docker-owner"}, false, 0},
      {{"app", "--forvale-preview-docker-owne"}, false, 0},
      {{"app", "--forvale-verify-preview-git-lfs"}, true, 1},
      {{"app", "--forvale-verify-preview-git-lfs", "repo"}, true, 1},
      {{"app", "--forvale-verify-preview-git-lfs", ""}, true, 1},
      {{"app", "--forvale-verify-preview-git-lfs", "/repo", "x"}, true, 1},
      {{"app", "--forvale-verify-preview-git-lfs", "/repo"}, true, 1},
      {{"app", "--forvale-project-import-process-guard", "x"}, true, 1},
      {{"app", "--forvale-preview-docker-owner", ""}, true, 1},
      {{"app", "--forvale-promote-directory", ""}, true, 1},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const Dispatch d = dispatch(c.args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The bars keep empty arguments visible in a failure message, so {"app", ""} prints as
    // "app||".
    std::string shown;
    for (auto a : c.args)
      shown += std::string(a) + "|";
    EXPECT_EQ(d.handled, c.handled) << shown;
    EXPECT_EQ(d.status, c.status) << shown;
    EXPECT_TRUE(err.empty()) << shown;
  }
}

TEST(HelperModes, EachDispatcherLeavesTheOthersFlags) {
  const std::vector<std::string_view> lfs = {"app", kVerifyPreviewGitLfs, "/r"};
  EXPECT_FALSE(preview_docker_owner(lfs).handled);
  EXPECT_FALSE(promote_directory(lfs).handled);
  EXPECT_FALSE(project_import_process_guard(lfs).handled);
  EXPECT_TRUE(verify_preview_git_lfs(lfs).handled);
}

}  // namespace
}  // namespace caldermoss::helper_modes
