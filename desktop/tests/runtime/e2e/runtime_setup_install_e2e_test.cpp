// Runtime setup through the real app with the real installer and the embedded development
// bundle: a fresh data directory gets the bundle installed and the agent service runs on it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime_setup_e2e.hpp"
#include "test_support/test_support.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// Adds one shared wait for the tests that need a ready runtime. They assert on the status it
// returns, so a setup that gave up is reported with its details.
class RuntimeSetupInstallE2E : public RuntimeSetupAppTest {
 protected:
  // Waits until the runtime is ready and the agent service runs on it; gives the status. The
  // first launch waits only briefly for setup, so on a slow machine it may have started pending:
  // then it is moved onto the runtime, and only a launch there makes the runtime ready.
  json ready_with_service_on_runtime() {
    // Ready depends on a healthy reply from the service on the runtime, so this wait also ends at
    // "finalizing", the state in which the installation is done and only that reply is
    // outstanding.
    const json settled = wait_setup_status(
        bridge(), [](const json& s) { return s["status"] == "finalizing" || is_ready(s); },
        setup_gave_up);
    // A setup that gave up is handed back as it is. The caller's is_ready assertion then fails
    // with the status printed, without a second wait.
    if (setup_gave_up(settled))
      return settled;
    return wait_setup_status(bridge(), is_ready, setup_gave_up);
  }
};

// The bundle is found relative to the binary directory's parent: /opt/app/bin leads to
// /opt/app/share/caldermoss/runtime-bundles/embedded. CALDERMOSS_BIN_DIR must not end in a slash,
// because parent_path() would then only strip the slash and stay inside bin.
std::filesystem::path embedded_bundle() {
  return std::filesystem::path(CALDERMOSS_BIN_DIR).parent_path() / "share" / "caldermoss" /
         "runtime-bundles" / "embedded";
}

json embedded_manifest() {
  return json::parse(test_support::read_file(embedded_bundle() / "runtime.manifest.json"));
}

// Gives the name of the version's directory in the store and the key the receipt must carry:
// version "1.4.2" and build id "b7" give "1.4.2-b7". A manifest without either member throws here,
// which fails the test.
std::string version_key(const json& manifest) {
  return manifest["bundleVersion"].get<std::string>() + "-" +
         manifest["build"]["id"].get<std::string>();
}

// The directory check comes first because is_empty() throws on a path that does not exist. A
// missing directory therefore counts as a plain false.
bool empty_directory(const std::filesystem::path& dir) {
  return std::filesystem::is_directory(dir) && std::filesystem::is_empty(dir);
}

// Tells whether a directory was left alone between two starts. A directory put in its place
// normally has another inode, and adding, removing or renaming an entry directly inside it changes
// the time. Changed bytes in a file further down show in neither.
struct Identity {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Uses lstat, so a link put in place of the directory would be measured itself, not followed. If
// the call fails the expectation records it, and the zeroed struct gives an identity of 0 and 0.
Identity identity(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become 2000000005.
  return {st.st_ino,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Builds the exact JSON text expected in a list variable, keeping the receipt's order: root /r
// with ["bin","lib"] gives ["/r/bin","/r/lib"], and an empty list gives []. The comparison is on
// text, so order and spacing count.
std::string path_list(const std::filesystem::path& root, const json& relative) {
  json out = json::array();
  for (const auto& r : relative)
    out.push_back(std::filesystem::weakly_canonical(root / r.get<std::string>()).string());
  return out.dump();
}

// The agent service's runtime variables against the receipt they were resolved from (weakly,
// so a path that is missing shows as a mismatch rather than an exception).
void expect_launch_material(const json& env, const std::filesystem::path& version_dir,
                            const json& receipt) {
  // The strict canonical() throws if the directory is missing, so the caller asserts that it
  // exists first. Links are resolved here because the expected paths below are resolved too.
  const auto root = std::filesystem::canonical(version_dir);
  const json& launch = receipt["launch"];
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_SETUP_STATE"], "ready");
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_ROOT"], root.string());
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_BUNDLE_VERSION"], receipt["bundleVersion"]);
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_BUILD_ID"], receipt["buildId"]);
  // The receipt stores these paths relative to the version directory, while the service gets them
  // absolute. Each pair names the variable and the launch member it has to come from.
  const std::map<std::string, std::string> entry_points = {
      {"CALDERMOSS_RUNTIME_PYTHON", "pythonEntrypoint"},
      {"CALDERMOSS_RUNTIME_NODE", "nodeEntrypoint"},
      {"CALDERMOSS_ARTIFACT_RENDERER_CHROMIUM", "chromiumEntrypoint"},
      {"CALDERMOSS_RUNTIME_GIT", "gitEntrypoint"},
      {"CALDERMOSS_RUNTIME_GH", "ghEntrypoint"},
  };
  for (const auto& [variable, member] : entry_points) {
    // Reading a missing member of a const json object is undefined behaviour, hence the check
    // before the access. A fatal failure here leaves only this helper, and the calling test goes
    // on.
    ASSERT_TRUE(launch.contains(member)) << member;
    EXPECT_EQ(env[variable],
              std::filesystem::weakly_canonical(root / launch[member].get<std::string>()).string())
        << variable;
  }
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_PATH_ENTRIES"], path_list(root, launch["pathEntries"]));
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_LIBRARY_PATHS"], path_list(root, launch["libraryPaths"]));
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_CACHE_ROOTS"], path_list(root, launch["cacheRoots"]));
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_FONT_CONFIG"],
            std::filesystem::weakly_canonical(root / launch["fontConfigPath"].get<std::string>())
                .string());
  // The caller checks the first start on a fresh data directory, where nothing was there to
  // repair.
  EXPECT_EQ(env["CALDERMOSS_RUNTIME_REPAIR_OCCURRED"], "0");
  for (const char* file :
       {"CALDERMOSS_RUNTIME_TASK_TOOL_CATALOG", "CALDERMOSS_RUNTIME_PYTHON_BOOTSTRAP"}) {
    const std::filesystem::path p = env[file].get<std::string>();
    EXPECT_TRUE(std::filesystem::is_regular_file(p)) << file << " " << p;
    // The added slash keeps a sibling directory from passing: with root /v/1.4.2-b7, a file under
    // /v/1.4.2-b70 shares the root's text but not the root followed by a slash.
    EXPECT_TRUE(p.string().starts_with(root.string() + "/")) << file << " " << p;
  }
  const std::string preview = env["CALDERMOSS_PREVIEW_PATH"];
  // The bundled git's directory has to come first in the search path, so that it wins over a git
  // found later. It is taken from the resolved path, so for a linked entry point it is the
  // directory of the link's target.
  EXPECT_TRUE(preview.starts_with(
      std::filesystem::weakly_canonical(root / launch["gitEntrypoint"].get<std::string>())
          .parent_path()
          .string()))
      << preview;
}

TEST_F(RuntimeSetupInstallE2E, AFreshStartInstallsTheEmbeddedBundleAndTheNextStartReusesIt) {
  const json manifest = embedded_manifest();
  const std::string key = version_key(manifest);
  const auto store = runtime_store(box_);
  const auto version_dir = store / "versions" / key;
  // These three outlive the block below because the second start is compared with what the first
  // one left.
  Identity installed;
  std::string root;
  std::filesystem::path uses_path;
  {
    ASSERT_NO_FATAL_FAILURE(start_app());
    const json ready = ready_with_service_on_runtime();
    ASSERT_TRUE(is_ready(ready)) << ready.dump();
    EXPECT_EQ(ready["progress"], 1.0);
    EXPECT_EQ(ready["activeBundleVersion"], manifest["bundleVersion"]);
    EXPECT_EQ(ready["candidateBundleVersion"], nullptr);
    EXPECT_EQ(ready["errorCode"], nullptr);
    EXPECT_EQ(ready["canRetry"], false);
    EXPECT_EQ(ready["canRepair"], false);

    ASSERT_TRUE(std::filesystem::is_regular_file(store / "active.json"));
    const std::string receipt_text = test_support::read_file(store / "active.json");
    // Member order is checked on the raw text, since a parsed json object keeps its members sorted
    // by name and would lose the order in the file.
    EXPECT_EQ(
        member_order(receipt_text, ""),
        (std::vector<std::string>{"schemaVersion", "bundleVersion", "buildId", "versionKey",
                                  "previousVersionKey", "target", "appCompatibility", "launch"}));
    const json receipt = json::parse(receipt_text);
    EXPECT_EQ(receipt["schemaVersion"], 2);
    EXPECT_EQ(receipt["bundleVersion"], manifest["bundleVersion"]);
    EXPECT_EQ(receipt["buildId"], manifest["build"]["id"]);
    EXPECT_EQ(receipt["versionKey"], key);
    // Nothing was active before a first installation, so there is no earlier version to name.
    EXPECT_EQ(receipt["previousVersionKey"], nullptr);
    EXPECT_EQ(receipt["target"], (json{{"os", "linux"}, {"arch", "x64"}}));
    EXPECT_EQ(receipt["appCompatibility"], manifest["appCompatibility"]);
    EXPECT_TRUE(empty_directory(store / "staging"));
    ASSERT_TRUE(std::filesystem::is_directory(version_dir));

    const auto launches = launch_environments(box_);
    ASSERT_FALSE(launches.empty());
    // The last launch is the one to look at: on a slow machine an earlier one may have started
    // while setup was still pending, without the runtime's variables.
    expect_launch_material(launches.back(), version_dir, receipt);

    // The status is written after the change is made, so the file may follow a moment later.
    json state;
    // Parsing runs with exceptions off. Text that is not yet complete JSON gives a discarded
    // value, which is no object, so the poll simply looks again.
    EXPECT_TRUE(test_support::eventually([&] {
      state = json::parse(test_support::read_file(store / "setup-state.json"), nullptr, false);
      return state.is_object() && state["status"] == "ready";
    })) << state.dump();
    EXPECT_EQ(state["progress"], 1.0);
    // The running application recorded its use of the version it runs on.
    std::vector<json> uses;
    for (const auto& entry : std::filesystem::directory_iterator(store)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("runtime-use-") && name.ends_with(".json")) {
        uses.push_back(json::parse(test_support::read_file(entry.path())));
        uses_path = entry.path();
      }
    }
    // Fatal because the next lines read uses[0]. More than one record would also mean that one
    // running application had registered its use twice.
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0]["key"], key);
    ASSERT_TRUE(uses[0]["owner"].is_object()) << uses[0].dump();
    // While the application runs, the owner is an object with an "active" member. After an orderly
    // exit it is the plain string "settled", as checked below.
    EXPECT_TRUE(uses[0]["owner"].contains("active")) << uses[0].dump();

    // Both commands must be refused while the runtime is ready, in agreement with canRetry and
    // canRepair being false above.
    for (const char* cmd : {"retry_runtime_setup", "repair_runtime_setup"}) {
      const json refused = bridge().call(cmd);
      EXPECT_EQ(refused["ok"], false) << cmd;
      EXPECT_EQ(refused["error"], kAlreadyRunning) << cmd;
    }
    // Taken while the first run is still up, so a change made to the directory during its exit
    // would show as well as one made by the second start.
    installed = identity(version_dir);
    root = launches.back()["CALDERMOSS_RUNTIME_ROOT"];
    stop_app();
    // An orderly exit ends the use it recorded.
    EXPECT_EQ(json::parse(test_support::read_file(uses_path))["owner"], "settled");
  }

  // The data directory is the same as before, so this start finds an active version and has
  // nothing to install.
  ASSERT_NO_FATAL_FAILURE(start_app());
  const json again = ready_with_service_on_runtime();
  ASSERT_TRUE(is_ready(again)) << again.dump();
  EXPECT_EQ(identity(version_dir), installed) << "the installed version was kept as it was";
  EXPECT_TRUE(empty_directory(store / "staging"));
  EXPECT_EQ(launch_environments(box_).back()["CALDERMOSS_RUNTIME_ROOT"], root);
  stop_app();
}

TEST_F(RuntimeSetupInstallE2E, TheStatusEventsFollowTheInstallationThroughToReady) {
  // Held until the page listens, so it sees the installation from its first figures on.
  ASSERT_NO_FATAL_FAILURE(start_app(/*hold_lock=*/true));
  // The generation of the service that came up pending is kept for the last wait of this test,
  // which concerns the service that follows it.
  const std::uint64_t pending = wait_healthy(bridge())["generation"];
  const json waiting = setup_status(bridge());
  ASSERT_FALSE(setup_gave_up(waiting)) << "the start-up run waits for the lock: " << waiting.dump();
  // Counting before the lock is released sets aside the events of the waiting phase. With 3 events
  // before and 20 at the end, the checks below see the last 17.
  const std::size_t before = setup_events(bridge()).size();
  release_lock();

  // Finalizing at 0.99 comes after extraction and verification, so once it is seen the list
  // already holds the events searched for below.
  ASSERT_TRUE(wait_setup_event(
      bridge(), before,
      [](const json& s) { return s["status"] == "finalizing" && s["progress"] == 0.99; },
      setup_gave_up));
  auto events = setup_events(bridge());
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  const auto extracting = std::find_if(events.begin(), events.end(),
                                       [](const json& s) { return s["status"] == "extracting"; });
  ASSERT_NE(extracting, events.end());
  EXPECT_EQ((*extracting)["progress"], 0.05);
  EXPECT_GT((*extracting)["requiredDiskBytes"].get<std::uint64_t>(), 0u) << "figures come first";
  EXPECT_GT((*extracting)["availableDiskBytes"].get<std::uint64_t>(), 0u);
  // Each search starts where the one before ended, so finding the event also proves the order of
  // the phases.
  const auto verifying = std::find_if(extracting, events.end(),
                                      [](const json& s) { return s["status"] == "verifying"; });
  ASSERT_NE(verifying, events.end());
  EXPECT_EQ((*verifying)["progress"], 0.9);
  double last = 0.0;
  // The range ends before the first verifying event. Any other status in between fails, and equal
  // figures in a row are accepted. Extraction moves from 0.05 up to at most 0.9, where verifying
  // begins.
  for (auto it = extracting; it != verifying; ++it) {
    const double p = (*it)["progress"];
    EXPECT_EQ((*it)["status"], "extracting");
    EXPECT_GE(p, last) << "progress never goes back";
    EXPECT_LE(p, 0.9);
    last = p;
  }
  // The ready event may follow it already.
  const auto finalizing = std::find_if(verifying, events.end(),
                                       [](const json& s) { return s["status"] == "finalizing"; });
  ASSERT_NE(finalizing, events.end());
  EXPECT_EQ((*finalizing)["activeBundleVersion"], embedded_manifest()["bundleVersion"]);

  // The service came up pending; it is moved onto the runtime once the run ends, and its first
  // healthy reply there makes the runtime ready.
  EXPECT_TRUE(wait_setup_event(bridge(), before, is_ready));
  wait_healthy(bridge(), pending);
  const auto launches = launch_environments(box_);
  // Exactly two launches are expected, one pending and one on the runtime. A third would mean a
  // restart without need.
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0]["CALDERMOSS_RUNTIME_SETUP_STATE"], "pending");
  EXPECT_EQ(launches[1]["CALDERMOSS_RUNTIME_SETUP_STATE"], "ready");
  stop_app();
}

TEST_F(RuntimeSetupInstallE2E, OfTwoRetriesAtOnceOneStartsTheRunAndTheOtherIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_app(/*hold_lock=*/true));
  const json busy = wait_setup_status(
      bridge(), [](const json& s) { return s["errorCode"] == "RUNTIME_INSTALL_IN_PROGRESS"; },
      setup_gave_up);
  // The wait also ends when setup gives up for some other reason, so both members are checked
  // again before the retries are sent.
  ASSERT_EQ(busy["status"], "failed") << busy.dump();
  ASSERT_EQ(busy["errorCode"], "RUNTIME_INSTALL_IN_PROGRESS") << "another process holds the lock";

  // The run one of them starts waits for the lock, so the other finds it running.
  bridge().send_call("retry_runtime_setup", json::object());
  bridge().send_call("retry_runtime_setup", json::object());
  const auto answers = bridge().wait_answers();
  ASSERT_GE(answers.size(), 2u);
  int started = 0;
  int refused = 0;
  // Only the last two answers belong to the retries, as earlier calls may have left theirs in the
  // container. std::prev by 2 needs the size asserted above.
  for (auto it = std::prev(answers.end(), 2); it != answers.end(); ++it) {
    const json& a = it->second;
    // The accepted retry answers with the status at the very start of its run, which is
    // "not_initialized". Which of the two calls wins is left open.
    if (a["ok"] == true && a["result"]["status"] == "not_initialized")
      ++started;
    if (a["ok"] == false && a["error"] == kAlreadyRunning)
      ++refused;
  }
  // Two accepted retries would count 2 and 0, and a refusal for another reason 1 and 0. Both
  // counts are needed to rule these out.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 1);

  // A fast run can pass its last step between two looks: ready comes only after it.
  release_lock();
  wait_setup_status(
      bridge(), [](const json& s) { return s["status"] == "finalizing" || is_ready(s); },
      setup_gave_up);
  stop_app();
}

// An update of this very build whose download had been cancelled: the start-up takes it over as
// the installation that is now active, once, and the next start leaves it as it is.
TEST_F(RuntimeSetupInstallE2E, AnUpdateRecordOfThisBuildIsTakenOverByTheActivationAtStart) {
  // The version, commit and runtime in the record are taken from the packaged requirement, which
  // makes it an update to the very build that is about to start.
  const auto requirement = runtime::requirements::packaged_requirement();
  ASSERT_TRUE(requirement) << requirement.error().code();
  const auto origins = updates::transaction_store::configured_origins();
  updates::transaction_state::TransactionRecord record;
  record.id = std::string(64, 'a');
  record.binding = {updates::catalog_contracts::Environment::staging,
                    "stable",
                    7,
                    std::string(64, 'c'),
                    requirement->app_version,
                    requirement->source_commit,
                    updates::catalog_contracts::kRunningTarget,
                    std::string(64, 'f'),
                    requirement->runtime};
  // The reference repeats the 7 and the catalogue digest of the binding, so both describe the same
  // catalogue.
  record.reference = {1, 7, updates::transaction_predecessor::catalog_url(origins.staging, 7),
                      record.binding.catalog_sha256};
  record.stage = updates::transaction_state::TransactionStage::failed;
  record.failure_code = "UPDATE_CANCELLED";
  std::filesystem::create_directories(box_.data_dir());
  // Replaces the directory's mode by 0700, which leaves access to the owner only.
  std::filesystem::permissions(box_.data_dir(), std::filesystem::perms::owner_all);
  {
    // The store lives in its own block so that it is closed before the application opens the same
    // file.
    auto store = updates::transaction_store::TransactionStore::open(box_.data_dir(), origins);
    ASSERT_TRUE(store) << updates::error::code(store.error());
    ASSERT_TRUE(store->write_with_installed_app(
        record, updates::transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
  }
  const auto file = box_.data_dir() / "app-updates" / "transaction.json";
  const std::string key = version_key(embedded_manifest());

  // Both starts must meet the same expectations: the first does the takeover, the second proves
  // that it is not repeated.
  for (int start = 0; start < 2; ++start) {
    ASSERT_NO_FATAL_FAILURE(start_app());
    const json ready = ready_with_service_on_runtime();
    ASSERT_TRUE(is_ready(ready)) << ready.dump();
    json stored;
    // The record is polled because the runtime can be ready before the takeover has been written.
    EXPECT_TRUE(test_support::eventually([&] {
      stored = json::parse(test_support::read_file(file), nullptr, false);
      return stored.is_object() && stored["stage"] == "activated";
    })) << stored.dump();
    EXPECT_EQ(stored["activation"]["activeKey"], key);
    EXPECT_EQ(stored["candidate"]["kind"], "installed") << "what runs now is the activated one";
    EXPECT_EQ(stored["candidate"]["key"], key);
    EXPECT_EQ(stored["failureCode"], nullptr);
    EXPECT_EQ(stored["retired"], nullptr);
    // The record written above and the one takeover account for 2. Another write at the second
    // start would raise it to 3.
    EXPECT_EQ(stored["revision"], 2) << "written once, at the first start";
    EXPECT_EQ(stored["binding"]["catalogSha256"], record.binding.catalog_sha256)
        << "the update's own members stay";
    stop_app();
  }
}

}  // namespace
}  // namespace caldermoss::app_harness
