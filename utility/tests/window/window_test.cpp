#include "window/window.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::utility::window {
namespace {

namespace fs = std::filesystem;
using app_harness::Bridge;
using app_harness::Child;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kHost = fs::path(CALDERMOSS_BIN_DIR) / "utility-window-host";
const std::string kErased =
    "The local database and history were deleted. Setup will open the next time you start "
    "Caldermoss.";
const std::string kQuitText = "Quit the open copy of Caldermoss, then try again.";

// A program that stays until it is stopped, to stand in for a running `app`.
process::Child run_until_stopped(const fs::path& program) {
  process::LaunchOptions options;
  options.executable = program;
  options.argv = {program.string(), "600"};
  auto child = process::Child::spawn(std::move(options));
  EXPECT_TRUE(child);
  return std::move(*child);
}

// An installation holding the window (with a stand-in core entry) and an `app`.
class UtilityWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(kHost, bin_ / "caldermoss-utility");
    fs::copy_file("/bin/sleep", bin_ / "app");
  }

  std::vector<std::string> env(const std::string& outcome, bool with_bridge = true) const {
    std::vector<std::string> out = {
        "HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
        "HOST_RECORD=" + record().string(), "HOST_GATE=" + gate().string(),
        "HOST_OUTCOME=" + outcome,
    };
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      out.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (with_bridge)
      out.push_back("CALDERMOSS_UTILITY_BRIDGE=" + socket().string());
    return out;
  }

  void launch(const std::string& outcome) {
    child_ = std::make_unique<Child>(bin_ / "caldermoss-utility", std::vector<std::string>{},
                                     env(outcome));
    auto connected = Bridge::connect(socket(), *child_);
    ASSERT_TRUE(connected);
    bridge_.emplace(std::move(*connected));
  }

  json press(std::string_view cmd, json args = json::object()) {
    json answer = bridge_->call(cmd, std::move(args));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }
  std::string refusal(std::string_view cmd, json args = json::object()) {
    json answer = bridge_->call(cmd, std::move(args));
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer.value("error", "");
  }
  std::optional<json> settled() {
    return bridge_->wait_event(kViewEvent, [](const json& v) {
      return v["working"] == false && (!v["success"].is_null() || !v["failure"].is_null());
    });
  }

  fs::path socket() const { return dir_ / "u.sock"; }
  fs::path record() const { return dir_ / "record"; }
  fs::path gate() const { return dir_ / "gate"; }
  std::string recorded() const {
    return fs::exists(record()) ? test_support::read_file(record()) : "";
  }

  test_support::TempDir dir_;
  fs::path bin_ = dir_ / "Applications" / "Caldermoss Utility.app" / "bin";
  std::unique_ptr<Child> child_;
  std::optional<Bridge> bridge_;
};

TEST_F(UtilityWindowTest, ActionRunsAwayFromTheWindowWhichHoldsEverythingBackUntilItEnds) {
  launch("1 " + kErased);
  struct stat st {};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(press("choose", {{"choice", "factory"}})["sheet"]["title"], "Factory reset?");
  const json working = press("confirm");
  EXPECT_EQ(working["working"], true);
  EXPECT_TRUE(working["sheet"].is_null());
  ASSERT_TRUE(test_support::eventually([&] { return !recorded().empty(); }));
  EXPECT_EQ(recorded(), "2 0\n");

  // The action is blocked on the gate; the window still answers and refuses to go.
  const json shown = press("view");
  EXPECT_EQ(shown["footer"]["progress"], "Stopping active work and cleaning up\u2026");
  EXPECT_EQ(shown["window"]["closeEnabled"], false);
  EXPECT_EQ(refusal("quit"), "disabled");
  ::kill(child_->pid(), SIGTERM);  // refused like the Quit command
  EXPECT_EQ(refusal("footer"), "disabled");
  EXPECT_EQ(refusal("close"), "disabled");
  EXPECT_EQ(refusal("key", {{"key", "escape"}}), "disabled");
  EXPECT_EQ(refusal("choose", {{"choice", "settings"}}), "disabled");

  test_support::write_file(gate(), "");
  auto done = settled();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["success"]["message"], kErased);
  EXPECT_TRUE((*done)["list"].is_null());
  EXPECT_EQ((*done)["footer"]["button"]["label"], "Done");
  EXPECT_EQ(recorded(), "2 0\n");
  EXPECT_FALSE(child_->wait(0ms));

  press("footer");
  EXPECT_EQ(child_->wait(60s), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(UtilityWindowTest, FailureLeavesTheListForAnotherAttempt) {
  test_support::write_file(gate(), "");
  launch("0 " + kQuitText);
  press("choose", {{"choice", "uninstall"}});
  press("confirm");
  auto failed = settled();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["failure"]["message"], kQuitText);
  EXPECT_EQ((*failed)["list"]["enabled"], true);

  press("choose", {{"choice", "settings"}});
  EXPECT_TRUE(press("confirm")["failure"].is_null());
  ASSERT_TRUE(test_support::eventually([&] { return recorded() == "3 0\n1 0\n"; })) << recorded();
}

TEST_F(UtilityWindowTest, RunningAppOfTheInstallationOrOfTheCopyBesideItIsToldToTheAction) {
  test_support::write_file(gate(), "");
  const fs::path beside = dir_ / "Applications" / "Caldermoss.app" / "bin" / "app";
  fs::create_directories(beside.parent_path());
  fs::copy_file("/bin/sleep", beside);
  launch("0 " + kQuitText);
  std::string expected;
  for (const fs::path& app : {bin_ / "app", beside, dir_ / "elsewhere"}) {
    SCOPED_TRACE(app);
    if (!fs::exists(app))
      fs::copy_file("/bin/sleep", app);
    auto running = run_until_stopped(app);
    press("choose", {{"choice", "settings"}});
    press("confirm");
    expected += app.filename() == "app" ? "1 1\n" : "1 0\n";
    EXPECT_TRUE(test_support::eventually([&] { return recorded() == expected; })) << recorded();
    EXPECT_TRUE(test_support::eventually([&] { return press("view")["working"] == false; }));
  }
}

TEST_F(UtilityWindowTest, EveryClientSeesTheChangesAndWrongCallsChangeNothing) {
  launch("1 " + kErased);
  auto other = Bridge::connect(socket(), *child_);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->call("view")["ok"], true);  // connected and served before the change

  EXPECT_EQ(refusal("confirm"), "not shown");
  EXPECT_EQ(refusal("choose", {{"choice", "everything"}}), "unknown choice");
  EXPECT_EQ(refusal("erase"), "unknown command");
  press("choose", {{"choice", "uninstall"}});

  auto seen = other->wait_event(kViewEvent, [](const json& v) { return !v["sheet"].is_null(); });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["sheet"]["title"], "Uninstall Caldermoss?");
  EXPECT_EQ(press("key", {{"key", "return"}})["sheet"], nullptr);
  EXPECT_EQ(recorded(), "");
}

struct Leaving {
  const char* cmd;
  json args;
};

void PrintTo(const Leaving& way, std::ostream* out) {
  if (way.cmd == nullptr)
    *out << "SIGTERM";
  else
    *out << way.cmd << (way.args.empty() ? "" : " " + way.args.dump());
}

class UtilityWindowLeaveTest : public UtilityWindowTest,
                               public ::testing::WithParamInterface<Leaving> {};

TEST_P(UtilityWindowLeaveTest, IdleWindowQuitsWithStatusZero) {
  launch("1 " + kErased);
  if (GetParam().cmd)
    bridge_->call(GetParam().cmd, GetParam().args);
  else
    ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(child_->wait(60s), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

INSTANTIATE_TEST_SUITE_P(Ways, UtilityWindowLeaveTest,
                         ::testing::Values(Leaving{"quit", json::object()},
                                           Leaving{"close", json::object()},
                                           Leaving{"footer", json::object()},
                                           Leaving{"key", {{"key", "escape"}}},
                                           Leaving{nullptr, json::object()}));  // SIGTERM

TEST_F(UtilityWindowTest, WithoutItsBridgeTheUtilitySaysItHasNoDisplay) {
  Child child(bin_ / "caldermoss-utility", {}, env("1 ", false));
  EXPECT_EQ(child.wait(60s), 1);
  EXPECT_EQ(child.stderr_text(), std::string(kNoDisplay) + "\n");
}

TEST(UtilityAppRunningTest, CountsProcessesOfThatFileEvenAfterItWasReplaced) {
  test_support::TempDir dir;
  const fs::path app = dir / "app";
  fs::copy_file("/bin/sleep", app);
  EXPECT_FALSE(app_running(app));

  auto running = run_until_stopped(app);
  ASSERT_TRUE(test_support::eventually([&] { return app_running(app); }));
  fs::copy_file("/bin/true", dir / "new");
  fs::rename(dir / "new", app);
  EXPECT_TRUE(app_running(app));

  running.kill();
  EXPECT_FALSE(app_running(app));
  EXPECT_FALSE(app_running(dir / "missing"));
}

TEST(UtilityOutcomeTest, CoreSentenceBecomesText) {
  EXPECT_EQ(outcome_of("ok \xff", 4, 1).message, "ok \xef\xbf\xbd");
  EXPECT_TRUE(outcome_of("ok", 2, 1).success);
  EXPECT_FALSE(outcome_of("ok", 2, 0).success);
  EXPECT_EQ(outcome_of(nullptr, 0, 0).message, "");
}

}  // namespace
}  // namespace caldermoss::utility::window
