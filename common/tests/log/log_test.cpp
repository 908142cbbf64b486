#include "log/log.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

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

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using unique_fd::UniqueFd;

// A pseudo-terminal in raw mode, so that what is written to its slave comes out of the master
// byte for byte.
class Terminal {
 public:
  Terminal() {
    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);
    ok_ = ::openpty(&master, &slave, nullptr, &raw, nullptr) == 0;
    master_.reset(master);
    slave_.reset(slave);
    ok_ = ok_ && ::fcntl(master, F_SETFD, FD_CLOEXEC) == 0 &&
          ::fcntl(slave, F_SETFD, FD_CLOEXEC) == 0;
  }
  bool ok() const { return ok_; }
  int master() const { return master_.get(); }
  int slave() const { return slave_.get(); }

 private:
  bool ok_ = false;
  UniqueFd master_;
  UniqueFd slave_;
};

// Reads a terminal's master on a thread of its own until told to stop, as a user would.
class TerminalReader {
 public:
  explicit TerminalReader(int master)
      : thread_([this, master](std::stop_token stop) { run(stop, master); }) {}

  // Waits until what was read ends with `tail` (30 s at most); everything read by then.
  std::string until_ends_with(std::string_view tail) {
    return until([&](const std::string& read) { return read.ends_with(tail); });
  }
  std::string until_size(std::size_t size) {
    return until([&](const std::string& read) { return read.size() >= size; });
  }

 private:
  template <class Done>
  std::string until(Done done) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done(read_); });
    return read_;
  }

  void run(const std::stop_token& stop, int master) {
    char buf[4096];
    while (!stop.stop_requested()) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1)
        continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0)
        return;
      std::lock_guard lock(mutex_);
      read_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string read_;
  std::jthread thread_;
};

// A child of the test running `body` (its return is the exit status), killed and reaped when
// dropped if it still runs. Only this thread is in the child: the test starts no other before.
class Forked {
 public:
  template <class Body>
  explicit Forked(Body body) {
    parent_ = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent_)
        ::_exit(120);
      ::_exit(body());
    }
  }
  ~Forked() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  pid_t pid() const { return pid_; }
  pid_t parent() const { return parent_; }
  // The exit status, or -1 when it did not end within 30 s.
  int wait() {
    int status = 0;
    const bool ended = test_support::eventually(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
    if (!ended)
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t parent_ = -1;
  pid_t pid_ = -1;
};

// Reads exactly `size` bytes within 30 s.
bool read_exactly(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
      return false;
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0)
      return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exactly(int fd, const void* from, std::size_t size) {
  return ::write(fd, from, size) == static_cast<ssize_t>(size);
}

// A terminal nobody reads or one stopped with Ctrl-S, reopened by the log or, as another user's,
// not: every line is given up within its bound, and once the terminal is read again every line
// that comes out of it is one that was logged, whole.
struct StuckTerminalCase {
  const char* name;
  bool another_users;
  bool stopped;
};

void PrintTo(const StuckTerminalCase& c, std::ostream* out) {
  *out << c.name;
}

class LogStuckTerminal : public ::testing::TestWithParam<StuckTerminalCase> {};

constexpr milliseconds kTestBound{250};
// What scheduling may add to a call that gives up at its bound, on a slow runner.
constexpr milliseconds kSlack{3000};

struct StuckReport {
  int reopen_error = 0;  // errno of the log's own way to reopen the terminal, 0 when it could
  std::int64_t slowest_ms = 0;
  int dropped = 0;
};

std::string stuck_line(int i) {
  return fmt::format("line {} {}\n", i, std::string(3900, 'x'));
}

TEST_P(LogStuckTerminal, NoCallWaitsPastTheBoundAndLinesStayWhole) {
  const auto& c = GetParam();
  if (c.another_users && ::geteuid() != 0)
    GTEST_SKIP() << "only root can give the terminal to a user that may not reopen it";
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  // A terminal only its owner may open, as another user's is to this one.
  ASSERT_EQ(::fchmod(terminal.slave(), 0600), 0);
  if (c.stopped) {
    ASSERT_EQ(::tcflow(terminal.slave(), TCOOFF), 0);
  }
  int reports[2];
  int go[2];
  ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const UniqueFd report_in(reports[0]), report_out(reports[1]), go_in(go[0]), go_out(go[1]);
  constexpr int kLines = 40;

  Forked child([&] {
    if (c.another_users) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 10;
      // A change of user clears the parent-death signal.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1)
        return 11;
    }
    StuckReport report;
    const std::string own = "/proc/self/fd/" + std::to_string(terminal.slave());
    const UniqueFd probe(::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    report.reopen_error = probe ? 0 : errno;
    detail::Sink sink(terminal.slave());
    for (int i = 0; i < kLines; ++i) {
      const auto start = Clock::now();
      if (!sink.write(stuck_line(i), kTestBound))
        ++report.dropped;
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
      report.slowest_ms = std::max<std::int64_t>(report.slowest_ms, took);
    }
    if (!write_exactly(report_out.get(), &report, sizeof report))
      return 12;
    char byte = 0;
    if (!read_exactly(go_in.get(), &byte, 1))
      return 13;
    // Read again: a line goes through, after what the terminal still held. Once a line was
    // dropped the next waits for no room, so each try waits for the terminal first.
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (int k = 0; Clock::now() < until; ++k) {
      pollfd room{terminal.slave(), POLLOUT, 0};
      ::poll(&room, 1, 100);
      if (sink.write(fmt::format("marker {}\n", k), milliseconds(500)))
        return write_exactly(report_out.get(), &k, sizeof k) ? 0 : 14;
    }
    return 15;
  });
  ASSERT_GT(child.pid(), 0);

  StuckReport report;
  ASSERT_TRUE(read_exactly(report_in.get(), &report, sizeof report)) << child.wait();
  EXPECT_EQ(report.reopen_error, c.another_users ? EACCES : 0)
      << std::strerror(report.reopen_error);
  RecordProperty("slowest_call_ms", std::to_string(report.slowest_ms));
  RecordProperty("dropped", report.dropped);
  EXPECT_LT(report.slowest_ms, (kTestBound + kSlack).count());
  EXPECT_GT(report.dropped, 0);

  TerminalReader reader(terminal.master());
  if (c.stopped) {
    ASSERT_EQ(::tcflow(terminal.slave(), TCOON), 0);
  }
  const char byte = 1;
  ASSERT_TRUE(write_exactly(go_out.get(), &byte, 1));
  int marker = -1;
  ASSERT_TRUE(read_exactly(report_in.get(), &marker, sizeof marker))
      << "the child ended with " << child.wait();
  EXPECT_EQ(child.wait(), 0);
  const std::string out = reader.until_ends_with(fmt::format("marker {}\n", marker));

  std::set<std::string> logged;
  for (int i = 0; i < kLines; ++i)
    logged.insert(stuck_line(i));
  for (int k = 0; k <= marker; ++k)
    logged.insert(fmt::format("marker {}\n", k));
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << out.substr(start, 40);
    const std::string line = out.substr(start, end + 1 - start);
    ASSERT_TRUE(logged.contains(line)) << line.substr(0, 40) << " (" << line.size() << " bytes)";
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line.substr(0, 40);
    start = end + 1;
  }
  EXPECT_TRUE(out.ends_with(fmt::format("marker {}\n", marker)));
}

INSTANTIATE_TEST_SUITE_P(Rows, LogStuckTerminal,
                         ::testing::Values(StuckTerminalCase{"UnreadAndReopened", false, false},
                                           StuckTerminalCase{"StoppedAndReopened", false, true},
                                           StuckTerminalCase{"UnreadAndAnotherUsers", true, false},
                                           StuckTerminalCase{"StoppedAndAnotherUsers", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A terminal that has room for part of a line takes that part; the rest is written before the
// next line, which starts on a line of its own.
TEST(LogSink, ALineATerminalTookPartOfIsCompletedBeforeTheNext) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  // The test's own way in, non-blocking, to fill the terminal to the last byte it takes.
  const std::string own = "/proc/self/fd/" + std::to_string(terminal.slave());
  const UniqueFd filler(::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(filler);
  // What the terminal holds on its reader's side, which it moves there a little after a write.
  const auto waiting = [&] {
    int count = -1;
    return ::ioctl(terminal.master(), FIONREAD, &count) == 0 ? count : -1;
  };
  std::size_t filled = 0;
  for (;;) {
    while (::write(filler.get(), "f", 1) == 1)
      ++filled;
    ASSERT_EQ(errno, EAGAIN);
    // Full is when nothing more moves to the reader's side, and so no room comes back.
    const int before = waiting();
    pollfd p{filler.get(), POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0 && waiting() == before)
      break;
  }
  // A reader takes a few bytes and stops: room for a piece of a line, far from all of it. The
  // room is there once the terminal has moved as much again to its reader's side.
  const int held = waiting();
  char taken[256];
  ASSERT_TRUE(read_exactly(terminal.master(), taken, sizeof taken));
  ASSERT_TRUE(test_support::eventually([&] { return waiting() == held; }));

  detail::Sink sink(terminal.slave());
  const std::string first = "Import shutdown remains unconfirmed. Saved import work must be " +
                            std::string(3960, 'w') + " reviewed after restart.\n";
  const std::string second = "Local runtime shutdown cleanup could not finish.\n";
  ASSERT_FALSE(sink.write(first, milliseconds(300))) << "the terminal took the whole line";

  // Read again: the next line, which waits for no room after a drop, comes once the terminal
  // has room for it.
  TerminalReader reader(terminal.master());
  reader.until_size(filled - sizeof taken);
  EXPECT_TRUE(sink.write(second, std::chrono::seconds(30)));
  const std::string out = reader.until_ends_with(second);
  ASSERT_GE(out.size(), filled - sizeof taken);
  EXPECT_EQ(out.substr(0, filled - sizeof taken), std::string(filled - sizeof taken, 'f'));
  EXPECT_EQ(out.substr(filled - sizeof taken), first + second);
}

// A file on a disk that fills takes part of a line and then nothing: once there is room again, the
// rest of that line goes first, so every line in the file is one that was logged, whole. The disk
// is a small one in a mount namespace of the child's own; what it holds is copied out before the
// child ends.
TEST(LogSink, ALineAFullFileTookPartOfIsCompletedBeforeTheNext) {
  constexpr int kNoDisk = 77;
  test_support::TempDir dir;
  const auto disk = dir / "disk";
  const auto copy = dir / "copy";
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  const auto line = [](int i) { return fmt::format("line {} {}\n", i, std::string(90, 'x')); };
  Forked child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      return kNoDisk;
    const auto log_path = disk / "log";
    const UniqueFd log_file(
        ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log_file)
      return 10;
    // Files of one page each, until none fits: what is left is the room of the log's last page.
    std::vector<std::string> fillers;
    const std::string page(4096, 'f');
    for (;;) {
      const std::string path = (disk / ("fill-" + std::to_string(fillers.size()))).string();
      const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (!fd)
        return 11;
      if (::write(fd.get(), page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
        ::unlink(path.c_str());
        break;
      }
      fillers.push_back(path);
    }
    const auto make_room = [&] {
      if (fillers.empty())
        return false;
      ::unlink(fillers.back().c_str());
      fillers.pop_back();
      return true;
    };
    detail::Sink sink(log_file.get());
    // Lines until one is cut; one that ended just at the page's end was not, and one more page
    // lets the next lines fill it.
    int i = 0;
    for (bool cut = false; !cut; ++i) {
      if (i > 10000)
        return 12;
      if (sink.write(line(i), kWriteBound))
        continue;
      const std::string text = test_support::read_file(log_path);
      cut = !text.empty() && text.back() != '\n';
      if (!cut && !make_room())
        return 13;
    }
    // Still full: these go nowhere.
    for (int k = 0; k < 3; ++k, ++i)
      if (sink.write(line(i), kWriteBound))
        return 14;
    if (!make_room() || !make_room())
      return 15;
    for (int k = 0; k < 3; ++k, ++i)
      if (!sink.write(line(i), kWriteBound))
        return 16;
    std::error_code ec;
    return std::filesystem::copy_file(log_path, copy, ec) ? 0 : 17;
  });
  ASSERT_GT(child.pid(), 0);
  const int status = child.wait();
  if (status == kNoDisk)
    GTEST_SKIP() << "no small disk can be mounted here (it needs root)";
  ASSERT_EQ(status, 0);

  const std::string out = test_support::read_file(copy);
  std::set<std::string> logged;
  for (int i = 0; i <= 10100; ++i)
    logged.insert(line(i));
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << out.substr(start, 40);
    const std::string one = out.substr(start, end + 1 - start);
    ASSERT_TRUE(logged.contains(one)) << one;
    ++lines;
    start = end + 1;
  }
  EXPECT_GT(lines, 3);
}

// The system calls a process makes between two marks, from the side of a tracer: the child runs
// `body`, which calls `mark()` between the steps it wants told apart.
void mark() {
  ::syscall(SYS_getppid);
}

std::vector<std::vector<std::string>> calls_between_marks(const std::function<void()>& body) {
  static const std::map<long, std::string> kNames = {
      {SYS_write, "write"},
      {SYS_pwritev2, "pwritev2"},
      {SYS_fstat, "fstat"},
      {SYS_newfstatat, "fstat"},
      {SYS_statx, "statx"},
      {SYS_poll, "poll"},
      {SYS_ppoll, "poll"},
      {SYS_openat, "open"},
      {SYS_open, "open"},
      {SYS_sendto, "send"},
      {SYS_close, "close"},
      {SYS_futex, "futex"},
      {SYS_clock_gettime, "clock_gettime"},
      {SYS_getppid, "mark"},
      {SYS_exit_group, "exit"},
      {SYS_fcntl, "fcntl"},
  };
  // What the allocator asks of the kernel is none of the line's doing.
  static const std::set<long> kMemory = {SYS_mmap, SYS_munmap, SYS_madvise, SYS_mprotect, SYS_brk};
  std::vector<std::vector<std::string>> segments;
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      ::_exit(1);
    ::raise(SIGSTOP);
    body();
    ::_exit(0);
  }
  if (child < 0)
    return segments;
  // A tracee that stops answering is killed, which ends every wait below.
  std::mutex m;
  std::condition_variable_any cv;
  std::jthread guard([&](std::stop_token stop) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; }))
      if (!stop.stop_requested())
        ::kill(child, SIGKILL);
  });
  int status = 0;
  bool traced =
      ::waitpid(child, &status, 0) == child && WIFSTOPPED(status) &&
      ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
  bool marked = false;
  while (traced && ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) == 0 &&
         ::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    if (WSTOPSIG(status) != (SIGTRAP | 0x80))
      continue;
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY)
      continue;
    const auto number = static_cast<long>(info.entry.nr);
    if (number == SYS_getppid) {
      segments.emplace_back();
      marked = true;
      continue;
    }
    if (!marked || kMemory.contains(number))
      continue;
    const auto name = kNames.find(number);
    segments.back().push_back(name != kNames.end() ? name->second : std::to_string(number));
  }
  guard.request_stop();
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // What follows the last mark is the child's end.
  if (!segments.empty())
    segments.pop_back();
  return segments;
}

// What a line costs in system calls: a file is looked at once, then each line is one write; so is
// a pipe, written without waiting on the descriptor itself (on a kernel whose pipes refuse that,
// through the log's own description, as a terminal is); a terminal is written through the log's
// own description, each line after a look that the descriptor still names it. None waits in poll
// while there is room.
TEST(LogSink, ALineCostsOneWriteToAFile) {
  if (const auto lacking = test_support::lacks_ptrace(); !lacking.empty())
    GTEST_SKIP() << lacking;
  test_support::TempDir dir;
  const UniqueFd file(
      ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd pipe_in(ends[0]), pipe_out(ends[1]);
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  using Calls = std::vector<std::string>;
  struct Costs {
    Calls first;
    Calls next;
    Calls after_change;
  };
  // The refused write is told from a descriptor that points elsewhere by a second look, once.
  const Costs own{{"fstat", "pwritev2", "fstat", "open", "write"},
                  {"fstat", "write", "fstat", "write", "fstat", "write"},
                  {"close", "fstat", "pwritev2", "fstat", "open", "write"}};
  struct Case {
    const char* name;
    int fd;
    std::vector<Costs> costs;  // any one of them
  };
  const Case cases[] = {
      {"file", file.get(), {{{"fstat", "write"}, {"write", "write", "write"}, {"fstat", "write"}}}},
      {"pipe",
       pipe_out.get(),
       {{{"fstat", "pwritev2"}, {"pwritev2", "pwritev2", "pwritev2"}, {"fstat", "pwritev2"}}, own}},
      {"terminal", terminal.slave(), {own}},
  };
  for (const auto& c : cases) {
    const auto segments = calls_between_marks([&] {
      detail::Sink sink(c.fd);
      mark();
      (void)sink.write("first\n", kWriteBound);
      mark();
      for (int i = 0; i < 3; ++i)
        (void)sink.write("next\n", kWriteBound);
      mark();
      sink.changed();
      (void)sink.write("after a change\n", kWriteBound);
      mark();
    });
    ASSERT_EQ(segments.size(), 3u) << c.name;
    const auto matches = [&](const Costs& costs) {
      return segments[0] == costs.first && segments[1] == costs.next &&
             segments[2] == costs.after_change;
    };
    EXPECT_TRUE(std::ranges::any_of(c.costs, matches))
        << c.name << ": " << ::testing::PrintToString(segments);
  }
  EXPECT_EQ(test_support::read_file(dir / "log"), "first\nnext\nnext\nnext\nafter a change\n");
}

}  // namespace
}  // namespace caldermoss::log
