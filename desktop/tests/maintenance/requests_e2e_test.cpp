// The maintenance requests of a running `app`, end to end: the settings page's request over the
// headless window bridge that hands a reset to the maintenance child, the utility's
// save-for-uninstall request that a second launch carries to the running copy, and the quit
// command of an installed copy under qualification.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "async_runtime/clock.hpp"
#include "cleanup_fixture/cleanup_fixture.hpp"
#include "secret_vault/filesystem.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using app_harness::Bridge;
using app_harness::Child;
using app_harness::Clock;
using app_harness::Sandbox;
using json = nlohmann::json;

constexpr std::string_view kSetupMarker = "setup-after-maintenance";

// Creations and removals of entries directly in one directory, queued from the moment it is
// watched, so an entry that exists only for an instant is still seen.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_DELETE), 0);
  }
  // Waits for `name` to be created (`created`) or removed.
  bool saw(std::string_view name, bool created, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!(created ? created_ : removed_).contains(std::string(name))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
        if (left.count() <= 0)
          return false;
        continue;
      }
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0)
          ((event->mask & IN_CREATE) ? created_ : removed_).insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  unique_fd::UniqueFd fd_;
  std::set<std::string> created_;
  std::set<std::string> removed_;
};

// The exit status of `pid`, a child of this process or one it adopts, within `timeout`.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  test_support::eventually(
      [&] {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) != pid)
          return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      timeout);
  return status;
}

// The copies of the app handed to this process once the copy that started them ended (the
// maintenance child, and the copy it relaunches), ended with the row, also when it fails half-way:
// with TERM first, on which each ends what it started. Made before the row's own copy, so that it
// looks after that one has gone; a child ended here may have started the next one, so it looks
// again until none is left.
class EndsHandedCopies {
 public:
  EndsHandedCopies() = default;
  ~EndsHandedCopies() {
    for (int round = 0; round < 10; ++round) {
      const auto copies = app_harness::processes_of(::getpid(), app_harness::app_binary());
      if (copies.empty())
        return;
      for (const pid_t pid : copies) {
        ::kill(pid, SIGTERM);
        if (!reap(pid, app_harness::kExitTimeout)) {
          ::kill(pid, SIGKILL);
          (void)reap(pid, app_harness::kExitTimeout);
        }
      }
    }
  }
  EndsHandedCopies(const EndsHandedCopies&) = delete;
  EndsHandedCopies& operator=(const EndsHandedCopies&) = delete;
};

std::vector<std::string> arguments_of(pid_t pid) {
  const std::string raw =
      test_support::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> args;
  for (std::size_t at = 0; at < raw.size();) {
    const auto end = raw.find('\0', at);
    args.push_back(raw.substr(at, end - at));
    at = end == std::string::npos ? raw.size() : end + 1;
  }
  return args;
}

class MaintenanceRequestsE2E : public app_harness::AgentServiceTest {};

TEST_F(MaintenanceRequestsE2E, AnApprovedResetQuitsTheAppAndItsChildResetsAndRelaunches) {
  Sandbox box;
  const fs::path answers = box.root() / "dialogs.json";
  test_support::write_file(answers, R"(["Cancel", "Reset"])");
  // A library at the schema the reset knows, which the development agent service then uses.
  const fs::path data = box.data_dir();
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  cleanup_fixture::create_library(data / "caldermoss.db");
  const EndsHandedCopies relaunches;
  Child app({}, box.env(true, {"CALDERMOSS_TEST_DIALOG_ANSWERS=" + answers.string()}));
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  app_harness::wait_healthy(*bridge);

  // One entry the reset owns, one it has no business with.
  fs::create_directories(data / "terminal-proof");
  test_support::write_file(data / "terminal-proof" / "proof", "x");
  test_support::write_file(data / "notes-of-the-user.txt", "kept");
  DirectoryWatch watch(data);

  // The replies are the literals false (declined) and true (started).
  const std::string declined = bridge->call_line("request_app_maintenance", {{"action", "reset"}});
  EXPECT_TRUE(declined.ends_with(R"("ok":true,"result":false})")) << declined;
  EXPECT_TRUE(app_harness::processes_of(app.pid(), app_harness::app_binary()).empty());
  const std::string answer = bridge->call_line("request_app_maintenance", {{"action", "reset"}});
  EXPECT_TRUE(answer.ends_with(R"("ok":true,"result":true})")) << answer;
  // The maintenance child exists before the answer: it is started first.
  const auto children = app_harness::processes_of(app.pid(), app_harness::app_binary());
  ASSERT_EQ(children.size(), 1u);
  const pid_t maintenance_child = children[0];
  // Its arguments show once it has replaced the copy of the app it was forked as.
  EXPECT_TRUE(test_support::eventually([&] {
    const auto args = arguments_of(maintenance_child);
    return args.size() == 2 && args[1] == "--caldermoss-maintenance-child";
  }));

  ASSERT_EQ(app.wait(app_harness::kExitTimeout), 0) << app.stderr_text();
  ASSERT_EQ(reap(maintenance_child, app_harness::kExitTimeout), 0) << app.stderr_text();
  EXPECT_TRUE(watch.saw(kSetupMarker, true, std::chrono::seconds(0)))
      << "the child left the marker for the next start";
  EXPECT_FALSE(fs::exists(data / "terminal-proof"));
  EXPECT_EQ(test_support::read_file(data / "notes-of-the-user.txt"), "kept");
  EXPECT_TRUE(fs::exists(data / "caldermoss.db")) << "a plain reset keeps the library";

  // The relaunched copy, handed to this process when the child ended, opens on the setup page:
  // it takes the marker away once its window is configured.
  std::vector<pid_t> relaunched;
  ASSERT_TRUE(test_support::eventually([&] {
    relaunched = app_harness::processes_of(::getpid(), app_harness::app_binary());
    // Started again without arguments (once it is more than the child's fork).
    return relaunched.size() == 1 && arguments_of(relaunched[0]).size() == 1;
  }));
  EXPECT_TRUE(watch.saw(kSetupMarker, false, app_harness::kStartTimeout));
  ::kill(relaunched[0], SIGTERM);
  EXPECT_EQ(reap(relaunched[0], app_harness::kExitTimeout), 0);
}

class SaveForUninstallE2E : public app_harness::AgentServiceTest {
 protected:
  static void request(const fs::path& data, std::string_view token, std::string_view content) {
    ASSERT_TRUE(secret_vault::filesystem::write_private_new(
        data / (".uninstall-" + std::string(token)), std::as_bytes(std::span(content))));
  }
};

TEST_F(SaveForUninstallE2E, ARunningAppTakesAValidRequestQuitsAndRepliesWithItsPid) {
  Sandbox box;
  Child app({}, box.env());
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  app_harness::wait_healthy(*bridge);
  const fs::path data = box.data_dir();

  // A request that is not exactly "save" is ignored: the app keeps running and never replies.
  const std::string ignored = "0123456789abcdef0123456789abcdef";
  request(data, ignored, "save\n");
  Child refused({"--caldermoss-save-for-uninstall", ignored}, box.env(false));
  EXPECT_EQ(refused.wait(app_harness::kExitTimeout), 0) << "handed over to the running copy";
  EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true) << "still running";

  const std::string token = "FEDCBA9876543210fedcba9876543210";
  request(data, token, "save");
  Child second({"--caldermoss-save-for-uninstall", token}, box.env(false));
  EXPECT_EQ(second.wait(app_harness::kExitTimeout), 0);
  ASSERT_EQ(app.wait(app_harness::kExitTimeout), 0) << app.stderr_text();

  const std::string reply = test_support::read_file(data / (".uninstall-" + token + ".done"));
  ASSERT_EQ(reply.size(), 4u);
  std::uint32_t pid = 0;
  std::memcpy(&pid, reply.data(), sizeof pid);
  EXPECT_EQ(pid, static_cast<std::uint32_t>(app.pid()));
  EXPECT_FALSE(fs::exists(data / (".uninstall-" + ignored + ".done")));
}

// An installed copy in a qualification root: <root>/Applications/Caldermoss/bin/app with the
// agent service beside it and the build's packaged files, its home the root's
// qualification-home.
class QualificationE2E : public app_harness::AgentServiceTest {
 protected:
  static fs::path install(const fs::path& root) {
    const fs::path installation = root / "Applications" / "Caldermoss";
    fs::create_directories(installation / "bin");
    fs::create_directories(installation / "share");
    // A copy, not a link: the copy must find itself inside the root.
    fs::copy_file(app_harness::app_binary(), installation / "bin" / "app");
    fs::create_symlink(app_harness::agent_service_binary(),
                       installation / "bin" / "caldermoss-sidecar");
    fs::create_directory_symlink(
        app_harness::app_binary().parent_path() / ".." / "share" / "caldermoss",
        installation / "share" / "caldermoss");
    return installation / "bin" / "app";
  }
  static std::vector<std::string> env(const Sandbox& box, const fs::path& root) {
    std::vector<std::string> out;
    for (auto& entry : box.env(false, {"CALDERMOSS_CHECK_INSTALLED_PROFILE=1"})) {
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME="))
        continue;
      out.push_back(std::move(entry));
    }
    out.push_back("HOME=" + (root / "qualification-home").string());
    return out;
  }
  static fs::path data_of(const fs::path& root) {
    return root / "qualification-home" / ".local" / "share" / "com.tallowbrink.caldermoss.forvale";
  }
  static std::optional<int> wait(test_support::PipedChild& child) {
    auto status = child.process.wait(
        async_runtime::Deadline::after(async_runtime::steady_clock(), app_harness::kExitTimeout));
    if (!status)
      return std::nullopt;
    return status->code;
  }
  // Standard error until it closes, or a few seconds (something the child left may hold it).
  static std::string error_text(test_support::PipedChild& child) {
    std::string text;
    char buffer[4096];
    pollfd p{child.output.get(), POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::read(child.output.get(), buffer, sizeof buffer);
      if (n <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

TEST_F(QualificationE2E, TheQuitCommandEndsTheCopyCleanlyAndLeavesItsAcknowledgement) {
  Sandbox box;
  const fs::path root = box.root() / "caldermoss-macos-installer-q1W2e3";
  auto child = test_support::spawn_piped(install(root), {}, env(box, root), 2);
  // The copy listens once its agent service is being launched.
  ASSERT_TRUE(test_support::eventually(
      [&] { return !app_harness::agent_services_of(child.process.pid()).empty(); },
      app_harness::kStartTimeout));
  ASSERT_EQ(::write(child.input.get(), "quit\n", 5), 5);
  ASSERT_EQ(wait(child), 0) << error_text(child);
  EXPECT_EQ(test_support::read_file(data_of(root) /
                                    (".qualified-quit-" + std::to_string(child.process.pid()))),
            "settled");
}

TEST_F(QualificationE2E, ACopyOutsideAProperRootStopsBeforeStartingAndSaysSoOnStandardError) {
  Sandbox box;
  const fs::path root = box.root() / "caldermoss-macos-installer-q1W2e";  // one letter short
  auto child = test_support::spawn_piped(install(root), {}, env(box, root), 2);
  ASSERT_EQ(wait(child), 1);
  EXPECT_EQ(error_text(child),
            "Installer cleanup check failed. Caldermoss found an unexpected file, link or project "
            "location. Cleanup stopped to protect your work.\n");
  EXPECT_FALSE(fs::exists(data_of(root) / "library.lock")) << "it never took the lease";
}

}  // namespace
}  // namespace caldermoss::maintenance
