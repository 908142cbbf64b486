#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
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

// A pipe of one page whose reader is this test: what the sink wrote is read back byte for byte.
class OnePagePipe {
 public:
  OnePagePipe() {
    int ends[2] = {-1, -1};
    ok_ = ::pipe2(ends, O_CLOEXEC) == 0;
    read_ = ends[0];
    write_ = ends[1];
    ok_ = ok_ && ::fcntl(write_, F_SETPIPE_SZ, 4096) == 4096;
  }
  ~OnePagePipe() {
    ::close(read_);
    ::close(write_);
  }
  OnePagePipe(const OnePagePipe&) = delete;
  OnePagePipe& operator=(const OnePagePipe&) = delete;

  bool ok() const { return ok_; }
  int write_end() const { return write_; }
  bool put(std::string_view bytes) const {
    return ::write(write_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` bytes came or 30 s passed; what came.
  std::string take(std::size_t count) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{read_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
        break;
      const ssize_t n = ::read(read_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0)
        break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whatever is in the pipe now.
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1)
        return out;
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0)
        return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  bool ok_ = false;
  int read_ = -1;
  int write_ = -1;
};

// A pipe nobody reads: the line is given up within its bound, leaves nothing of itself behind,
// and the next one does not wait again; once the pipe is read, lines go through whole. The
// descriptor itself stays blocking, as the other holders of the pipe expect.
TEST(LogSink, APipeThatDoesNotDrainDropsLinesWholeWithinTheBound) {
  OnePagePipe pipe;
  ASSERT_TRUE(pipe.ok());
  const std::string filler(4096, 'f');
  ASSERT_TRUE(pipe.put(filler));
  detail::Sink sink(pipe.write_end());

  const std::string line = "Import shutdown remains unconfirmed.\n";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sink.write(line, std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // Already stalled: this one does not wait, however long its bound.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(sink.write(line, std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(30));
  EXPECT_EQ(::fcntl(pipe.write_end(), F_GETFL) & O_NONBLOCK, 0);

  EXPECT_EQ(pipe.drain(), filler);
  EXPECT_TRUE(sink.write(line, std::chrono::milliseconds(200)));
  EXPECT_EQ(pipe.drain(), line);
}

// A writer waiting for room gets it once the reader takes what filled the pipe, and its line
// arrives whole after it.
TEST(LogSink, ALineWaitingForRoomGoesOnceThePipeIsRead) {
  OnePagePipe pipe;
  ASSERT_TRUE(pipe.ok());
  const std::string filler(4000, 'f');
  ASSERT_TRUE(pipe.put(filler));
  detail::Sink sink(pipe.write_end());
  const std::string line(300, 'l');
  auto written = std::async(std::launch::async,
                            [&] { return sink.write(line + "\n", std::chrono::seconds(60)); });
  EXPECT_EQ(pipe.take(filler.size() + line.size() + 1), filler + line + "\n");
  EXPECT_TRUE(written.get());
}

TEST(LogSink, ALongLineIsCutToWhatOneWriteTakes) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::string fits = std::string(kLineCap - 1, 'a') + "\n";
  // "é" is two bytes; the cut falls inside the last one before "...".
  const std::string wide =
      std::string(kLineCap - 5, 'a') + "\xc3\xa9" + std::string(10, 'b') + "\n";
  const Case cases[] = {
      {fits, fits},
      {std::string(kLineCap, 'a') + "\n", std::string(kLineCap - 4, 'a') + "...\n"},
      {wide, std::string(kLineCap - 5, 'a') + "...\n"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    const auto out = detail::capped(c.line, scratch);
    EXPECT_EQ(out, c.want) << c.line.size();
    EXPECT_LE(out.size(), kLineCap);
  }
}

}  // namespace
}  // namespace caldermoss::log
