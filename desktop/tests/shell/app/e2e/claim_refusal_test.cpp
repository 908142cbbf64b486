// How a start of the real `app` ends when what holds the data folder's claim is no copy it can
// hand its launch to: a program that is no copy, or a copy that is not of this machine's boot,
// told without the machine id some systems lack.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "slow_quit.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unix_socket/instance_claim.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "Within a few seconds": a holder with no record of its own is given three to write one.
constexpr auto kWithinSeconds = 8s;

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool has_machine_id() {
  return !first_line("/etc/machine-id").empty() || !first_line("/var/lib/dbus/machine-id").empty();
}

std::string not_a_copy(const fs::path& claim, std::optional<pid_t> holder) {
  const std::string who = holder ? "another program (process " + std::to_string(*holder) + ")"
                                 : std::string("another program");
  return "Caldermoss can\u2019t start: " + who + " holds " + claim.string() +
         " and is not Caldermoss. Close that program (a backup or sync tool, say), then open "
         "Caldermoss again.\n";
}

// Replaces the claim's text in place, as the file keeps its owner, mode and inode.
void rewrite(const fs::path& claim, const std::string& text) {
  std::ofstream out(claim, std::ios::trunc);
  out << text;
}

// How long `start` took to end, waited for up to `limit`; its status is then start.wait(0ms).
std::chrono::milliseconds time_to_end(Child& start, std::chrono::milliseconds limit) {
  const auto from = std::chrono::steady_clock::now();
  std::cerr << "status " << start.wait(limit).value_or(-1);
  const auto took = std::chrono::steady_clock::now() - from;
  std::cerr << " in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

// After a copy's ordinary quit `.instance` keeps its record and its socket stays; a backup or sync
// tool that then locks the file (a lock of its process, or one of its open file) is no copy,
// whatever the record says: the start ends within seconds naming the file and, where the kernel
// tells it, the holder.
TEST(AppClaimRefusal, ALockOfAnotherProgramEndsTheStartWithinSecondsWhateverTheFileKeeps) {
  struct Row {
    const char* name;
    bool process_lock;  // else a lock of an open file, which names no process
    bool earlier_boot;  // the record made one of this machine's earlier boot
  };
  for (const Row& row : {Row{"a process's lock, the last copy's record", true, false},
                         Row{"an open file's lock, the last copy's record", false, false},
                         Row{"a process's lock, a record of an earlier boot", true, true},
                         Row{"an open file's lock, a record of an earlier boot", false, true}}) {
    SCOPED_TRACE(row.name);
    if (row.earlier_boot && !has_machine_id()) {
      std::cerr << "skipped \"" << row.name << "\": this machine has no machine id\n";
      continue;
    }
    Sandbox box;
    {
      Child copy({}, box.env());
      auto bridge = Bridge::connect(box.socket(), copy);
      ASSERT_TRUE(bridge.has_value()) << copy.stderr_text();
      stop_cleanly(copy);
    }
    const fs::path claim = fs::canonical(box.data_dir()) / ".instance";
    auto record = nlohmann::json::parse(test_support::read_file(claim));
    ASSERT_TRUE(record.contains("socket")) << "the premise: the last copy's record " << record;
    if (row.earlier_boot) {
      record["boot"] = std::string(36, '0');
      rewrite(claim, record.dump() + "\n");
    }

    std::optional<test_support::OtherProcessLock> process_lock;
    unique_fd::UniqueFd file_lock;
    if (row.process_lock) {
      process_lock.emplace(claim, test_support::OtherProcessLock::Kind::posix);
    } else {
      auto opened = platform::detail::open_instance_claim(claim.parent_path());
      ASSERT_TRUE(opened) << opened.error().message;
      file_lock = std::move(*opened);
      ASSERT_TRUE(platform::detail::take_instance_claim(file_lock.get()).value_or(false));
    }

    Child start({}, box.env(false));
    const auto took = time_to_end(start, 30s);
    ASSERT_TRUE(start.wait(0ms).has_value()) << "it waited on: " << start.stderr_so_far();
    EXPECT_EQ(start.wait(0ms), 1);
    EXPECT_LT(took, kWithinSeconds);
    EXPECT_EQ(
        start.stderr_text(),
        not_a_copy(claim, process_lock ? std::optional<pid_t>(process_lock->pid()) : std::nullopt));
  }
}

// Two starts made while the running copy quits both wait for its end; one comes up, and the
// other's launch goes to it. That start ends with 0 and says where its launch went, so nothing it
// printed promises a copy of its own.
TEST_F(AgentServiceTest, AStartWaitingForAQuitThatAnotherStartsCopyTakesSaysSo) {
  Sandbox box;
  Child first({}, slow_quit_env(box));
  ASSERT_NO_FATAL_FAILURE(begin_the_slow_quit(first, box));

  const std::string waits =
      "A copy of Caldermoss is ending on this data folder; this start waits for it to end.\n";
  std::vector<std::unique_ptr<Child>> starts;
  std::vector<std::string> said(2);
  for (const char* name : {"one.sock", "two.sock"}) {
    auto env = box.env(false);
    env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + (box.root() / name).string());
    starts.push_back(std::make_unique<Child>(std::vector<std::string>{}, env));
  }
  // The premise: both wait for the quitting copy.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(test_support::eventually([&] {
      said[i] += starts[i]->stderr_so_far();
      return said[i].find(waits) != std::string::npos || starts[i]->wait(0ms).has_value();
    }));
    ASSERT_NE(said[i].find(waits), std::string::npos) << said[i];
  }
  ASSERT_TRUE(first.wait(kExitTimeout).has_value());
  // The one handed over ends; the other serves.
  std::optional<std::size_t> handed;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        for (std::size_t i = 0; i < 2; ++i) {
          if (starts[i]->wait(0ms).has_value())
            handed = i;
        }
        return handed.has_value();
      },
      kExitTimeout));
  const std::size_t up = 1 - *handed;
  EXPECT_EQ(starts[*handed]->wait(0ms), 0);
  said[*handed] += starts[*handed]->stderr_text();
  const std::string starting =
      "A copy of Caldermoss is still starting on this data folder; this start waits for it.\n";
  const std::string went =
      "Another copy of Caldermoss came up on this data folder first; this start handed its launch "
      "to it.\n";
  EXPECT_TRUE(said[*handed] == waits + went || said[*handed] == waits + starting + went)
      << said[*handed];
  auto reached = Bridge::connect(box.root() / (up == 0 ? "one.sock" : "two.sock"), *starts[up]);
  ASSERT_TRUE(reached.has_value()) << starts[up]->stderr_so_far();
  stop_cleanly(*starts[up]);
}

// The app started in a mount and host-name namespace of its own, where no machine id can be read
// (as in a container) and the host is called `host`.
Child without_machine_id(const std::string& host, const std::vector<std::string>& env) {
  return Child("/usr/bin/unshare",
               {"--mount", "--uts", "--", "/bin/sh", "-c",
                "for id in /etc/machine-id /var/lib/dbus/machine-id; do "
                "if [ -e \"$id\" ]; then mount --bind /dev/null \"$id\" || exit 97; fi; done; "
                "hostname \"$0\" || exit 97; exec \"$1\"",
                host, app_binary().string()},
               env);
}

// Without a machine id, this machine is its boot: a copy is reached whatever the host is called
// now, and a record of another boot (another machine, or this one before a restart) ends the
// start at once, its socket never tried.
TEST(AppClaimRefusal, WithoutAMachineIdThisMachineIsItsBoot) {
  if (const auto lacking = test_support::lacks_mounting(); !lacking.empty())
    GTEST_SKIP() << lacking;
  const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
  ASSERT_FALSE(boot.empty());

  {
    SCOPED_TRACE("a renamed host");
    Sandbox box;
    Child first = without_machine_id("before.example", box.env());
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    const auto record =
        nlohmann::json::parse(test_support::read_file(fs::canonical(box.data_dir()) / ".instance"));
    ASSERT_FALSE(record.contains("machine")) << "the premise: no machine id " << record;

    Child second = without_machine_id("after.example", box.env(false));
    (void)time_to_end(second, 30s);
    EXPECT_EQ(second.wait(0ms), 0) << second.stderr_text();
    EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one runs on";
    EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
    stop_cleanly(first);
  }
  {
    SCOPED_TRACE("a record of another boot");
    Sandbox box;
    // A listener that takes any launch, which only a start that skipped the boot would reach.
    const fs::path socket = box.root() / "holder.instance";
    auto listening = platform::detail::listen_private(socket);
    ASSERT_TRUE(listening) << listening.error().message;
    std::atomic<bool> reached{false};
    std::jthread taker([fd = listening->get(), &reached](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1)
          continue;
        const unique_fd::UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        reached = true;
        char buf[4096];
        if (peer && ::recv(peer.get(), buf, sizeof buf, 0) > 0)
          (void)::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL);
        return;
      }
    });
    fs::create_directories(box.data_dir());
    fs::permissions(box.data_dir(), fs::perms::owner_all);
    auto holder = platform::detail::open_instance_claim(box.data_dir());
    ASSERT_TRUE(holder) << holder.error().message;
    ASSERT_TRUE(platform::detail::take_instance_claim(holder->get()).value_or(false));
    const nlohmann::json record = {
        {"host", "same.example"}, {"boot", std::string(36, '0')}, {"socket", socket.string()}};
    ASSERT_TRUE(platform::detail::write_instance_claim(holder->get(), record.dump() + "\n"));

    Child start = without_machine_id("same.example", box.env(false));
    const auto took = time_to_end(start, 30s);
    EXPECT_EQ(start.wait(0ms), 1);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(start.stderr_text(),
              "A copy of Caldermoss already runs on this data folder and does not answer.\n");
    taker.request_stop();
    taker.join();
    EXPECT_FALSE(reached.load()) << "the start tried another boot's socket";
  }
}

}  // namespace
}  // namespace caldermoss::app_harness
