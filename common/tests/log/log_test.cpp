#include "log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace caldermoss::log {
namespace {

// Restores the process's threshold after a test changes it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = level(); }
  void TearDown() override { set_level(saved_); }

 private:
  Level saved_ = kDefaultLevel;
};

TEST(LogLevel, EnvironmentValues) {
  struct Case {
    std::optional<std::string_view> value;
    Level want;
  };
  const Case cases[] = {
      {std::nullopt, Level::warn}, {"debug", Level::debug},  {"info", Level::info},
      {"warn", Level::warn},       {"error", Level::error},  {"DEBUG", Level::warn},
      {"", Level::warn},           {"verbose", Level::warn}, {" debug", Level::warn},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_level(c.value), c.want) << c.value.value_or("(unset)");
}

TEST_F(LogTest, LinesBelowTheLevelAreDropped) {
  set_level(Level::info);
  ::testing::internal::CaptureStderr();
  debug("asset {} missing", "/a");
  info("bridge listening on {}", "/run/b.sock");
  warn("slow answer: {} ms", 1200);
  error("not found: {}", "/x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[info] bridge listening on /run/b.sock\n"
            "[warn] slow answer: 1200 ms\n"
            "[error] not found: /x\n");

  set_level(Level::error);
  ::testing::internal::CaptureStderr();
  warn("{}", "dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogTest, AlwaysLinesPrintAsTheyStandAtEveryLevel) {
  set_level(Level::error);
  ::testing::internal::CaptureStderr();
  always("Building the application failed: {}", "no vault");
  always("{}", "two\nlines");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Building the application failed: no vault\n"
            "two\\nlines\n");
}

TEST_F(LogTest, OneCallIsOneLine) {
  set_level(Level::debug);
  ::testing::internal::CaptureStderr();
  debug("a {} b", "x\n[error] forged\r\t\x01\x7f");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[debug] a x\\n[error] forged\\r\\t\\x01\\x7f b\n");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  set_level(Level::debug);
  const std::string body(3000, 'y');
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i)
          info("{}:{}", t, body);
      });
    }
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(out.data() + start, nl - start);
    ASSERT_TRUE(line.starts_with("[info] ")) << line.substr(0, 40);
    ASSERT_TRUE(line.ends_with(":" + body));
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 8u * 50u);
}

}  // namespace
}  // namespace caldermoss::log
