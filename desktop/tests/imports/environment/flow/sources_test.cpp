// Which project files count as environment files, and what a failure to choose them tells the
// page.

#include <gtest/gtest.h>

#include <string>

#include "imports/environment/sources/environment_sources.hpp"

namespace caldermoss::imports::environment_sources {
namespace {

// The argument counts directories, not path parts: deep(2) is "d/d/.env", which has three parts.
std::string deep(int directories) {
  std::string path;
  for (int i = 0; i < directories; ++i)
    path += "d/";
  return path + ".env";
}

TEST(EnvironmentPath, NamesAndDirectories) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // Names match ".env" or ".env." plus a suffix in any case, and a skipped directory such as
  // "Build" counts at any depth. The limit is 16 parts, empty ones included: deep(15) has 15
  // directories and a name, a leading slash uses up one part, and "a//" uses two.
  const Case cases[] = {
      {".env", true},
      {".Env", true},
      {"config/.env.local", true},
      {".ENV.production", true},
      {".env.", true},
      {".envrc", false},
      {"env", false},
      {"x.env", false},
      {".env_backup", false},
      {"dist/.env", false},
      {"Build/.env", false},
      {"apps/web/vendor/.env", false},
      {"node_modules/pkg/.env", false},
      {".git/.env", false},
      {"secrets/.env", true},
      {deep(15), true},
      {deep(16), false},
      {"/" + deep(14), true},
      {"/" + deep(15), false},
      {"a//" + deep(13), true},
      {"a//" + deep(14), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(environment_path(c.path), c.accepted) << c.path;
}

TEST(EnvironmentFileError, PageAnswers) {
  // The errors a user can act on come back as a value for the page to show.
  auto unchecked = into_result(EnvironmentFileError::originals_unchecked);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->message,
            "The original files couldn\u2019t be checked. Use Add a file\u2026 to choose them.");
  EXPECT_EQ(unchecked->code, types::ErrorCode::source_changed);
  EXPECT_EQ(unchecked->next_action, types::NextAction::review_environment);
  EXPECT_TRUE(unchecked->valid());

  auto originals = into_result(EnvironmentFileError::too_many_originals);
  ASSERT_TRUE(originals);
  EXPECT_EQ(originals->message,
            "More than 16 original files were found. Use Add a file\u2026 to choose up to 16.");
  // Found originals and chosen files share the limit of 16 but get different texts, since the user
  // mends them differently.
  EXPECT_EQ(originals->code, types::ErrorCode::limit_exceeded);

  auto selected = into_result(EnvironmentFileError::too_many_selected);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->message,
            "You can review up to 16 files at a time. Choose fewer files, or remove some from "
            "the list and try again.");
  EXPECT_TRUE(selected->valid());

  // This one stays a failure and carries only the fixed text, with no code or next action.
  auto unconfirmed = into_result(EnvironmentFileError::unconfirmed);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(),
            "Environment information could not be confirmed. Review the request and try again.");
}

}  // namespace
}  // namespace caldermoss::imports::environment_sources
