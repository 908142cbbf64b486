// The launch guard and the maintenance flags through the real `app`.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "cleanup_fixture/cleanup_fixture.hpp"
#include "maintenance/files/mark.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/texts.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"
#include "unix_socket/instance_claim.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
namespace fixture = cleanup_fixture;
using namespace std::chrono_literals;

// The relaunched copies that a reset leaves behind become this test's children (it adopts
// orphans); each is stopped the way the desktop would stop it. One that has already exited is
// found too: it stays a zombie until this test reaps it, but no longer names its binary.
std::vector<pid_t> relaunched_apps() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  const std::string app_name = app_harness::app_binary().filename().string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code ec;
    const bool app = fs::read_symlink(entry.path() / "exe", ec) == app_harness::app_binary() && !ec;
    bool zombie_app = false;
    bool child = false;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      const auto value = [&] {
        return line.substr(line.find_first_not_of(" \t", line.find(':') + 1));
      };
      if (line.starts_with("Name:"))
        zombie_app = value() == app_name;
      else if (line.starts_with("State:"))
        zombie_app = zombie_app && value().starts_with("Z");
      else if (line.starts_with("PPid:"))
        child = value() == self;
    }
    if (child && (app || zombie_app))
      out.push_back(std::stoi(name));
  }
  return out;
}

// The running copy as a later start meets it: the data folder's claim held, naming the socket it
// listens on. One launch handed over is taken and answered the way that copy answers it.
class RunningInstance {
 public:
  RunningInstance(const fs::path& socket, const fs::path& data_dir) {
    auto listening = platform::detail::listen_private(socket);
    auto claim = platform::detail::open_instance_claim(data_dir);
    if (!listening || !claim ||
        !platform::detail::take_instance_claim(claim->get()).value_or(false))
      return;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const auto record = nlohmann::json{{"host", host}, {"socket", socket.string()}}.dump();
    if (!platform::detail::write_instance_claim(claim->get(), record))
      return;
    listener_ = std::move(*listening);
    claim_ = std::move(*claim);
  }

  bool listening() const { return static_cast<bool>(listener_); }

  // The arguments of the first launch handed over within `limit`; none when none came.
  std::optional<std::vector<std::string>> take_launch(std::chrono::milliseconds limit) const {
    pollfd ready{listener_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
      return std::nullopt;
    const unique_fd::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer)
      return std::nullopt;
    platform::detail::set_timeouts(peer.get(), 30s);
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
      const ssize_t got = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (got <= 0)
        return std::nullopt;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    const auto launch = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!launch.is_object() || !launch.contains("args") ||
        !platform::detail::write_all(peer.get(), "ok\n"))
      return std::nullopt;
    return launch["args"].get<std::vector<std::string>>();
  }

 private:
  unique_fd::UniqueFd listener_;
  unique_fd::UniqueFd claim_;
};

class StartupE2eTest : public app_harness::AgentServiceTest {
 protected:
  void TearDown() override {
    for (pid_t pid : relaunched_apps()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    AgentServiceTest::TearDown();
  }

  // One maintenance launch without the window bridge, its dialogs answered by `answers`.
  struct Ran {
    std::optional<int> status;
    std::string stderr_text;
  };
  Ran launch(std::vector<std::string> args, const std::string& answers = "[]") {
    const fs::path answers_file = box_.root() / "answers.json";
    test_support::write_file(answers_file, answers);
    app_harness::Child child(std::move(args), box_.env(false, {"CALDERMOSS_TEST_DIALOG_ANSWERS=" +
                                                               answers_file.string()}));
    Ran ran{child.wait(app_harness::kExitTimeout), {}};
    ran.stderr_text = child.stderr_text();
    return ran;
  }

  app_harness::Sandbox box_;
  fs::path data_ = box_.data_dir();
};

TEST_F(StartupE2eTest, AnApprovedResetAndEraseLeavesExactlyTheListingAndRelaunches) {
  const fs::path outside = box_.root() / "projects" / "demo";
  fs::create_directories(outside);
  test_support::write_file(outside / "README.md", "mine");
  fixture::populate(data_, outside);
  const std::string outside_hash = fixture::tree_hash(outside);

  // The copy the run relaunches would start writing at once. This test stands where a running
  // instance listens, so the copy meets it as a person's second start does: it hands its launch
  // over and ends, before it writes anything, and the run's result stays to be read.
  RunningInstance instance(box_.root() / "runtime" / (data_.filename().string() + ".instance"),
                           data_);
  ASSERT_TRUE(instance.listening());
  auto handed = std::async(std::launch::async, [&] { return instance.take_launch(120s); });
  const auto ran = launch({"--reset-caldermoss-and-erase"}, R"(["Reset and delete history"])");
  ASSERT_EQ(ran.status, 0) << ran.stderr_text;
  const auto args = handed.get();
  ASSERT_TRUE(args.has_value()) << "the run did not relaunch the application";
  EXPECT_EQ(*args, std::vector<std::string>{app_harness::app_binary().string()});

  // Kept from the look that found it: once it has exited it is no longer found by its binary.
  std::vector<pid_t> found;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        found = relaunched_apps();
        return !found.empty();
      },
      30s));
  int status = -1;
  ASSERT_EQ(::waitpid(found.front(), &status, 0), found.front());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The claim is the stand-in's, and no reset removes a lock it finds.
  auto expected = fixture::after_erasing_reset();
  expected.push_back(".instance");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fixture::listing(data_), expected);
  EXPECT_TRUE(fs::exists(data_ / std::string(kSetupAfterMaintenanceMarker)));
  EXPECT_EQ(fixture::tree_hash(outside), outside_hash);
}

TEST_F(StartupE2eTest, AResetAndEraseMeetingAGrantInsideTheTargetsChangesNothing) {
  fixture::populate(data_,
                    data_ / "task-worktrees" / "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b" / "wt-1");
  // The run's lease makes its lock files on first use; everything else must stay as it is.
  { ASSERT_TRUE(lease::exclusive(data_).has_value()); }
  const std::string before = fixture::tree_hash(box_.root() / "data");

  const auto ran = launch({"--reset-caldermoss-and-erase"}, R"(["Reset and delete history"])");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.stderr_text, std::string(texts::kUnexpectedEntry) + "\n");
  EXPECT_TRUE(relaunched_apps().empty());
  EXPECT_EQ(fixture::tree_hash(box_.root() / "data"), before);
}

TEST_F(StartupE2eTest, ADeclinedResetEndsWithZeroAndChangesNothing) {
  fixture::populate(data_, box_.root() / "projects" / "demo");
  const std::string before = fixture::tree_hash(data_);
  const auto ran = launch({"--reset-caldermoss"}, R"(["Cancel"])");
  EXPECT_EQ(ran.status, 0) << ran.stderr_text;
  EXPECT_EQ(fixture::tree_hash(data_), before);
}

TEST_F(StartupE2eTest, ALaunchIsRefusedWhileACleanupIsPendingOrMaintenanceHoldsTheLease) {
  fs::create_directories(data_);
  test_support::write_file(data_ / std::string(kMaintenancePendingMarker), "1");
  fs::permissions(data_ / std::string(kMaintenancePendingMarker),
                  fs::perms::owner_read | fs::perms::owner_write);
  auto plain = launch({});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.stderr_text, std::string(texts::kInterrupted) + "\n");
  fs::remove(data_ / std::string(kMaintenancePendingMarker));

  auto held = lease::exclusive(data_);
  ASSERT_TRUE(held.has_value()) << held.error();
  auto save = launch({"--caldermoss-save-for-uninstall", std::string(32, 'a')});
  EXPECT_EQ(save.status, 1);
  EXPECT_EQ(save.stderr_text, std::string(texts::kSaving) + "\n");
}

TEST_F(StartupE2eTest, AMaintenanceChildStartedByHandWithoutAReceiptTouchesNothing) {
  fixture::populate(data_, box_.root() / "projects" / "demo");
  const std::string before = fixture::tree_hash(data_);
  auto child = test_support::spawn_piped(app_harness::app_binary(),
                                         {"--caldermoss-maintenance-child"}, box_.env(false), 2);
  child.input.reset();  // an empty standard input
  auto status = child.process.wait(
      async_runtime::Deadline::after(async_runtime::steady_clock(), app_harness::kExitTimeout));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.output.get(), buffer, sizeof buffer)) > 0;)
    printed.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(printed, std::string(texts::kSaving) + "\n");
  EXPECT_EQ(fixture::tree_hash(data_), before);
}

}  // namespace
}  // namespace caldermoss::maintenance
