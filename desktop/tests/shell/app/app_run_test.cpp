#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "shell/app/run.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app {
namespace {

// Context creation faults end the launch with 101 and one line, before the library lock (and
// with it the data directory) is touched.
TEST(Run, ContextCreationFaultsEndWith101BeforeTheLibraryLock) {
  test_support::TempDir dir;
  const std::filesystem::path& root = dir.path();
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);

  struct Case {
    ContextFactory make;
    std::string line;
  };
  const Case cases[] = {
      {[]() -> std::expected<platform::Context, platform::Error> {
         throw std::runtime_error("boom");
       },
       "Creating the generated application context panicked.\n"},
      {[]() -> std::expected<platform::Context, platform::Error> {
         return std::unexpected(platform::Error{"bad version"});
       },
       "Creating the generated application context failed: bad version\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(c.make), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

}  // namespace
}  // namespace caldermoss::app
