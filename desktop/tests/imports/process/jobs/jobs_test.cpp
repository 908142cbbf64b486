// The job table, the service's refusals and its ready request.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "imports/process/jobs/process_jobs.hpp"
#include "process_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_jobs {
namespace {

using process_fixture::Json;
namespace fixture = grant_fixture;

// Checks how the job service admits requested references, runs a worker for each and keeps or
// drops the job by its outcome, and how it announces its native generation to the agent service.
// The `JobsTest` cases use a runtime without an agent service, mostly with a worker that holds
// jobs live until the test lets go. A job leaves the table once it is finished as released; an
// unreleased one stays and keeps the service from being idle. The `ReadyTest` cases start a
// sidecar and read its recorded requests, most of them together with what was written to stderr.
std::string ref(int n) {
  return fmt::format("{:08x}-0000-4000-8000-000000000000", n);
}

// A worker that holds every job until told to let go, then releases it or not.
class HeldWorkers {
 public:
  // The returned worker keeps a pointer to this object, which must therefore outlive every job
  // that runs it.
  JobWorker worker(bool release = true) {
    return [this, release](const JobRequest& request) {
      // Counted before the wait, so `started()` includes jobs that are still held.
      started_.fetch_add(1);
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wakeups and also lets a worker that arrives after `open()`
      // pass without waiting.
      cv_.wait(lock, [this] { return open_; });
      // `finish` runs service code. Unlocking first keeps the other woken workers from queueing
      // behind it for this mutex.
      lock.unlock();
      request.service->finish(request.job_ref, request.job, release);
    };
  }
  void open() {
    {
      // Setting the flag under the mutex means a worker cannot check it, find it false and then
      // miss the notification before it sleeps. Nothing sets it back, so later jobs are not held.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int started() const { return started_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  // Atomic because tests read it without the mutex while workers are counting.
  std::atomic<int> started_{0};
};

class JobsTest : public ::testing::Test {
 protected:
  // Held workers are let go first, since a job stuck in its wait could not return while the
  // runtime shuts down. One test has already shut the runtime down, so a second shutdown must be
  // harmless.
  void TearDown() override {
    workers.open();
    runtime->shutdown();
  }
  std::shared_ptr<NativeImportProcessJobs> service(JobWorker worker) {
    JobsOptions options;
    options.selections = selections;
    options.runtime = runtime;
    options.worker = std::move(worker);
    return NativeImportProcessJobs::create(std::move(options));
  }

  std::shared_ptr<async_runtime::Runtime> runtime = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<source_registry::SourceSelections> selections =
      std::make_shared<source_registry::SourceSelections>();
  platform::App app = process_fixture::make_app(nullptr);
  HeldWorkers workers;
};

TEST_F(JobsTest, RefusesSilentlyWhatItCannotOwn) {
  auto jobs = service(workers.worker());
  const char* not_refs[] = {
      "1d7c5e2a-4b3f-4c1d-9e8f-0a1b2c3d4e5",   // short
      "1d7c5e2a4b3f-4c1d-9e8f-0a1b2c3d4e5fa",  // a dash missing
      "1d7c5e2a-4b3f-9c1d-9e8f-0a1b2c3d4e5f",  // version 9
      "1d7c5e2a-4b3f-4c1d-7e8f-0a1b2c3d4e5f",  // variant 7
  };
  for (const char* text : not_refs)
    jobs->requested(app, text, 1);
  EXPECT_EQ(jobs->jobs().size(), 0u);

  // These two are accepted although their version and variant digits would be refused in other
  // references. The repeated one adds no second entry, so the table holds 2.
  jobs->requested(app, "00000000-0000-0000-0000-000000000000", 1);
  jobs->requested(app, "ffffffff-ffff-ffff-ffff-ffffffffffff", 1);
  jobs->requested(app, "ffffffff-ffff-ffff-ffff-ffffffffffff", 1);
  EXPECT_EQ(jobs->jobs().size(), 2u);
  // The table stops at 64 entries. With 2 present, `ref(0)` to `ref(61)` fill it and the last
  // eight are dropped without an error.
  for (int i = 0; i < 70; ++i)
    jobs->requested(app, ref(i), 1);
  EXPECT_EQ(jobs->jobs().size(), 64u);
  ASSERT_TRUE(test_support::eventually([&] { return workers.started() == 64; }));
  EXPECT_EQ(jobs->update_idle().value(), false);

  // The running jobs are left alone; once released they leave the table.
  workers.open();
  ASSERT_TRUE(test_support::eventually([&] { return jobs->jobs().size() == 0; }));
  EXPECT_EQ(jobs->update_idle().value(), true);
  // The count is still 64 after the table has emptied: dropped requests are not kept for later.
  EXPECT_EQ(workers.started(), 64);
}

TEST_F(JobsTest, AClosedGateOrTableRegistersNothing) {
  auto jobs = service(workers.worker());
  // A closed gate refuses the request outright; reopening it does not bring `ref(1)` back, as the
  // final count of one started worker shows.
  ASSERT_TRUE(jobs->jobs().admission()->close());
  jobs->requested(app, ref(1), 1);
  EXPECT_EQ(jobs->jobs().size(), 0u);
  ASSERT_TRUE(jobs->jobs().admission()->reopen());

  jobs->requested(app, ref(2), 1);
  // Shutdown asks the live job to stop and refuses new ones, but the job keeps its entry until its
  // worker finishes.
  ASSERT_TRUE(jobs->begin_shutdown());
  EXPECT_TRUE(jobs->jobs().get(ref(2))->stop_requested());
  jobs->requested(app, ref(3), 1);
  EXPECT_EQ(jobs->jobs().size(), 1u);
  workers.open();
  ASSERT_TRUE(test_support::eventually([&] { return jobs->update_idle().value(); }));
  EXPECT_EQ(workers.started(), 1);
}

TEST_F(JobsTest, AnUnreleasedJobStaysAndBlocksItsReference) {
  std::atomic<int> runs{0};
  auto jobs = service([&](const JobRequest& request) {
    runs.fetch_add(1);
    // An exception from the worker must end the job as unreleased, just like an explicit `finish`
    // with false, and must not leave waiters hanging.
    if (request.job_ref == ref(1))
      throw std::runtime_error("worker failed");
    request.service->finish(request.job_ref, request.job, false);
  });
  jobs->requested(app, ref(1), 1);
  jobs->requested(app, ref(2), 1);
  for (const auto& r : {ref(1), ref(2)}) {
    auto job = jobs->jobs().get(r);
    ASSERT_TRUE(job);
    // The worker runs on the runtime, so the outcome can be read only after the job has ended.
    ASSERT_TRUE(job->wait(
        async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(20))));
    EXPECT_FALSE(job->released());
  }
  // The finished job still holds its reference, so this request starts no worker and `runs` stays
  // at 2.
  jobs->requested(app, ref(1), 1);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(jobs->jobs().size(), 2u);
  EXPECT_EQ(jobs->update_idle().value(), false);
}

TEST_F(JobsTest, AJobThatNeverRunsStaysUnreleased) {
  auto jobs = service(workers.worker());
  // With the runtime already down the worker cannot start. The job is still registered, and it
  // must be finished by the time `requested` returns, as the test does not wait for it.
  runtime->shutdown();
  jobs->requested(app, ref(1), 1);
  auto job = jobs->jobs().get(ref(1));
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->finished());
  EXPECT_FALSE(job->released());
  EXPECT_EQ(workers.started(), 0);
}

TEST_F(JobsTest, RevokeStopsOnlyJobsBoundToTheImport) {
  auto jobs = service(workers.worker());
  jobs->requested(app, ref(1), 1);
  jobs->requested(app, ref(2), 1);
  jobs->requested(app, ref(3), 1);
  // The held worker keeps each job in the table, so `get` still finds it here. The second job is
  // bound to a different identifier and the third to none; revoking must leave both running.
  jobs->jobs().get(ref(1))->bind(fixture::kImport);
  jobs->jobs().get(ref(2))->bind(fixture::kProject);
  jobs->revoke(fixture::kImport);
  EXPECT_TRUE(jobs->jobs().get(ref(1))->stop_requested());
  EXPECT_FALSE(jobs->jobs().get(ref(2))->stop_requested());
  EXPECT_FALSE(jobs->jobs().get(ref(3))->stop_requested());
}

TEST_F(JobsTest, ARetainedProcessKeepsTheServiceBusy) {
  auto jobs = service(workers.worker());
  // What a retained run holds is not this service's business: an empty handle stands for it.
  jobs->retain(ref(1), std::shared_ptr<RetainedProcess>(static_cast<RetainedProcess*>(nullptr),
                                                        [](RetainedProcess*) {}));
  // The handle counts as retained even though its pointer is null. Taking the retained handles
  // empties the list, and with no jobs in the table the service is idle again.
  EXPECT_EQ(jobs->update_idle().value(), false);
  EXPECT_EQ(jobs->take_retained().size(), 1u);
  EXPECT_EQ(jobs->update_idle().value(), true);
}

TEST_F(JobsTest, APreviewIsSettledFromItsFilesOnlyWhenNoLiveJobHoldsIt) {
  std::vector<std::string> asked;
  JobsOptions options;
  // The generation supplied here is the one expected as the last argument of the settle callback.
  options.selections = std::make_shared<source_registry::SourceSelections>(
      [] { return std::optional(fixture::kNative); });
  options.runtime = runtime;
  options.worker = workers.worker();
  options.processes_root = "/nowhere/processes";
  options.settle_preview = [&](const std::filesystem::path& root, const std::string& job,
                               const std::string& preview,
                               const std::string& native) -> std::expected<bool, SourceFault> {
    asked.push_back(root.string() + " " + job + " " + preview + " " + native);
    // Success every time, so a false result from the service shows that it refused by itself
    // without asking.
    return true;
  };
  auto jobs = NativeImportProcessJobs::create(std::move(options));
  jobs->requested(app, ref(1), 1);
  // `ref(1)` is still held by its worker, so its files must not be consulted. `ref(2)` was never
  // requested and goes to the callback.
  EXPECT_FALSE(jobs->settle_preview(ref(1), "p"));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(jobs->settle_preview(ref(2), "p"));
  EXPECT_EQ(asked,
            std::vector<std::string>{"/nowhere/processes " + ref(2) + " p " + fixture::kNative});
}

class ReadyTest : public process_fixture::ProcessFixture {};

TEST_F(ReadyTest, AnnouncesTheNativeGenerationAndReportsOnlyARefusal) {
  constexpr const char* kReady = "/project-imports/process/native/ready";
  Json third = ack();
  // The reply is otherwise a good acknowledgement; a single unknown member is enough to have it
  // reported.
  third["result"]["extra"] = 1;
  const struct {
    const char* what;
    Json reply;
    // Whether a line on stderr is expected. Being accepted decides it: a reply that is accepted
    // but not current stays silent.
    bool reported;
  } cases[] = {
      {"accepted but no longer current", ack(true, false), false},
      {"current but not accepted", ack(false, true), true},
      {"a third member", third, true},
      {"a refusal", refusal(), true},
  };
  Json all = Json::array();
  for (const auto& c : cases)
    all.push_back(answer(kReady, c.reply));
  routes(all);
  start_sidecar();
  JobsOptions options;
  options.selections = selections;
  options.runtime = runtime;
  options.processes_root = root();
  auto jobs = NativeImportProcessJobs::create(std::move(options));
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Runs to completion before returning, so its output falls inside the capture.
    jobs->register_now(supervisor, supervisor->generation());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.reported ? "Native process ownership could not be registered.\n" : "")
        << c.what;
  }
  const auto sent = raw_bodies(kReady);
  // One request per call: a refused or malformed reply is not followed by a retry.
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0], R"({"nativeGeneration":")" + fixture::kNative + R"("})");

  // Another launch's generation is never sent to.
  ::testing::internal::CaptureStderr();
  jobs->register_now(supervisor, supervisor->generation() + 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Native process ownership could not be registered.\n");
  // The count has not grown, so the mismatch was noticed before anything was sent.
  EXPECT_EQ(raw_bodies(kReady).size(), std::size(cases));
}

TEST_F(ReadyTest, AFailedSweepIsReportedAndTheReadyRequestStillGoes) {
  start_sidecar();
  JobsOptions options;
  options.selections = selections;
  options.runtime = runtime;
  options.processes_root = root();
  // Stands in for the cleanup of old process files and always fails, to show that the failure does
  // not hold back the announcement.
  options.sweep = [](const std::filesystem::path&) -> std::expected<void, SourceFault> {
    return std::unexpected(SourceFault(SourceFault::Kind::AccessDenied));
  };
  auto jobs = NativeImportProcessJobs::create(std::move(options));
  ::testing::internal::CaptureStderr();
  jobs->register_now(supervisor, supervisor->generation());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Temporary process files could not be fully cleaned; owned files remain available "
            "for the next startup.\n");
  EXPECT_EQ(bodies("/project-imports/process/native/ready").size(), 1u);
}

TEST_F(ReadyTest, AnAgentServiceOnAPendingRuntimeIsNotTold) {
  routes(Json::array({answer("/project-imports/process/native/ready", ack())}));
  start_sidecar();
  auto app = process_fixture::make_app(supervisor);
  // A runtime of its own lets the test shut it down before reading the log, so a request still
  // under way is less likely to be overlooked.
  auto own = std::make_shared<async_runtime::Runtime>();
  JobsOptions options;
  options.selections = selections;
  options.runtime = own;
  auto jobs = NativeImportProcessJobs::create(std::move(options));
  // This agent service was started without the managed runtime.
  ASSERT_FALSE(supervisor->launch_facts(supervisor->generation()).on_ready_runtime);
  jobs->register_generation(app, supervisor->generation());
  own->shutdown();
  EXPECT_TRUE(bodies("/project-imports/process/native/ready").empty());
}

TEST_F(ReadyTest, NoNativeGenerationNoRequest) {
  start_sidecar();
  JobsOptions options;
  // Yields no generation. That is not treated as a failure: nothing is sent and nothing is
  // reported.
  options.selections = std::make_shared<source_registry::SourceSelections>(
      [] { return std::optional<std::string>(); });
  options.runtime = runtime;
  auto jobs = NativeImportProcessJobs::create(std::move(options));
  ::testing::internal::CaptureStderr();
  jobs->register_now(supervisor, supervisor->generation());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(bodies("/project-imports/process/native/ready").empty());
}

}  // namespace
}  // namespace caldermoss::imports::process_jobs
