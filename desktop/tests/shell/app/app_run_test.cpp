#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "shell/app/run.hpp"

namespace caldermoss::app {
namespace {

namespace fs = std::filesystem;

// Context creation faults end the launch with 101 and one line, before the library lock (and
// with it the data directory) is touched.
TEST(Run, ContextCreationFaultsEndWith101BeforeTheLibraryLock) {
  std::string tmpl = (fs::temp_directory_path() / "run-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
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
  EXPECT_TRUE(fs::is_empty(root));
  fs::remove_all(root);
}

}  // namespace
}  // namespace caldermoss::app
