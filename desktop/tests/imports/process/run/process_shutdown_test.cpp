/*
 * Drives process_shutdown::shutdown over a job service and checks when it confirms the end with
 * true and when it answers false. The service is opened on the same processes root as the
 * fixture's runs, so a process that one run retained can be handed to a new service through
 * retain(). An exit still pending is sent again from the record on disk, and the job under the
 * same id is released by it. A record that cannot be relied on, or a job left unreleased, makes
 * the answer false.
 */
#include "imports/process/jobs/shutdown/process_shutdown.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "run_test_fixture.hpp"

namespace caldermoss::imports::process_run {
namespace {

using process_jobs::NativeImportProcessJobs;

class ShutdownTest : public RunFixture {
 protected:
  std::shared_ptr<NativeImportProcessJobs> service() {
    process_jobs::JobsOptions options;
    options.selections = selections;
    options.processes_root = root();
    return NativeImportProcessJobs::create(std::move(options));
  }

  // A finished run whose exit the agent service did not take: it is retained with the exit
  // staged and on disk.
  std::shared_ptr<process_jobs::RetainedProcess> unacknowledged_exit() {
    // The poll brings the end of input, which lets the program exit. The 500 on the append is what
    // keeps that exit pending instead of acknowledged.
    routes(Json::array({answer(kPoll, batch(Json::array({end_input(1)}))),
                        answer(kPoll, batch(Json::array()), 100000), answer(kAppend, ack(), 2),
                        route("POST", kAppend, 500, Json::object())}));
    start_sidecar();
    // The cat keeps the shell alive until its input ends, so the exit follows the end input from
    // the poll.
    auto c = context(work_.grant("/bin/sh", {"-c", R"(echo '{"t":"hi"}'; cat >/dev/null)"}));
    auto finished = run_granted(std::move(c));
    EXPECT_TRUE(finished && !*finished);
    EXPECT_EQ(retained_.size(), 1u);
    // A failed EXPECT goes on, and gtest's ASSERT macros need a void function, so an empty list is
    // turned into null here and the callers assert on it.
    if (retained_.empty())
      return nullptr;
    EXPECT_EQ(retained_[0].first, grant_fixture::kJob);
    return retained_[0].second;
  }
  fs::path terminal(const process_jobs::RetainedProcess& p) const {
    return p.delivery->directory() / process_delivery::kTerminalFile;
  }
};

TEST_F(ShutdownTest, NothingToDoIsAConfirmedShutdown) {
  auto jobs = service();
  EXPECT_EQ(process_shutdown::shutdown(*jobs), true);
}

TEST_F(ShutdownTest, ARetainedExitIsResentFromItsRecordAndTheJobReleased) {
  auto process = unacknowledged_exit();
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->delivery->pending());
  const std::string on_disk = test_support::read_file(terminal(*process));

  auto jobs = service();
  auto job = jobs->jobs().insert(grant_fixture::kJob);
  ASSERT_TRUE(job);
  job->store_outcome(false);
  jobs->retain(grant_fixture::kJob, process);
  // The append is acknowledged from here on, where the run met a 500.
  routes(Json::array({answer(kAppend, ack(), 10)}));

  // Its child's end was confirmed before the exit was sent, so nothing is held for it.
  EXPECT_TRUE(process->processes.retained.empty());
  EXPECT_EQ(process_shutdown::shutdown(*jobs), true);
  EXPECT_TRUE(jobs->retained_empty());
  EXPECT_TRUE(job->released());
  EXPECT_FALSE(jobs->jobs().get(grant_fixture::kJob));
  // The last body must match the file byte for byte; a record parsed and written out in another
  // form would fail.
  const auto raw = raw_bodies(kAppend);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), on_disk);
}

TEST_F(ShutdownTest, AnUntrustworthyTerminalRecordKeepsTheRunRetained) {
  auto process = unacknowledged_exit();
  ASSERT_TRUE(process);
  const fs::path file = terminal(*process);
  const std::string original = test_support::read_file(file);
  struct Case {
    const char* what;
    std::function<void()> change;
    SourceFault::Kind expected;
  };
  // The cases run in this order on one file: the second takes back the group's read bit set by the
  // first, and the third keeps those permissions while it replaces the content.
  const std::vector<Case> cases = {
      {"readable by the group",
       [&] {
         fs::permissions(file,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       },
       SourceFault::Kind::UnsafePath},
      {"over its size limit",
       [&] {
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
         // 2097153 is 2 * 1024 * 1024 + 1. The temporary stream closes at the end of the
         // statement, so the bytes are in the file before the resend reads it.
         std::ofstream(file, std::ios::trunc) << std::string(2097153, ' ');
       },
       SourceFault::Kind::LimitExceeded},
      {"another record than the one pending",
       [&] {
         auto other = Json::parse(original);
         other["event"]["exitCode"] = 7;
         std::ofstream(file, std::ios::trunc) << other.dump();
       },
       SourceFault::Kind::EvidenceIncomplete},
  };
  for (const auto& c : cases) {
    c.change();
    auto resent = process_shutdown::resend_terminal(*process);
    ASSERT_FALSE(resent) << c.what;
    EXPECT_EQ(resent.error().kind(), c.expected) << c.what;
  }
  // The file still holds the third case's record, with exit code 7, when the shutdown tries it.
  auto jobs = service();
  jobs->retain(grant_fixture::kJob, process);
  EXPECT_EQ(process_shutdown::shutdown(*jobs), false);
  EXPECT_FALSE(jobs->retained_empty());
}

TEST_F(ShutdownTest, AnUnreleasedJobMakesTheShutdownUnconfirmed) {
  auto jobs = service();
  auto job = jobs->jobs().insert(grant_fixture::kJob);
  ASSERT_TRUE(job);
  // The job has an outcome, but no retained process whose resend could release it.
  job->store_outcome(false);
  EXPECT_EQ(process_shutdown::shutdown(*jobs), false);
}

// A job that does not end keeps the shutdown unconfirmed, and does not hold it past its wait: the
// application's exit has limits of its own, and the job goes on by itself.
TEST_F(ShutdownTest, AJobThatDoesNotEndIsLeftOnceTheWaitIsOver) {
  auto jobs = service();
  auto job = jobs->jobs().insert(grant_fixture::kJob);
  ASSERT_TRUE(job);
  auto ended = std::async(std::launch::async, [&] {
    return process_shutdown::shutdown(*jobs, process_shutdown::kChildFinish,
                                      std::chrono::milliseconds(200));
  });
  const bool in_time = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Ended either way, so that a shutdown that waits for it returns.
  job->store_outcome(true);
  // A failed ASSERT returns at once, and the future of std::async blocks in its destructor until
  // its thread is done, so the outcome has to be stored before this line.
  ASSERT_TRUE(in_time) << "the shutdown waited for the job";
  EXPECT_EQ(ended.get(), false);
}

}  // namespace
}  // namespace caldermoss::imports::process_run
