// One job from its claim to its release, against the development agent service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "imports/process/jobs/worker/process_worker.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "process_fixture.hpp"
#include "projects/deletion/settlement/settlement.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_worker {
namespace {

using process_fixture::Json;
using process_jobs::NativeImportProcessJobs;
namespace fixture = grant_fixture;

constexpr const char* kClaim = "/project-imports/process/native/claim";
constexpr const char* kAppend = "/project-imports/process/native/append";

class WorkerTest : public process_fixture::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    options.run_granted =
        [this](const process_jobs::GrantedRun& run) -> std::expected<bool, std::string> {
      granted.fetch_add(1);
      EXPECT_EQ(run.grant.common.jobRef, fixture::kJob);
      EXPECT_EQ(run.job->bound_import_ref(), fixture::kImport);
      EXPECT_EQ(run.processes_root, root());
      return run_result;
    };
    options.late_task_removal = [this](const platform::App&, const std::string& project,
                                       const std::string& task,
                                       const std::string& run) -> std::expected<void, std::string> {
      late_checks.fetch_add(1);
      EXPECT_EQ(project, fixture::kProject);
      EXPECT_EQ(task, fixture::kTask);
      EXPECT_EQ(run, "run-1");
      return late_result;
    };
  }
  void TearDown() override {
    job_runtime->shutdown();
    jobs.reset();
    ProcessFixture::TearDown();
  }

  // Starts the agent service, then runs job `kJob` to its end.
  process_jobs::SharedJob run(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    start_sidecar();
    app.emplace(process_fixture::make_app(supervisor));
    process_jobs::JobsOptions jobs_options;
    jobs_options.selections = selections;
    jobs_options.processes_root = root();
    jobs_options.runtime = job_runtime;
    jobs_options.worker = worker(options);
    jobs_options.exchange_limit = limit;
    jobs = NativeImportProcessJobs::create(std::move(jobs_options));
    jobs->requested(*app, fixture::kJob, supervisor->generation());
    auto job = jobs->jobs().get(fixture::kJob);
    EXPECT_TRUE(job);
    if (job) {
      EXPECT_TRUE(job->wait(
          async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(30))));
    }
    return job;
  }
  // Back to no agent service, no application and no service, for the next case of a table.
  void restart() {
    TearDown();
    app.reset();
    supervisor.reset();
    runtime = std::make_shared<async_runtime::Runtime>();
    job_runtime = std::make_shared<async_runtime::Runtime>();
    std::filesystem::remove(dir.path() / "log.jsonl");
  }
  // A released job leaves the table just after its outcome is stored.
  bool leaves_table() const {
    return test_support::eventually([&] { return !registered(); });
  }
  bool registered() const { return jobs->jobs().get(fixture::kJob) != nullptr; }
  std::filesystem::path claim() const { return root() / "claims" / fixture::kJob; }

  WorkerOptions options;
  std::expected<bool, std::string> run_result = std::unexpected(std::string("not launched"));
  std::expected<void, std::string> late_result;
  std::atomic<int> granted{0};
  std::atomic<int> late_checks{0};
  std::optional<platform::App> app;
  std::shared_ptr<NativeImportProcessJobs> jobs;
  // The jobs' own threads, so a test can wait for them without stopping the supervisor's.
  std::shared_ptr<async_runtime::Runtime> job_runtime = std::make_shared<async_runtime::Runtime>();
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(WorkerTest, ACommandThatNeverLaunchedIsReportedAsOneExit) {
  routes(Json::array({answer(kClaim, ok(fixture::grant()))}));
  auto job = run();
  EXPECT_TRUE(job->released());
  EXPECT_TRUE(leaves_table());
  EXPECT_EQ(granted.load(), 1);

  EXPECT_EQ(raw_bodies(kClaim),
            std::vector<std::string>{R"({"jobRef":")" + fixture::kJob +
                                     R"(","nativeGeneration":")" + fixture::kNative + R"("})"});
  const auto appended = bodies(kAppend);
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0]["sequence"], 1);
  const Json& exit = appended[0]["event"];
  EXPECT_EQ(exit["kind"], "exit");
  EXPECT_EQ(exit["exitCode"], 1);
  EXPECT_TRUE(exit["signal"].is_null());
  EXPECT_TRUE(exit["shutdownConfirmed"].get<bool>());
  EXPECT_TRUE(exit["cleanupConfirmed"].get<bool>());
  EXPECT_TRUE(exit["consumerReceipt"].is_null());
  EXPECT_FALSE(exit.contains("executionReceiptRef"));

  for (const char* name : {"reserved.json", "decision.json", "process-terminal.json"})
    EXPECT_EQ(mode_of(claim() / name), 0600u) << name;
  EXPECT_EQ(test_support::read_file(claim() / "process-terminal.json"), raw_bodies(kAppend)[0]);
  const Json decision = Json::parse(test_support::read_file(claim() / "decision.json"));
  EXPECT_EQ(decision["kind"], "never_launched");
  EXPECT_EQ(exit["settlementRef"], decision["settlement_ref"]);
  // Released with its agent service still current: no late removal to look for.
  EXPECT_EQ(late_checks.load(), 0);
}

TEST_F(WorkerTest, ClaimsThatHandNothingOverReleaseTheJob) {
  Json slow = answer(kClaim, ok(fixture::grant()));
  slow["delayMs"] = 1500;
  Json invalid = fixture::grant();
  invalid["importRevision"] = 0;
  const struct {
    const char* what;
    Json route;
  } cases[] = {
      {"a refusal", answer(kClaim, refusal())},
      {"no answer in time", slow},
      {"an invalid grant", answer(kClaim, ok(invalid))},
      {"a server error", route("POST", kClaim, 500, Json::object())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    routes(Json::array({c.route}));
    auto job = run(std::chrono::milliseconds(300));
    EXPECT_TRUE(job->released());
    EXPECT_TRUE(leaves_table());
    EXPECT_EQ(granted.load(), 0);
    EXPECT_TRUE(bodies(kAppend).empty());
    EXPECT_TRUE(std::filesystem::exists(claim() / "reserved.json"));
    restart();
  }
}

TEST_F(WorkerTest, AGrantForAnotherJobOrInstanceIsHeld) {
  for (const auto& grant :
       {fixture::grant(fixture::kTask), fixture::grant(fixture::kJob, fixture::kTask)}) {
    routes(Json::array({answer(kClaim, ok(grant))}));
    auto job = run();
    EXPECT_FALSE(job->released());
    EXPECT_TRUE(registered());
    EXPECT_EQ(jobs->update_idle().value(), false);
    EXPECT_EQ(granted.load(), 0);
    EXPECT_FALSE(job->bound_import_ref());
    restart();
  }
}

TEST_F(WorkerTest, TheGrantedRunDecidesTheRelease) {
  routes(Json::array({answer(kClaim, ok(fixture::grant()))}));
  run_result = false;
  late_result = std::unexpected(std::string("no receipts"));
  ::testing::internal::CaptureStderr();
  auto job = run();
  // The late-removal check runs after the outcome is stored; the worker's thread ends with it.
  ASSERT_TRUE(test_support::eventually([&] { return late_checks.load() == 1; }));
  job_runtime->shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Late task shutdown could not be checked; owned files remain retained.\n");
  EXPECT_FALSE(job->released());
  EXPECT_TRUE(registered());
  EXPECT_TRUE(bodies(kAppend).empty());
}

TEST_F(WorkerTest, ALateRemovalThatCannotBeListedIsReported) {
  options.late_task_removal = deletion::settlement::recover_late_task_removal;
  routes(Json::array({answer(kClaim, ok(fixture::grant())),
                      route("GET", "/removals", 503, Json{{"message", "Not yet."}})}));
  run_result = false;
  ::testing::internal::CaptureStderr();
  run();
  // The check runs after the outcome is stored; the worker's thread ends with it.
  job_runtime->shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Late task shutdown could not be checked; owned files remain retained.\n");
}

TEST_F(WorkerTest, AReleasedRunLeavesTheTable) {
  routes(Json::array({answer(kClaim, ok(fixture::grant()))}));
  run_result = true;
  auto job = run();
  EXPECT_TRUE(job->released());
  EXPECT_TRUE(leaves_table());
  EXPECT_EQ(late_checks.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(claim() / "decision.json"));
}

// A run killed while its claim waited leaves the reservation behind; the next run claims the same
// job under its own generation instead of holding it unreleased for good.
TEST_F(WorkerTest, AReservationLeftByAnEarlierRunIsTakenOver) {
  const std::string earlier = "3f9e7a4c-6d5b-4e3f-9a0b-2c3d4e5f6a7b";
  ASSERT_TRUE(source_guard::claims::prepare(root(), fixture::kJob, earlier));
  routes(Json::array({answer(kClaim, refusal())}));
  auto job = run();
  EXPECT_TRUE(job->released());
  EXPECT_TRUE(leaves_table());
  ASSERT_EQ(bodies(kClaim).size(), 1u);
  EXPECT_EQ(bodies(kClaim)[0]["nativeGeneration"], fixture::kNative);
  const Json reserved = Json::parse(test_support::read_file(claim() / "reserved.json"));
  EXPECT_EQ(reserved["nativeGeneration"], fixture::kNative);
}

TEST_F(WorkerTest, AReservationThatCannotBeMadeSendsNothing) {
  // The job's own claim is taken by a file: its folders are the app's, its reservation is not.
  std::filesystem::create_directories(claim().parent_path());
  for (const auto& folder : {root(), claim().parent_path()})
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  test_support::write_file(claim(), "");
  routes(Json::array({answer(kClaim, ok(fixture::grant()))}));
  auto job = run();
  EXPECT_FALSE(job->released());
  EXPECT_TRUE(registered());
  EXPECT_TRUE(bodies(kClaim).empty());
}

// A processes folder that others may read is not the app's private folder: nothing is reserved
// or launched in it, and the job is claimed only to be answered with its refusal, as over.
TEST_F(WorkerTest, AJobBesideARefusedProcessesFolderIsAnsweredWithItsRefusal) {
  std::filesystem::create_directories(root());
  std::filesystem::permissions(root(), std::filesystem::perms::owner_all |
                                           std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  routes(Json::array({answer(kClaim, ok(fixture::grant()))}));
  auto job = run();
  EXPECT_TRUE(job->released());
  EXPECT_EQ(granted.load(), 0);
  EXPECT_EQ(bodies(kClaim).size(), 1u);
  const auto appended = bodies(kAppend);
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0]["sequence"], 1);
  EXPECT_EQ(appended[0]["event"],
            (Json{{"kind", "fault"}, {"code", "unavailable"}, {"shutdownConfirmed", true}}));
  EXPECT_TRUE(std::filesystem::is_empty(root()));
}

}  // namespace
}  // namespace caldermoss::imports::process_worker
