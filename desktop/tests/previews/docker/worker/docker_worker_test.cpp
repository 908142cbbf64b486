// The Docker job worker over a real supervisor and the development agent service's Docker routes,
// with the owner launch, Docker and recovery stood in for.

#include "previews/docker/worker/docker_worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../vault/project_secrets/sidecar_fixture.hpp"
#include "data_folder/data_folder.hpp"
#include "previews/docker/ownership/docker_ownership.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_worker {
namespace {

namespace fs = std::filesystem;
namespace registry = docker_registry;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The identifiers have one fixed shape and are told apart by value. Both previews belong to the
// one project, so a filter by preview can pick one job while a filter by project picks both.
constexpr const char* kProject = "7a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kPreview = "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";
constexpr const char* kOtherPreview = "2c3d4e5f-6a7b-4c8d-ae9f-1a2b3c4d5e6f";
constexpr const char* kJob = "3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a";
constexpr const char* kSecondJob = "4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b";

constexpr const char* kClaim = "/project-previews/docker/native/claim";
constexpr const char* kComplete = "/project-previews/docker/native/complete";
constexpr const char* kClaimCleanup = "/project-previews/docker/native/claim-cleanup";
constexpr const char* kCompleteCleanup = "/project-previews/docker/native/complete-cleanup";
constexpr const char* kReady = "/project-previews/docker/native/ready";

// The grant leaves nativeGeneration null, yet the scope stored for a claimed job carries the
// worker's own generation. The 64-character digest matters: one test shortens it to 63 to get a
// grant that is refused.
Json grant(const std::string& job, const std::string& preview = kPreview) {
  return Json{{"jobRef", job},
              {"projectId", kProject},
              {"previewId", preview},
              {"attemptRef", nullptr},
              {"nativeGeneration", nullptr},
              {"sidecarGeneration", "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c"},
              {"configurationDigest", std::string(64, 'a')},
              {"workspace",
               {{"path", "/nowhere/project-previews/preview-1"},
                {"identity", {{"deviceId", "1"}, {"fileId", "2"}}},
                {"revision", std::string(40, 'b')}}},
              {"configuration",
               {{"services",
                 {{{"name", "web"},
                   {"image", "nginx:1"},
                   {"build", nullptr},
                   {"command", Json::array()},
                   {"environment", Json::object()},
                   {"dependsOn", Json::array()},
                   {"healthCommand", Json::array()},
                   {"temporaryDirectories", Json::array()}}}},
                {"endpoint", {{"service", "web"}, {"port", 80}}}}},
              {"port", 41000},
              {"approvedKeys", Json::array()},
              {"metadataRevision", nullptr},
              {"timeoutMs", nullptr}};
}

// Taken by value, so the caller's grant stays as it was. The three changes belong together: the
// approved key, the revision that the project_values step checks for, and an environment entry
// that names the key without holding its value.
Json with_secret(Json g) {
  g["approvedKeys"] = Json::array({"API_KEY"});
  g["metadataRevision"] = 3;
  g["configuration"]["services"][0]["environment"] = {
      {"API_KEY", {{"kind", "secret"}, {"key", "API_KEY"}}}};
  return g;
}

// Tests compare the worker's reports with this event. The recovery steps build it with the job's
// reference as receipt, so a report equal to stopped(kJob) must have come from recovering that
// job.
DockerEvent stopped(const std::string& receipt) {
  DockerEvent::Finished end;
  end.receiptRef = receipt;
  end.result = "stopped";
  end.cleanupConfirmed = true;
  return DockerEvent{end};
}

// Whether any file below `root` holds `needle`.
bool holds(const fs::path& root, std::string_view needle) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() &&
        test_support::read_file(entry.path()).find(needle) != std::string::npos)
      return true;
  }
  return false;
}

// What the stand-in steps saw.
struct Seen {
  std::mutex mutex;
  // A launch that was told to stop adds a second entry, "cancelled:" followed by its job ref, so
  // the size counts launches only as long as nothing has been cancelled.
  std::vector<std::string> launched;  // job refs
  std::vector<std::string> recovered;
  std::vector<std::string> retired;
  std::map<std::string, std::string> environment;
  std::string owner_root;
  std::set<std::string> failing;  // job refs whose recovery fails
};

class DockerWorkerTest : public caldermoss::testing::SidecarFixture {
 protected:
  // Both directories must exist first: app_data() uses fs::canonical, which throws on a missing
  // path. The variable is set here because the sidecar starts later, from make_worker() or from
  // the test itself.
  void SetUp() override {
    SidecarFixture::SetUp();
    fs::create_directories(jobs_dir());
    fs::create_directories(data_dir());
    ::setenv("DEV_SIDECAR_DOCKER_JOBS", jobs_dir().c_str(), 1);
  }
  void TearDown() override {
    // Release comes before the shutdown. A launch that ignores its stop watches this flag alone,
    // and the shutdown would otherwise wait for it until its limit. The steps also hold a bare
    // pointer to the fixture, so their work has to end while the fixture is still there.
    release->store(true);
    if (worker)
      (void)worker->shutdown_active();
    ::unsetenv("DEV_SIDECAR_DOCKER_JOBS");
    SidecarFixture::TearDown();
  }

  fs::path jobs_dir() const { return dir.path() / "jobs"; }
  // Canonical, because tests compare the owner root the worker passes on with job_dir() as plain
  // strings. A link in the temporary path would make two spellings of one folder differ.
  fs::path app_data() const { return fs::canonical(data_dir()); }
  fs::path job_dir(const std::string& job) const { return registry::root_of(app_data()) / job; }
  // The file is named after the job, so offering the same job again replaces its grant. A job
  // without a file has its claim refused.
  void offer(const std::string& job, const Json& g) {
    test_support::write_file(jobs_dir() / (job + ".json"), g.dump());
  }

  Steps steps() {
    Steps s;
    // The launch is recorded before it blocks, so a test can wait for launched() to grow and then
    // know that the job is running. The lock is dropped before the wait, or a second launch and
    // launched() itself would hang behind the first.
    s.launch = [this](DockerInit init, DockerHttp, std::stop_source cancel) {
      {
        std::lock_guard lock(seen->mutex);
        seen->launched.push_back(init.grant.jobRef);
        seen->owner_root = init.ownerRoot;
        for (const auto& [name, value] : init.environment)
          seen->environment[name] = std::string(value.reveal());
      }
      // A blocking launch runs until it is told to stop, or the test lets it go.
      while (block->load() && !cancel.stop_requested() && !release->load())
        std::this_thread::sleep_for(5ms);
      // Checked after the wait, so a job freed by release without a stop leaves no "cancelled:"
      // entry. Both ways out report success.
      if (cancel.stop_requested()) {
        std::lock_guard lock(seen->mutex);
        seen->launched.push_back("cancelled:" + init.grant.jobRef);
      }
      return std::expected<void, SourceFault>();
    };
    // Builds both recovery steps from one body. They differ only in the list they write to, which
    // lets a test tell whether the worker asked for the checkout to be retired as well.
    const auto recovery = [this](bool retire) {
      return [this, retire](const fs::path& job,
                            const std::string& project) -> std::expected<DockerEvent, SourceFault> {
        EXPECT_EQ(project, kProject);
        // The job directory's name is its reference, as job_dir() builds it.
        const std::string ref = job.filename().string();
        std::lock_guard lock(seen->mutex);
        (retire ? seen->retired : seen->recovered).push_back(ref);
        // Checked after the reference is recorded, so a recovery that fails still shows up as
        // attempted.
        if (seen->failing.contains(ref))
          return std::unexpected(SourceFault(SourceFault::Kind::ShutdownUnconfirmed));
        return stopped(ref);
      };
    };
    s.recover = recovery(false);
    s.recover_and_retire = recovery(true);
    s.settled = [](const fs::path&) { return std::expected<bool, SourceFault>(true); };
    // With the flag off, the job fails after its grant is stored but before any launch. The worker
    // then records "docker_unavailable" in the job's directory.
    s.select_daemon = [this](std::stop_token) -> std::expected<std::string, SourceFault> {
      if (!docker_available->load())
        return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
      return std::string(R"({"executable":"/usr/bin/docker"})");
    };
    s.capture_tools = [] {
      return std::expected<imports::source_import_runtime::NativeImportRuntime, SourceFault>();
    };
    // A plain grant has a null revision and would fail the check below, so this step also proves
    // that values are not fetched for a job without approved keys.
    s.project_values = [](const DockerGrant& g)
        -> std::expected<std::map<std::string, secret::SecretString>, std::string> {
      EXPECT_EQ(g.metadataRevision, 3);
      std::map<std::string, secret::SecretString> values;
      values.emplace("API_KEY", secret::SecretString::copy_of("s3cret-value"));
      return values;
    };
    return s;
  }

  // Fills in what the options leave empty, starting the sidecar if the test has not. A second call
  // replaces the fixture's worker, so a reference returned earlier must not be used afterwards.
  NativeDockerJobs& make_worker(WorkerOptions options = {}) {
    if (!supervisor)
      start_sidecar();
    if (!options.runtime)
      options.runtime = runtime;
    options.supervisor = supervisor;
    if (!options.app_data)
      options.app_data = app_data();
    // An empty recover step means the whole set is replaced. A test that changes a single step
    // must therefore start from steps(), or its change is lost here.
    if (!options.steps.recover)
      options.steps = steps();
    auto created = NativeDockerJobs::create(std::move(options));
    EXPECT_TRUE(created);
    worker = *created;
    return *worker;
  }

  void wake(const std::string& job, const std::string& preview = kPreview) {
    worker->requested(job, kProject, preview, supervisor->generation());
  }
  // Also true at once for a job that was refused and never became active. Tests therefore check
  // the launches or the requests as well, and not this alone.
  bool ends(const std::string& job) {
    return test_support::eventually([&] { return !worker->active(job); });
  }
  // Returns the parsed bodies sent to exactly this path, in the order received. The list grows
  // through the whole test, so loops compare it with a count taken beforehand.
  std::vector<Json> bodies(std::string_view path) {
    std::vector<Json> out;
    for (const auto& request : received()) {
      if (request.value("path", "") == path)
        out.push_back(Json::parse(request["body"].get<std::string>()));
    }
    return out;
  }
  std::vector<std::string> launched() {
    std::lock_guard lock(seen->mutex);
    return seen->launched;
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<std::atomic<bool>> block = std::make_shared<std::atomic<bool>>(false);
  // Nothing sets this back to false, so once it is true later launches in the same test do not
  // block either, whatever block says.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> docker_available = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<NativeDockerJobs> worker;
};

TEST_F(DockerWorkerTest, AJobIsClaimedLaunchedRecoveredAndCompleted) {
  offer(kJob, with_secret(grant(kJob)));
  auto& jobs = make_worker();
  wake(kJob);
  ASSERT_TRUE(ends(kJob));

  EXPECT_EQ(launched(), std::vector<std::string>{kJob});
  // Read without the lock: the job has ended, so its launch no longer writes.
  EXPECT_EQ(seen->owner_root, job_dir(kJob).string());
  EXPECT_EQ(seen->environment, (std::map<std::string, std::string>{{"API_KEY", "s3cret-value"}}));
  // Whole bodies are compared, so a field added to the claim, or a second claim, fails here.
  const Json claim{{"jobRef", kJob}, {"nativeGeneration", jobs.native_generation()}};
  EXPECT_EQ(bodies(kClaim), std::vector<Json>{claim});
  const auto completed = bodies(kComplete);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["event"], Json::parse(*stopped(kJob).write()));
  // The grant is kept with the job; the value never is.
  auto stored = registry::read_scope(job_dir(kJob));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->nativeGeneration, jobs.native_generation());
  EXPECT_TRUE(fs::is_directory(job_dir(kJob) / "payload"));
  EXPECT_FALSE(holds(data_dir(), "s3cret-value"));
}

TEST_F(DockerWorkerTest, AJobThatFailsBeforeLaunchIsStillRecoveredAndCompleted) {
  Json foreign = grant(kJob);
  foreign["nativeGeneration"] = "6a7b8c9d-0e1f-4a2b-8c3d-5e6f7a8b9c0d";
  Json invalid = grant(kJob);
  // One character short of the 64 that grant() uses.
  invalid["configurationDigest"] = std::string(63, 'a');
  const struct {
    const char* what;
    std::optional<Json> offered;  // none: the claim is refused
    bool docker;
    bool prelaunch_record;
    bool scope_record;
  } cases[] = {
      {"a grant issued to another process", foreign, true, false, false},
      {"a grant that does not validate", invalid, true, false, false},
      {"a grant of another preview", grant(kJob, kOtherPreview), true, false, false},
      {"a refused claim", std::nullopt, true, false, false},
      {"no Docker daemon", grant(kJob), false, true, true},
  };
  make_worker();
  for (const auto& c : cases) {
    // The cases share one worker and one job reference. Without this, the records of the case
    // before would still be there and the checks on files below would see them.
    fs::remove_all(registry::root_of(app_data()));
    fs::remove(jobs_dir() / (std::string(kJob) + ".json"));
    if (c.offered)
      offer(kJob, *c.offered);
    docker_available->store(c.docker);
    // Each case must add exactly one completion. After the third case, for example, the total is 3
    // and not 1.
    const std::size_t completes = bodies(kComplete).size();
    wake(kJob);
    ASSERT_TRUE(ends(kJob)) << c.what;
    EXPECT_TRUE(launched().empty()) << c.what;
    EXPECT_EQ(bodies(kComplete).size(), completes + 1) << c.what;
    // The request exists even when the claim is refused, so it does not depend on a grant. The
    // scope is there only in the last case, the one whose grant was accepted.
    EXPECT_TRUE(fs::exists(job_dir(kJob) / "request.json")) << c.what;
    EXPECT_EQ(fs::exists(job_dir(kJob) / "scope.json"), c.scope_record) << c.what;
    EXPECT_EQ(fs::exists(job_dir(kJob) / "prelaunch-failure.json"), c.prelaunch_record) << c.what;
    if (c.prelaunch_record) {
      // The file holds a JSON string, so the quotes are part of its content.
      EXPECT_EQ(test_support::read_file(job_dir(kJob) / "prelaunch-failure.json"),
                "\"docker_unavailable\"");
    }
  }
}

TEST_F(DockerWorkerTest, ARepeatedWakeUpForARunningJobDoesNothing) {
  offer(kJob, grant(kJob));
  block->store(true);
  make_worker();
  wake(kJob);
  // The second wake-up has to meet a running job. Without this wait it could arrive while the
  // first is still on its way to the launch.
  ASSERT_TRUE(test_support::eventually([&] { return launched().size() == 1; }));
  wake(kJob);
  release->store(true);
  ASSERT_TRUE(ends(kJob));
  EXPECT_EQ(bodies(kClaim).size(), 1u);

  // Later, the same job reference for another preview does not match its directory's request:
  // nothing is claimed.
  wake(kJob, kOtherPreview);
  ASSERT_TRUE(ends(kJob));
  EXPECT_EQ(bodies(kClaim).size(), 1u);
}

TEST_F(DockerWorkerTest, NoJobStartsWhileTheGateIsClosedOrAfterShutdownBegan) {
  offer(kJob, grant(kJob));
  auto& jobs = make_worker();
  ASSERT_TRUE(jobs.admission()->close());
  wake(kJob);
  EXPECT_FALSE(jobs.active(kJob));
  // Opened again so that the refusal below can come only from the shutdown and not from the gate.
  ASSERT_TRUE(jobs.admission()->reopen());
  EXPECT_TRUE(jobs.shutdown_active());
  wake(kJob);
  EXPECT_FALSE(jobs.active(kJob));
  // Covers both wake-ups: neither got as far as asking the agent service for the job.
  EXPECT_TRUE(bodies(kClaim).empty());
}

TEST_F(DockerWorkerTest, AJobThePoolWillNotRunLeavesNoEntryBehind) {
  offer(kJob, grant(kJob));
  start_sidecar();
  auto stopped = std::make_shared<async_runtime::Runtime>();
  stopped->shutdown();
  WorkerOptions options;
  options.runtime = stopped;
  // make_worker() fills in a runtime only when none is given, so the stopped one stays in place.
  auto& jobs = make_worker(std::move(options));
  wake(kJob);
  EXPECT_FALSE(jobs.active(kJob));
  // A saved job directory would also make this false, so the refused job leaves neither an entry
  // in memory nor a pending record on disk.
  EXPECT_EQ(jobs.update_idle(), true);
}

TEST_F(DockerWorkerTest, CancelStopsThePreviewsJobsOrTheWholeProjects) {
  offer(kJob, grant(kJob));
  offer(kSecondJob, grant(kSecondJob, kOtherPreview));
  block->store(true);
  auto& jobs = make_worker();
  wake(kJob);
  wake(kSecondJob, kOtherPreview);
  // Both jobs must be blocked in their launch first, so that each cancel below meets a running
  // job.
  ASSERT_TRUE(test_support::eventually([&] { return launched().size() == 2; }));

  jobs.cancel(kProject, std::string(kOtherPreview));
  ASSERT_TRUE(ends(kSecondJob));
  EXPECT_TRUE(jobs.active(kJob));
  // A project that owns none of the jobs: without a preview the cancel covers that whole project,
  // yet it must not reach this one.
  jobs.cancel("8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e", std::nullopt);
  EXPECT_TRUE(jobs.active(kJob));
  jobs.cancel(kProject, std::nullopt);
  ASSERT_TRUE(ends(kJob));
  const auto seen_launches = launched();
  EXPECT_EQ(
      std::count(seen_launches.begin(), seen_launches.end(), "cancelled:" + std::string(kJob)), 1);
}

TEST_F(DockerWorkerTest, IdleOnlyWithoutRunningOrPendingJobs) {
  offer(kJob, grant(kJob));
  block->store(true);
  auto& jobs = make_worker();
  // The result can also be an error, which equals neither true nor false. Each comparison here
  // therefore also proves that the question could be answered.
  EXPECT_EQ(jobs.update_idle(), true);
  wake(kJob);
  // Asked right after the wake-up with no wait, so the job has to count as running by the time
  // requested() returns.
  EXPECT_EQ(jobs.update_idle(), false);
  release->store(true);
  ASSERT_TRUE(ends(kJob));
  // The stand-in recovery leaves no final event, so the job directory is still pending.
  EXPECT_EQ(jobs.update_idle(), false);
  fs::remove_all(job_dir(kJob));
  EXPECT_EQ(jobs.update_idle(), true);
}

TEST_F(DockerWorkerTest, WithoutADataDirectoryNothingCanBeAnswered) {
  start_sidecar();
  WorkerOptions options;
  options.runtime = runtime;
  options.supervisor = supervisor;
  options.steps = steps();
  // Created directly, because make_worker() would fill in the missing data directory.
  auto created = NativeDockerJobs::create(std::move(options));
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->update_idle().error(), "Preview ownership unavailable.");
  EXPECT_EQ((*created)->recover_saved(std::nullopt, true).error(),
            "Preview ownership unavailable.");
}

TEST_F(DockerWorkerTest, ShutdownWaitsForJobsOnlyWithinItsLimit) {
  {
    // The block ends the use of this reference before make_worker() is called again below and
    // replaces the worker.
    auto& jobs = make_worker();
    EXPECT_TRUE(jobs.shutdown_active());
  }
  offer(kJob, grant(kJob));
  // A launch that ignores its stop.
  WorkerOptions options;
  options.shutdown_limit = 300ms;
  options.steps = steps();
  options.steps.launch = [this](DockerInit, DockerHttp, std::stop_source) {
    while (!release->load())
      std::this_thread::sleep_for(5ms);
    return std::expected<void, SourceFault>();
  };
  auto& jobs = make_worker(std::move(options));
  wake(kJob);
  // This launch records nothing in launched(), so the claim is the sign that the job is under way.
  ASSERT_TRUE(test_support::eventually([&] { return !bodies(kClaim).empty(); }));
  const auto begun = std::chrono::steady_clock::now();
  const auto ended = jobs.shutdown();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(),
            "Docker Preview jobs did not stop in time. Their cleanup runs at the next start.");
  // The limit is 300 ms. The 5 s bound leaves room for a slow machine and still catches a shutdown
  // that waits for the job, which would not end before release is set.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  release->store(true);
  ASSERT_TRUE(ends(kJob));
}

// A start recovers the saved jobs while holding each one's lock. A quit that comes meanwhile
// waits for that recovery within its limit and only then recovers what is left, and once it has
// begun no cleanup request begins a recovery of its own.
TEST_F(DockerWorkerTest, AShutdownWaitsForTheRecoveryAStartBegan) {
  offer(kJob, grant(kJob));
  // Saves a request without waking the job, so the start finds something to recover. The offer
  // above lets the agent service answer the cleanup claims at the end of each row.
  ASSERT_TRUE(registry::request(registry::root_of(app_data()), {kJob, kProject, kPreview}));
  const struct {
    const char* what;
    std::chrono::milliseconds limit;
    bool let_go_during_shutdown;
  } rows[] = {
      {"a recovery that ends while the shutdown waits", 60s, true},
      {"a recovery that outlasts the shutdown's limit", 300ms, false},
  };
  for (const auto& row : rows) {
    seen->recovered.clear();
    seen->retired.clear();
    // New flags for each row. The steps share ownership of them, so a recovery that outlasts its
    // row's shutdown still has valid flags to read.
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto let_go = std::make_shared<std::atomic<bool>>(false);
    WorkerOptions options;
    options.shutdown_limit = row.limit;
    options.steps = steps();
    // The start's recovery holds the job until the test lets it go; the shutdown's own meets
    // that hold as the job's lock refuses a second holder.
    options.steps.recover_and_retire =
        [this, held, let_go](const fs::path& job,
                             const std::string&) -> std::expected<DockerEvent, SourceFault> {
      held->store(true);
      while (!let_go->load() && !release->load())
        std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(seen->mutex);
        // Recorded before held is cleared. A test that has seen held go back to false can then
        // rely on the entry being in the list.
        seen->retired.push_back(job.filename().string());
      }
      held->store(false);
      return stopped(job.filename().string());
    };
    options.steps.recover = [this, held](
                                const fs::path& job,
                                const std::string&) -> std::expected<DockerEvent, SourceFault> {
      std::lock_guard lock(seen->mutex);
      // Writes "refused" when it meets the start's hold. A shutdown that did not wait would leave
      // that word in the list instead of the job's reference.
      seen->recovered.push_back(held->load() ? "refused" : job.filename().string());
      if (held->load())
        return std::unexpected(SourceFault(SourceFault::Kind::ShutdownUnconfirmed));
      return stopped(job.filename().string());
    };
    auto& jobs = make_worker(std::move(options));
    // Begins the start's recovery in the background. The wait below makes sure it holds the job
    // before the shutdown is called.
    jobs.register_generation(supervisor->generation());
    ASSERT_TRUE(test_support::eventually([&] { return held->load(); })) << row.what;

    // The shutdown blocks while it waits, so it runs on a thread of its own and leaves the test
    // free to let the recovery go.
    auto ended = std::async(std::launch::async, [&jobs] { return jobs.shutdown(); });
    // The recovery may be let go only once the shutdown has begun. Let go earlier, it could end
    // first and the row would prove nothing about waiting.
    ASSERT_TRUE(test_support::eventually([&] { return jobs.closing(); })) << row.what;
    if (row.let_go_during_shutdown)
      let_go->store(true);
    // Longer than the 60 s limit of the first row, so a shutdown that keeps to its limit has
    // returned by then.
    ASSERT_EQ(ended.wait_for(90s), std::future_status::ready) << row.what;
    const auto outcome = ended.get();
    // Frees the recovery of the second row, which is still holding the job after the shutdown has
    // given up.
    let_go->store(true);
    {
      std::lock_guard lock(seen->mutex);
      if (row.let_go_during_shutdown) {
        EXPECT_TRUE(outcome) << row.what << ": " << outcome.error();
        EXPECT_EQ(seen->recovered, std::vector<std::string>{kJob}) << row.what;
      } else {
        ASSERT_FALSE(outcome) << row.what;
        EXPECT_EQ(outcome.error(),
                  "Docker Preview jobs did not stop in time. Their cleanup runs at the next start.")
            << row.what;
        // After its limit the shutdown does not even try a recovery of its own, since a try would
        // have left an entry.
        EXPECT_TRUE(seen->recovered.empty()) << row.what;
      }
    }
    ASSERT_TRUE(test_support::eventually([&] { return !held->load(); })) << row.what;

    // A cleanup the agent service asks for now is left pending for it.
    const std::size_t answered = bodies(kCompleteCleanup).size();
    jobs.recover(kJob, kProject, supervisor->generation());
    ASSERT_TRUE(test_support::eventually([&] {
      return bodies(kCompleteCleanup).size() == answered + 1;
    })) << row.what;
    EXPECT_EQ(bodies(kCompleteCleanup).back()["event"]["reason"], "cleanup_pending") << row.what;
    std::lock_guard lock(seen->mutex);
    // Still the single entry from the start's recovery: the cleanup request was answered without
    // running the step again.
    EXPECT_EQ(seen->retired, std::vector<std::string>{kJob}) << row.what;
  }
}

TEST_F(DockerWorkerTest, SavedJobsOfOnePreviewAreRecoveredAndAFailureDoesNotStopTheRest) {
  auto& jobs = make_worker();
  const auto root = registry::root_of(app_data());
  const std::string third = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  ASSERT_TRUE(registry::request(root, {kJob, kProject, kPreview}));
  ASSERT_TRUE(registry::request(root, {kSecondJob, kProject, kOtherPreview}));
  ASSERT_TRUE(registry::request(root, {third, kProject, kPreview}));
  // This job shares its preview with the third one, so the filtered recovery has to try both
  // although one of them fails.
  seen->failing.insert(kJob);

  // True asks for the checkout to be retired too, so the references land in retired. The call
  // further down passes false and fills recovered instead.
  auto one = jobs.recover_saved(PreviewFilter{kProject, kPreview}, true);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(),
            "Previous Docker Preview cleanup is still pending. Retry after Docker is available.");
  // Compared as sets, because the order in which saved jobs are visited is not part of what is
  // tested.
  EXPECT_EQ(std::set<std::string>(seen->retired.begin(), seen->retired.end()),
            (std::set<std::string>{kJob, third}));
  EXPECT_TRUE(seen->recovered.empty());

  seen->failing.clear();
  // With no filter all three saved jobs are recovered, including the one of the other preview that
  // the first call left alone.
  ASSERT_TRUE(jobs.recover_saved(std::nullopt, false));
  EXPECT_EQ(seen->recovered.size(), 3u);
}

TEST_F(DockerWorkerTest, ANewLaunchHearsReadyAndSavedJobsAreRecovered) {
  auto& jobs = make_worker();
  ASSERT_TRUE(registry::request(registry::root_of(app_data()), {kJob, kProject, kPreview}));
  jobs.register_generation(supervisor->generation());
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->retired.size() == 1;
  }));
  const Json ready{{"nativeGeneration", jobs.native_generation()}};
  // Read without a wait of its own, so the ready message must have arrived by the time the
  // recovery was seen.
  EXPECT_EQ(bodies(kReady), std::vector<Json>{ready});
}

TEST_F(DockerWorkerTest, CleanupRequests) {
  const std::string unknown = "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
  offer(kJob, grant(kJob));
  // The agent service knows this job, but no request is saved for it here. The claim for its
  // cleanup succeeds while the worker has nothing on disk to recover.
  offer(unknown, grant(unknown));
  auto& jobs = make_worker();
  ASSERT_TRUE(registry::request(registry::root_of(app_data()), {kJob, kProject, kPreview}));

  // A saved job is recovered and its checkout retired.
  jobs.recover(kJob, kProject, supervisor->generation());
  // recover() returns before the cleanup is done, so each step waits for the number of completions
  // to reach the next value.
  ASSERT_TRUE(test_support::eventually([&] { return bodies(kCompleteCleanup).size() == 1; }));
  EXPECT_EQ(bodies(kCompleteCleanup)[0]["event"], Json::parse(*stopped(kJob).write()));
  {
    // The recovery writes it on a worker of its own.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->retired, std::vector<std::string>{kJob});
  }

  // Nothing of the job here, and no imported command that ran it: the cleanup stays pending.
  jobs.recover(unknown, kProject, supervisor->generation());
  ASSERT_TRUE(test_support::eventually([&] { return bodies(kCompleteCleanup).size() == 2; }));
  EXPECT_EQ(bodies(kCompleteCleanup)[1], (Json{{"jobRef", unknown},
                                               {"nativeGeneration", jobs.native_generation()},
                                               {"event",
                                                {{"kind", "finished"},
                                                 {"receiptRef", unknown},
                                                 {"result", "failed"},
                                                 {"exitCode", nullptr},
                                                 {"cleanupConfirmed", false},
                                                 {"trackedUnchanged", false},
                                                 {"reason", "cleanup_pending"}}}}));

  // A preview that ran as an imported command under that reference is settled by its jobs.
  const std::string imported = "9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
  offer(imported, grant(imported));
  // Declared outside the block below because the step of the second worker writes to it by
  // reference.
  std::vector<std::pair<std::string, std::string>> asked;
  {
    WorkerOptions options;
    options.runtime = runtime;
    options.supervisor = supervisor;
    options.app_data = app_data();
    options.steps = steps();
    options.steps.settle_imported = [&](const std::string& job, const std::string& preview) {
      std::lock_guard lock(seen->mutex);
      asked.emplace_back(job, preview);
      return true;
    };
    auto settling = NativeDockerJobs::create(std::move(options));
    ASSERT_TRUE(settling);
    (*settling)->recover(imported, kProject, supervisor->generation());
    ASSERT_TRUE(test_support::eventually([&] { return bodies(kCompleteCleanup).size() == 3; }));
  }
  {
    std::lock_guard lock(seen->mutex);
    // recover() is given no preview, so the one passed to the step must come from the answer to
    // the cleanup claim.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{imported, kPreview}}));
  }
  const Json settled = bodies(kCompleteCleanup)[2]["event"];
  EXPECT_EQ(settled["result"], "failed");
  EXPECT_EQ(settled["reason"], "runtime_failed");
  EXPECT_EQ(settled["cleanupConfirmed"], true);
  // The receipt is a new identifier of 36 characters, while the pending cleanup above repeats the
  // job's own reference.
  EXPECT_NE(settled["receiptRef"], imported);
  EXPECT_EQ(settled["receiptRef"].get<std::string>().size(), 36u);

  // A claim that names another project, or a preview that is no identifier, ends it silently.
  const struct {
    const char* what;
    Json reply;
  } mismatches[] = {
      {"another project",
       {{"jobRef", kJob},
        {"projectId", "8d9e0f1a-2b3c-4d4e-9f5a-6b7c8d9e0f1a"},
        {"previewId", kPreview}}},
      {"another job", {{"jobRef", unknown}, {"projectId", kProject}, {"previewId", kPreview}}},
      {"a preview that is no identifier",
       {{"jobRef", kJob}, {"projectId", kProject}, {"previewId", "preview"}}},
  };
  for (const auto& c : mismatches) {
    Json answer = route("POST", kClaimCleanup, 200, c.reply);
    // The prepared answer serves one claim. Later claims get the agent service's usual reply
    // again, which the last cleanup below depends on.
    answer["times"] = 1;
    routes(Json::array({answer}));
    const std::size_t claims = bodies(kClaimCleanup).size();
    jobs.recover(kJob, kProject, supervisor->generation());
    ASSERT_TRUE(test_support::eventually([&] {
      return bodies(kClaimCleanup).size() == claims + 1;
    })) << c.what;
  }
  // Each mismatch had its claim and nothing more: the next cleanup is the next one completed.
  jobs.recover(unknown, kProject, supervisor->generation());
  ASSERT_TRUE(test_support::eventually([&] { return bodies(kCompleteCleanup).size() >= 4; }));
  const auto completed = bodies(kCompleteCleanup);
  // Three cleanups were completed before the mismatches, so this one is the fourth. The mismatches
  // all used another job, so a completion sent for one of them would change the count or the
  // reference at index 3.
  ASSERT_EQ(completed.size(), 4u);
  EXPECT_EQ(completed[3]["jobRef"], unknown);
}

// The data folder moved aside, then another folder put at its path (a copy of the home, a
// restore), then a link there: what the jobs look up of a job's records, and the data directory
// set-up gives them, stay in the folder this process holds.
TEST(HeldDataFolder, TheJobsLookInTheFolderHeldWhateverIsAtItsPath) {
  const test_support::TempDir tmp;
  // The temporary folder is resolved and the name added afterwards, because the data folder does
  // not exist yet and fs::canonical needs an existing path.
  const fs::path data = fs::canonical(tmp.path()) / "data";
  const fs::path aside = tmp.path() / "aside";
  const fs::path other = fs::canonical(tmp.path()) / "other";
  const std::string ref = "0b6f2a55-1c3e-4d8a-9f21-7e4c5a6b8d90";
  const auto job = registry::root_of(data) / ref;
  fs::create_directories(job);
  test_support::write_file(job / docker_ownership::kOwnerRecord, "{}");
  // Opened before the rename: an open descriptor stays with its directory when that is moved,
  // which is what lets the lookups below succeed.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  fs::rename(data, aside);

  const auto exists = [&](std::string_view name) {
    auto found = docker_ownership::record_exists(job, name);
    EXPECT_TRUE(found) << name;
    return found && *found;
  };
  EXPECT_TRUE(exists(docker_ownership::kOwnerRecord)) << "moved aside";
  EXPECT_EQ(NativeDockerJobs::app_data_of(data), data) << "moved aside";
  // Nothing is at the path now, so the record found above cannot have been read through it.
  EXPECT_FALSE(fs::exists(data));

  // Another copy's folder at the path, whose job has a scope and no owner.
  fs::create_directories(registry::root_of(other) / ref);
  // The reverse of the held folder, which has an owner record and no scope. A lookup that went
  // through the path would get both answers below wrong.
  test_support::write_file(registry::root_of(other) / ref / registry::kScopeFile, "{}");
  fs::rename(other, data);
  EXPECT_TRUE(exists(docker_ownership::kOwnerRecord)) << "another folder at the path";
  EXPECT_FALSE(exists(registry::kScopeFile)) << "another folder at the path";
  const auto scope = registry::read_scope(job);
  // A missing scope is a success with no value, not an error. Read at the path, the other folder's
  // scope file would have been found.
  EXPECT_TRUE(scope && !*scope) << "read at the path";

  fs::rename(data, other);
  fs::create_directory_symlink(other, data);
  // The path must come back as given. Resolving it would follow the link and hand the jobs the
  // other folder.
  EXPECT_EQ(NativeDockerJobs::app_data_of(data), data) << "a link at the path";
  EXPECT_EQ(NativeDockerJobs::app_data_of(tmp.path() / "data/../other"), other)
      << "a path outside the folder held is resolved";
}

}  // namespace
}  // namespace caldermoss::previews::docker_worker
