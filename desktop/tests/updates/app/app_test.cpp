// Updates as the real `app` sets them up, its update host faked over HTTPS by the test override.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string_view>
#include <thread>

#include "app_harness/app_harness.hpp"
#include "bundle_writer.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "update_host.hpp"
#include "updater/updater.hpp"

namespace caldermoss::app_harness {
namespace {

using UpdatesInApp = AgentServiceTest;

// Reads the entry itself, not a link's target. If lstat fails, the zeroed struct gives mode 0,
// which none of the expected modes match.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(UpdatesInApp, StartUpOpensThePreferencesAndBindsTheNotesCommand) {
  test_support::HttpsFixture host;
  Sandbox box;
  const auto override_file = box.root() / "update-config.json";
  update_fixture::write_override(override_file, host.base_url(), host.ca_file());
  Child child({}, box.env(true, {"CALDERMOSS_TEST_UPDATE_CONFIG=" + override_file.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  const auto preferences = box.data_dir() / "app-updates" / "preferences.json";
  EXPECT_EQ(mode_of(preferences.parent_path()), 0700u);
  EXPECT_EQ(mode_of(preferences), 0600u);
  // Compares the whole file: start-up has written revision 1 with automatic download off, and the
  // check result is still "never", which fits the empty request list below.
  EXPECT_EQ(
      test_support::read_file(preferences),
      R"({"schemaVersion":1,"revision":1,"autoDownload":false,"deferredVersion":null,)"
      R"("automaticDownloadSuppressedVersion":null,"lastAttemptAt":null,"lastCheckedAt":null,)"
      R"("actualCheckResult":"never","failureCode":null})");

  // No release is on offer yet, and nothing was asked of the update host.
  const auto notes = bridge->call("get_app_update_release_notes",
                                  {{"input", {{"releaseId", std::string(64, 'a')}}}});
  // Sixty-four lower-case hex digits have the shape of a release id, so it is the missing offer
  // that gets refused here.
  EXPECT_EQ(notes["error"], "UPDATE_PREPARATION_INVALID") << notes.dump();
  EXPECT_TRUE(host.requests().empty());
  stop_cleanly(child);
}

namespace fs = std::filesystem;
using json = nlohmann::json;

// The event that carries a snapshot of the update state; phase_event picks snapshots by their
// phase member.
constexpr std::string_view kChanged = "app-update:changed";

// A sandbox whose `app` takes its updates from `host` and installs into a small installation of
// its own.
struct UpdatingApp {
  // box is a member and so exists before this body runs. The content "running" marks the program
  // installed at first, so a test can tell whether an install replaced it.
  explicit UpdatingApp(UpdateHost& host) {
    update_fixture::write_override(box.root() / "update-config.json", host.base(),
                                   host.https().ca_file());
    fs::create_directories(box.root() / "install" / "bin");
    test_support::write_file(box.root() / "install" / "bin" / "app", "running");
  }
  std::vector<std::string> env() const {
    return box.env(true,
                   {"CALDERMOSS_TEST_UPDATE_CONFIG=" + (box.root() / "update-config.json").string(),
                    "CALDERMOSS_TEST_INSTALLATION_ROOT=" + (box.root() / "install").string()});
  }
  fs::path updates() const { return box.data_dir() / "app-updates"; }
  // Parses the file anew on each call, since the app changes it between checks. Text that is not
  // complete JSON makes parse throw, which fails the test.
  json transaction() const {
    return json::parse(test_support::read_file(updates() / "transaction.json"));
  }
  // No staging folder counts as no stages. The names are sorted because directory order is
  // unspecified, which lets callers compare whole lists.
  std::vector<std::string> stages() const {
    std::vector<std::string> names;
    if (fs::exists(updates() / "staging"))
      for (const auto& entry : fs::directory_iterator(updates() / "staging"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Sandbox box;
};

// The first snapshot event in `phase`; on a wait that ends without it, the last snapshot seen.
std::optional<json> phase_event(Bridge& bridge, std::string_view phase) {
  auto found = bridge.wait_event(kChanged, [&](const json& s) { return s["phase"] == phase; });
  if (!found) {
    // Walks back from the newest event, so the failure shows where the app got stuck and not its
    // first snapshot. The failure does not stop the test by itself; callers assert on the empty
    // result.
    for (auto e = bridge.events().rbegin(); e != bridge.events().rend(); ++e) {
      if ((*e)["event"] == kChanged) {
        ADD_FAILURE() << "no " << phase << " snapshot; the last: " << (*e)["payload"].dump();
        break;
      }
    }
  }
  return found;
}

TEST_F(UpdatesInApp, ACheckThenADownloadLeavesAReadyStageThatTheNextStartRestores) {
  UpdateHost host;
  const std::string release = host.publish(update_fixture::kGeneration);
  UpdatingApp updating(host);
  // Declared outside the block because the id outlives the first app: the files on disk and the
  // second start are both checked against it.
  std::string operation;
  {
    // This app ends within the block, so the files are examined when it no longer writes them, and
    // the second app has the data directory to itself.
    Child child({}, updating.env());
    auto bridge = Bridge::connect(updating.box.socket(), child);
    ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
    wait_healthy(*bridge);

    const auto status = bridge->call("get_app_update_status");
    ASSERT_EQ(status["ok"], true) << status.dump();
    // The start-up unit restores (nothing is staged) and then checks.
    const auto offered = phase_event(*bridge, "available");
    ASSERT_TRUE(offered) << child.stderr_text();
    EXPECT_EQ((*offered)["release"]["id"], release);
    EXPECT_EQ((*offered)["discovery"]["comparison"], "newer");
    EXPECT_GT(host.requested("/updates/stable/discovery.json"), 0u);

    // Upper-case hex is not a valid release id, even at the right length.
    const auto wrong =
        bridge->call("download_app_update", {{"input", {{"releaseId", std::string(64, 'A')}}}});
    EXPECT_EQ(wrong["error"], "UPDATE_PREPARATION_INVALID");
    const auto started = bridge->call("download_app_update", {{"input", {{"releaseId", release}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // The reply already carries the downloading phase and the operation id, so the caller can
    // follow the operation before any event arrives.
    EXPECT_EQ(started["result"]["phase"], "downloading");
    operation = started["result"]["operationId"];
    const auto ready = phase_event(*bridge, "ready");
    ASSERT_TRUE(ready) << child.stderr_text();
    EXPECT_EQ((*ready)["operationId"], operation);
    stop_cleanly(child);
  }

  // Exactly the release's files, each private, nothing half-written.
  std::vector<std::string> names;
  // The stage folder is named after the operation id.
  for (const auto& entry : fs::directory_iterator(updating.updates() / "staging" / operation)) {
    names.push_back(entry.path().filename());
    EXPECT_EQ(mode_of(entry.path()), 0600u) << names.back();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"catalog.json", "runtime.manifest.json",
                                             "runtime.tar.gz", "updater.bin"}));
  const auto record = updating.transaction();
  EXPECT_EQ(record["id"], operation);
  EXPECT_EQ(record["stage"], "ready");
  EXPECT_EQ(record["candidate"]["kind"], "staged") << record.dump();

  // The next start finds the package ready again, with nothing downloaded again.
  const auto downloads_before = host.https().requests().size();
  Child child({}, updating.env());
  auto bridge = Bridge::connect(updating.box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  ASSERT_EQ(bridge->call("get_app_update_status")["ok"], true);
  const auto restored = phase_event(*bridge, "ready");
  ASSERT_TRUE(restored) << child.stderr_text();
  EXPECT_EQ((*restored)["operationId"], operation);
  EXPECT_EQ((*restored)["release"]["id"], release);
  // Looks at just the requests since the restart. The new app may check the host again, so their
  // number may grow; what must not recur is the request for the updater.
  for (std::size_t i = downloads_before; i < host.https().requests().size(); ++i)
    EXPECT_NE(host.https().requests()[i].target, host.updater_path());
  stop_cleanly(child);
}

TEST_F(UpdatesInApp, ADownloadKilledAnywhereIsCleanedUpByTheNextOne) {
  UpdateHost host;
  // Killed as soon as the download is accepted, or while the named file is on its way.
  for (const int file : {-1, 0, 1, 2}) {
    // Published once without delay to learn the release id and the file paths, then again with one
    // file held back for 20 seconds. The id from this first call must still name the release on
    // offer afterwards, since the download asks for it.
    const std::string release = host.publish(update_fixture::kGeneration);
    // For -1 the archive is held as well, which keeps the download from finishing before the kill.
    const std::string held = file == 0   ? host.updater_path()
                             : file == 1 ? host.manifest_path()
                                         : host.archive_path();
    host.publish(update_fixture::kGeneration, held, std::chrono::seconds(20));
    UpdatingApp updating(host);
    std::string killed;
    {
      Child child({}, updating.env());
      auto bridge = Bridge::connect(updating.box.socket(), child);
      ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
      wait_healthy(*bridge);
      ASSERT_EQ(bridge->call("get_app_update_status")["ok"], true);
      ASSERT_TRUE(phase_event(*bridge, "available")) << child.stderr_text();
      // One host serves the four rounds, so its counts may carry over. The wait below therefore
      // compares with the count before this download and not with zero.
      const auto asked = host.requested(held);
      const auto started =
          bridge->call("download_app_update", {{"input", {{"releaseId", release}}}});
      ASSERT_EQ(started["ok"], true) << started.dump();
      killed = started["result"]["operationId"];
      // Waits until the held file has been asked for, so the kill falls into that very transfer.
      if (file >= 0) {
        ASSERT_TRUE(test_support::eventually([&] { return host.requested(held) > asked; })) << file;
      }
      // Its agent service goes with it, as it would with a crash of the whole session.
      const auto services = agent_services_of(child.pid());
      ::kill(child.pid(), SIGKILL);
      // SIGKILL to the app does not reach its child processes, so the services are killed one by
      // one.
      for (const pid_t service : services)
        ::kill(service, SIGKILL);
      // Reaps the killed app before its files are read and a second app starts on the same data
      // directory.
      ASSERT_TRUE(child.wait(std::chrono::seconds(30)).has_value());
    }
    // Without a held file to wait for, the kill may come before the transaction is written, so the
    // stage is checked just in the other three rounds.
    if (file >= 0) {
      EXPECT_EQ(updating.transaction()["stage"], "staging") << file;
    }

    // The next start cannot resume it; the user's next download settles it and stages anew.
    host.publish(update_fixture::kGeneration);
    Child child({}, updating.env());
    auto bridge = Bridge::connect(updating.box.socket(), child);
    ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
    // The start-up unit waits for runtime setup, which the agent service's health follows.
    wait_healthy(*bridge);
    ASSERT_EQ(bridge->call("get_app_update_status")["ok"], true);
    ASSERT_TRUE(phase_event(*bridge, "available")) << file << child.stderr_text();
    const auto again = bridge->call("download_app_update", {{"input", {{"releaseId", release}}}});
    ASSERT_EQ(again["ok"], true) << again.dump();
    const std::string operation = again["result"]["operationId"];
    ASSERT_TRUE(phase_event(*bridge, "ready")) << file << child.stderr_text();
    // The killed operation's folder is gone and the new one stands alone, under an id of its own.
    EXPECT_EQ(updating.stages(), std::vector<std::string>{operation}) << file;
    EXPECT_EQ(updating.transaction()["stage"], "ready") << file;
    EXPECT_NE(operation, killed);
    stop_cleanly(child);
  }
}

TEST_F(UpdatesInApp, CancellingADownloadRemovesItsStage) {
  UpdateHost host;
  const std::string release = host.publish(update_fixture::kGeneration);
  // Holding the archive back gives the cancel something to interrupt; without the delay the
  // download could be ready first.
  host.publish(update_fixture::kGeneration, host.archive_path(), std::chrono::seconds(20));
  UpdatingApp updating(host);
  Child child({}, updating.env());
  auto bridge = Bridge::connect(updating.box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  ASSERT_EQ(bridge->call("get_app_update_status")["ok"], true);
  ASSERT_TRUE(phase_event(*bridge, "available")) << child.stderr_text();
  const auto started = bridge->call("download_app_update", {{"input", {{"releaseId", release}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string operation = started["result"]["operationId"];
  // The host is new in this test, so a single request proves that the archive is under way.
  ASSERT_TRUE(test_support::eventually([&] { return host.requested(host.archive_path()) > 0; }));

  const auto upper =
      bridge->call("cancel_app_update", {{"input", {{"operationId", std::string(64, 'F')}}}});
  EXPECT_EQ(upper["error"], "UPDATE_PREPARATION_INVALID");
  const auto cancelled =
      bridge->call("cancel_app_update", {{"input", {{"operationId", operation}}}});
  ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
  // The reply only confirms the request. The end of the operation is announced by a later
  // snapshot, in phase failed with the code for a cancel.
  EXPECT_EQ(cancelled["result"]["cancelRequested"], true);
  const auto ended = phase_event(*bridge, "failed");
  ASSERT_TRUE(ended) << child.stderr_text();
  EXPECT_EQ((*ended)["failureCode"], "UPDATE_CANCELLED");
  EXPECT_TRUE(updating.stages().empty());
  // The transaction file survives the cancel and records its outcome; it is the staged files that
  // go away.
  EXPECT_EQ(updating.transaction()["failureCode"], "UPDATE_CANCELLED");
  stop_cleanly(child);
}

// The statuses of every preparation event so far, in order.
std::vector<std::string> preparation_statuses(const Bridge& bridge) {
  // Repeats are kept, so the hand-off test can pin the exact sequence and not just that each
  // status was seen.
  std::vector<std::string> out;
  for (const auto& e : bridge.events())
    if (e["event"] == "app-update-preparation:changed")
      out.push_back(e["payload"]["status"]);
  return out;
}

// The `app` a release installs: it keeps what the update left on disk as it found it, and its
// own process id, then runs this build's app with the arguments it was given.
std::string successor_app(const fs::path& data, const fs::path& seen) {
  // The order matters. The files are copied before exec, while the new app has not yet touched
  // them. The shell writes its own process id, and exec keeps it, so the number is also the app's.
  // Writing pid.part and renaming it makes pid appear complete, so a reader never gets a partial
  // number. The star stands outside the quotes so that the shell expands it.
  return "#!/bin/sh\n"
         "mkdir -p '" +
         seen.string() +
         "'\n"
         "cp '" +
         (data / "app-updates" / "transaction.json").string() + "' '" + seen.string() +
         "/'\n"
         "cp '" +
         (data / "managed-runtime").string() + "'/runtime-use-*.json '" + seen.string() +
         "/'\n"
         "echo $$ > '" +
         seen.string() +
         "/pid.part'\n"
         "mv '" +
         seen.string() + "/pid.part' '" + seen.string() +
         "/pid'\n"
         "exec '" +
         app_binary().string() + "' \"$@\"\n";
}

// The successor the release's `app` started, by the process id it left in `seen`: a process this
// test adopted, stopped at the end whatever happens.
struct Successor {
  explicit Successor(fs::path seen) : pid_file(std::move(seen) / "pid") {}
  ~Successor() {
    // Asks pid() and not pid_, so a successor that started after the last look is still found.
    // After a successful wait the id is 0 and nothing is killed.
    if (pid() > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Its process id once it has started; -1 before.
  pid_t pid() {
    // Read once and kept: a later call does not go back to the file, not even after the process
    // has been reaped.
    if (pid_ == -1 && fs::exists(pid_file))
      pid_ = std::stoi(test_support::read_file(pid_file));
    return pid_;
  }
  // Its exit status within `bound`; none when it is still running.
  std::optional<int> wait(std::chrono::seconds bound) {
    // Polls with WNOHANG because waitpid has no time limit of its own. With no successor started
    // yet the loop is skipped and none comes back at once, so callers first wait for pid() to be
    // positive.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (pid() > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The system may give a reaped id to another process; 0 keeps the destructor from
        // signalling it.
        pid_ = 0;
        // A death by signal follows the shell's convention: SIGTERM, 15, gives 143, which cannot
        // be mistaken for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  fs::path pid_file;
  // -1 until the successor has written its id, 0 once it has been reaped.
  pid_t pid_ = -1;
};

struct FirstStart {
  const char* name;
  bool interrupt_ignored;  // started as a shell starts a background job
};

// Lets gtest print the row's name instead of the bytes of the struct.
void PrintTo(const FirstStart& row, std::ostream* out) {
  *out << row.name;
}

class InstalledUpdate : public UpdatesInApp, public ::testing::WithParamInterface<FirstStart> {};

TEST_P(InstalledUpdate, APreparedInstallationHandsOffExitsAndStartsTheNewAppInTheInstallation) {
  const FirstStart row = GetParam();
  UpdateHost host;
  UpdatingApp updating(host);
  const fs::path seen = updating.box.root() / "seen";
  // The host gets the script before publish is called, so that the published release installs it
  // as its app.
  host.install_app(successor_app(updating.box.data_dir(), seen));
  const std::string release = host.publish(update_fixture::kGeneration);
  auto env = updating.env();
  env.push_back("DEV_SIDECAR_MODE=update-ack");

  // An ignored signal stays ignored across exec, whereas a handler does not survive it, so a shell
  // can set up the state a background job starts in. With sh -c the first argument after the
  // script becomes $0, here the app's path. exec keeps the process id, so child.pid() is the app
  // in both cases.
  Child child = row.interrupt_ignored
                    ? Child(fs::path("/bin/sh"),
                            {"-c", "trap '' INT\nexec \"$0\"", app_binary().string()}, env)
                    : Child({}, env);
  auto bridge = Bridge::connect(updating.box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  ASSERT_EQ(bridge->call("get_app_update_status")["ok"], true);
  ASSERT_TRUE(phase_event(*bridge, "available")) << child.stderr_text();
  const auto started = bridge->call("download_app_update", {{"input", {{"releaseId", release}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string operation = started["result"]["operationId"];
  ASSERT_TRUE(phase_event(*bridge, "ready")) << child.stderr_text();

  const auto begun =
      bridge->call("begin_app_update_preparation", {{"input", {{"operationId", operation}}}});
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  const std::string token = begun["result"]["token"];
  // Preparation pauses at this status until it is confirmed with the token from the begin reply;
  // the confirmation takes it on to preparing and prepared.
  ASSERT_TRUE(bridge->wait_event("app-update-preparation:changed", [](const json& s) {
    return s["status"] == "prepared_for_shutdown";
  })) << json(preparation_statuses(*bridge)).dump();
  const auto confirmed =
      bridge->call("confirm_app_update_preparation", {{"input", {{"token", token}}}});
  ASSERT_EQ(confirmed["ok"], true) << confirmed.dump();
  ASSERT_TRUE(bridge->wait_event("app-update-preparation:changed", [](const json& s) {
    return s["status"] == "prepared";
  })) << json(preparation_statuses(*bridge)).dump();
  EXPECT_EQ(
      preparation_statuses(*bridge),
      (std::vector<std::string>{"checking", "prepared_for_shutdown", "preparing", "prepared"}));
  // Exactly one line went to the agent service, and its nonce is the token from the begin reply,
  // which ties the shutdown to this preparation.
  EXPECT_EQ(updating.box.stdin_lines(),
            std::vector<std::string>{R"({"type":"app.update.shutdown","schemaVersion":1,)"
                                     R"("nonce":")" +
                                     token + R"(","generation":1,"attempt":1})"});

  // Installing takes both values: the operation id names the staged release, the token the
  // preparation that was confirmed.
  const auto installing = bridge->call(
      "install_app_update", {{"input", {{"operationId", operation}, {"preparationToken", token}}}});
  ASSERT_EQ(installing["ok"], true) << installing.dump();
  EXPECT_EQ(installing["result"]["phase"], "installing");
  EXPECT_EQ(installing["result"]["operationId"], operation);

  // The application exits by itself once installed, and its successor starts from the
  // installation.
  Successor successor(seen);
  // successor exists before the first assertion that can leave the test, so a new app that has
  // already started is stopped on that path too.
  const auto status = child.wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the app did not exit";
  EXPECT_EQ(*status, 0) << child.stderr_text();
  ASSERT_TRUE(
      test_support::eventually([&] { return successor.pid() > 0; }, std::chrono::seconds(30)))
      << child.stderr_text();
  EXPECT_NE(successor.pid(), child.pid()) << "the new app is a process of its own";
  // The installed file is now the release's script, no longer the text "running".
  EXPECT_EQ(test_support::read_file(updating.box.root() / "install" / "bin" / "app"),
            successor_app(updating.box.data_dir(), seen));

  // What the hand-off left for the new app: the transaction installing, settled by the app that
  // exited, and that app's runtime use ending with its exit.
  const json handed = json::parse(test_support::read_file(seen / "transaction.json"));
  EXPECT_EQ(handed["id"], operation);
  EXPECT_EQ(handed["stage"], "installing");
  // The settlement names the first app by the process id the test started it under, although that
  // process has ended by now. Generation and attempt match the shutdown frame above.
  EXPECT_EQ(handed["settlement"],
            (json{{"nativePid", child.pid()}, {"sidecarGeneration", 1}, {"attempt", 1}}));
  std::vector<json> owners;
  for (const auto& entry : fs::directory_iterator(seen))
    if (entry.path().filename().string().starts_with("runtime-use-"))
      owners.push_back(json::parse(test_support::read_file(entry.path()))["owner"]);
  // The comparison covers the whole list, so a second runtime use left behind would fail it too.
  EXPECT_EQ(owners, (std::vector<json>{json{{"awaiting_exit", child.pid()}}}));

  // This build is not the release it installed: its start marks the installation as one to
  // recover and drops the settlement.
  ASSERT_TRUE(test_support::eventually(
      [&] { return updating.transaction()["settlement"].is_null(); }, std::chrono::seconds(60)));
  const json observed = updating.transaction();
  EXPECT_EQ(observed["stage"], "installing");
  EXPECT_EQ(observed["failureCode"], "UPDATE_INSTALLER_RECOVERY_REQUIRED");
  // One revision higher means a single write since the hand-off: the failure code was set and the
  // settlement dropped together.
  EXPECT_EQ(observed["revision"], handed["revision"].get<std::uint64_t>() + 1);

  // The new copy takes SIGINT as the first one did: ignored where its launcher left it so,
  // its exit request otherwise.
  EXPECT_EQ(signal_in(successor.pid(), "SigIgn", SIGINT), row.interrupt_ignored);
  EXPECT_EQ(signal_in(successor.pid(), "SigCgt", SIGINT), !row.interrupt_ignored);
  ASSERT_EQ(::kill(successor.pid(), SIGTERM), 0);
  // Status 0 and not 143 shows that SIGTERM was handled as a request to quit.
  EXPECT_EQ(successor.wait(std::chrono::seconds(60)), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Starts, InstalledUpdate,
                         ::testing::Values(FirstStart{"Plain", false},
                                           FirstStart{"InterruptIgnored", true}),
                         [](const ::testing::TestParamInfo<FirstStart>& row) {
                           // gtest makes this part of the test's name, so it may hold just
                           // letters, digits and underscores.
                           return std::string(row.param.name);
                         });

// A process of this test's own, killed and reaped when the test ends however it ends.
struct ForkedChild {
  explicit ForkedChild(pid_t child) : pid(child) {}
  // A copy would kill and reap the same process id a second time.
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() { end(); }
  void end() {
    // Skips -1, left by a failed fork or an earlier end(), and 0, the value in the forked child.
    // kill() would take them as every process it may signal and as the caller's own group.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  pid_t pid;
};

// The names beside `install` that an install of it uses for its temporary tree.
std::vector<std::string> temporary_trees(const fs::path& install) {
  std::vector<std::string> names;
  // The tree sits beside the installation, not in it. For a folder called install the prefix is
  // ".install.update-".
  const std::string prefix = "." + install.filename().string() + ".update-";
  for (const auto& entry : fs::directory_iterator(install.parent_path()))
    if (entry.path().filename().string().starts_with(prefix))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(UpdatesInApp, AnInstallKilledWhileItUnpacksLeavesNoTemporaryTreeAfterTheNextStart) {
  Sandbox box;
  const fs::path install = box.root() / "install";
  fs::create_directories(install / "bin");
  test_support::write_file(install / "bin" / "app", "running");
  // Named alike but not ours to remove: another name's length, a link, another user's tree.
  const fs::path elsewhere = box.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // If the clean-up followed the link made below, this file would be lost; the end of the test
  // reads it again.
  test_support::write_file(elsewhere / "kept", "x");
  fs::create_directories(box.root() / ".install.update-abc");
  fs::create_directory_symlink(elsewhere, box.root() / ".install.update-link01");
  // Kept in sorted order, because temporary_trees returns its names sorted and the lists are
  // compared whole. The name other1 sorts last when it is added.
  std::vector<std::string> alike = {".install.update-abc", ".install.update-link01"};
  // Giving a folder to another user needs privileges that a test run may lack; without them the
  // other two lookalikes still count.
  if (test_support::may_give_files_away()) {
    fs::create_directories(box.root() / ".install.update-other1");
    ASSERT_EQ(::chown((box.root() / ".install.update-other1").c_str(), 4242, 4242), 0);
    alike.push_back(".install.update-other1");
  }

  std::vector<runtime::test_bundle::TarEntry> entries = {
      runtime::test_bundle::directory("Caldermoss.app/"),
      runtime::test_bundle::directory("Caldermoss.app/bin/"),
      runtime::test_bundle::file("Caldermoss.app/bin/app", "new app", 0755)};
  // Enough to unpack that the kill comes while it does.
  for (int i = 0; i < 4000; ++i)
    entries.push_back(runtime::test_bundle::file("Caldermoss.app/share/file-" + std::to_string(i),
                                                 std::string(1024, 'x')));
  const std::string archive =
      runtime::test_bundle::tar_bytes(entries, runtime::test_bundle::Compression::gzip);
  // Built in the test and not reached through the app, so the install runs in a process that the
  // test can kill at a moment it chooses.
  auto updater = platform::updater::Updater::build(
      {update_fixture::updater_public_key(), "linux-x86_64",
       "https://updates.example.test/releases/9.0.0/feed.json", "1.4.0", install});
  ASSERT_TRUE(updater);
  auto update = updater->restore(
      json{{"version", "9.0.0"},
           {"platforms",
            {{"linux-x86_64",
              {{"url", "https://updates.example.test/u.tar.gz"},
               {"signature", update_fixture::minisign_signature(archive, "9.0.0")}}}}}}
          .dump());
  // Two layers are checked: the restore can fail, and it can succeed with nothing in it.
  ASSERT_TRUE(update && *update);

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is in place before the fork, so the tree's creation cannot be missed. The lookalikes
  // already exist and raise no event.
  ASSERT_GE(::inotify_add_watch(watch, box.root().c_str(), IN_CREATE), 0);
  ForkedChild installer(::fork());
  ASSERT_GE(installer.pid, 0);
  // The child leaves through _exit, so it runs neither destructors nor the rest of the test, which
  // belong to the parent.
  if (installer.pid == 0) {
    (void)(*update)->install(std::as_bytes(std::span(archive.data(), archive.size())));
    ::_exit(0);
  }
  // Killed as soon as its temporary tree is there.
  bool created = false;
  // The events are read in place through a pointer to inotify_event, so the buffer needs that
  // type's alignment.
  alignas(inotify_event) char events[4096];
  pollfd ready{watch, POLLIN, 0};
  // Gives up when 30 seconds pass without an event instead of hanging; the assertion on created
  // then fails.
  while (!created && ::poll(&ready, 1, 30000) == 1) {
    const ssize_t got = ::read(watch, events, sizeof events);
    // One read can return several events of different lengths, so the walk advances by the header
    // plus the length of the padded name. A failed read gives -1 and the loop is skipped.
    for (ssize_t at = 0; got > 0 && at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string_view(event->name).starts_with(".install.update-"))
        created = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // The kill comes before the remaining checks because the 4000 files buy only a limited time.
  installer.end();
  ::close(watch);
  ASSERT_TRUE(created);
  ASSERT_EQ(temporary_trees(install).size(), alike.size() + 1)
      << "the killed install left its tree";
  // The old program is still in place: the install was killed while it filled its temporary tree.
  EXPECT_EQ(test_support::read_file(install / "bin" / "app"), "running");

  Child child({}, box.env(true, {"CALDERMOSS_TEST_INSTALLATION_ROOT=" + install.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  // Start-up removes the tree of the killed install and leaves the lookalikes; the next two lines
  // check the installation and the folder behind the link.
  EXPECT_EQ(temporary_trees(install), alike);
  EXPECT_EQ(test_support::read_file(install / "bin" / "app"), "running");
  EXPECT_EQ(test_support::read_file(elsewhere / "kept"), "x");
  stop_cleanly(child);
}

TEST_F(UpdatesInApp, AnIdleQuitSettlesWithTheAgentServiceForAnUpdateAndExitsWithZero) {
  Sandbox box;
  auto env = box.env(true, {"DEV_SIDECAR_MODE=update-ack"});
  Child child({}, env);
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  // Idle also means the runtime is ready: the healthy status event can come just before the
  // healthy reply marks it so, and a runtime not ready holds the update back.
  ASSERT_TRUE(wait_runtime_ready(*bridge));
  stop_cleanly(child);

  // The agent service was asked to pause and to settle, and then shut down for the exit's
  // ticket instead of being told to stop.
  const auto lines = box.stdin_lines();
  // A single line is the point: an ordinary stop message beside the shutdown frame would make it
  // two.
  ASSERT_EQ(lines.size(), 1u) << json(lines).dump();
  const json frame = json::parse(lines[0]);
  EXPECT_EQ(member_order(lines[0], ""),
            (std::vector<std::string>{"type", "schemaVersion", "nonce", "generation", "attempt"}));
  EXPECT_EQ(frame["type"], "app.update.shutdown");
  const std::string nonce = frame["nonce"];
  EXPECT_TRUE(nonce.size() == 64 &&
              nonce.find_first_not_of("0123456789abcdef") == std::string::npos)
      << nonce;
  EXPECT_EQ(frame["generation"], 1);
  EXPECT_EQ(frame["attempt"], 1);
  const auto paths = test_support::application_request_paths(box.requests());
  // Gives the position of the first request for a path, or the list's size when there is none.
  const auto at = [&](std::string_view path) {
    return std::find(paths.begin(), paths.end(), std::string(path)) - paths.begin();
  };
  // Together the two checks prove that both requests were made, pausing first. A missing
  // preparation request has the list's size as its position and fails the second; a missing pause
  // fails the first.
  EXPECT_LT(at("/app-updates/preparation/pause-queue"), at("/app-updates/preparation"));
  EXPECT_LT(at("/app-updates/preparation"), static_cast<std::ptrdiff_t>(paths.size()));
  // This process's runtime use ended with the exit.
  std::vector<json> owners;
  for (const auto& entry : fs::directory_iterator(box.data_dir() / "managed-runtime"))
    if (entry.path().filename().string().starts_with("runtime-use-"))
      owners.push_back(json::parse(test_support::read_file(entry.path()))["owner"]);
  // Here the use has ended as settled, whereas the install test copies it while it still awaits
  // the exit.
  EXPECT_EQ(owners, std::vector<json>{json("settled")});
}

TEST_F(UpdatesInApp, ThePolicyCommandsAndTheMainWindowRule) {
  UpdateHost host;
  host.publish(update_fixture::kGeneration);
  UpdatingApp updating(host);
  Child child({}, updating.env());
  auto bridge = Bridge::connect(updating.box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  // Asked without waiting for the agent service's health, which reading the policy does not need.
  const auto policy = bridge->call("get_app_update_policy");
  ASSERT_EQ(policy["ok"], true) << policy.dump();
  EXPECT_EQ(policy["result"]["channelConfigured"], true);
  const auto revision = policy["result"]["preferenceRevision"].get<std::uint64_t>();

  // A negative or fractional revision and an unknown member are argument errors. A well-formed
  // revision that is five too high gets past the arguments and is refused with the update code.
  const struct {
    json input;
    const char* error;  // none: an argument error
  } refused[] = {
      {{{"autoDownload", true}, {"expectedRevision", -1}}, nullptr},
      {{{"autoDownload", true}, {"expectedRevision", 2.5}}, nullptr},
      {{{"autoDownload", true}, {"expectedRevision", revision}, {"extra", 1}}, nullptr},
      {{{"autoDownload", true}, {"expectedRevision", revision + 5}}, "UPDATE_PREPARATION_INVALID"},
  };
  for (const auto& r : refused) {
    const auto answer = bridge->call("save_app_update_preferences", {{"input", r.input}});
    EXPECT_EQ(answer["ok"], false) << r.input.dump();
    if (r.error != nullptr) {
      EXPECT_EQ(answer["error"], r.error) << r.input.dump();
    } else {
      // The wording of an argument error is left open; it just must not be the update code.
      EXPECT_NE(answer["error"], "UPDATE_PREPARATION_INVALID") << r.input.dump();
    }
  }
  // The revision read at the start is still accepted, so the refused calls have not moved it on.
  const auto saved =
      bridge->call("save_app_update_preferences",
                   {{"input", {{"autoDownload", true}, {"expectedRevision", revision}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["result"]["autoDownload"], true);
  const auto announced =
      bridge->wait_event("app-update-policy:changed", [](const json&) { return true; });
  ASSERT_TRUE(announced);
  // Event and reply carry the same policy, so a listener and the caller that saved end up with the
  // same values.
  EXPECT_EQ(*announced, saved["result"]);
  int policy_events = 0;
  for (const auto& e : bridge->events())
    policy_events += e["event"] == "app-update-policy:changed" ? 1 : 0;
  EXPECT_EQ(policy_events, 1) << "reading the policy sends nothing; one save sends one event";

  // Nothing was discovered: there is no manual download to open.
  const auto open =
      bridge->call("open_discovered_download", {{"input", {{"releaseId", std::string(64, 'a')}}}});
  EXPECT_EQ(open["ok"], false);
  stop_cleanly(child);
}

}  // namespace
}  // namespace caldermoss::app_harness
