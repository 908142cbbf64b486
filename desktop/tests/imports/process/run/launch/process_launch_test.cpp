/*
 * Runs guard children end to end and checks how they are started, recorded, capped, cancelled and
 * settled. A GuardStart test takes a child from child_owner(), moves it with a launch into
 * start(), and looks at the driver's pending fault, since a refused start still returns a driver.
 * When the start went through, drain() reads the events up to the exit or fault, and finish() then
 * settles the guard. The Plain tests go through plain(), which makes its own child and returns the
 * collected output or an error. Each test has its own Processes, so the lists of children and
 * retained guards start empty.
 */
#include "imports/process/run/launch/process_launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "file_access/private_records.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"
#include "launch_fixture.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_launch {
namespace {

namespace fs = std::filesystem;
using guard_stream_types::StreamEvent;
using EK = StreamEvent::Kind;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

// `last` holds the exit or fault that ended the reading, and stays empty if the channel closed or
// the time ran out first.
struct Drained {
  std::string out;
  std::optional<StreamEvent> last;
};

// Ends the command's input and reads events to the end.
Drained drain(StreamDriver& driver) {
  Drained d;
  EXPECT_TRUE(driver.end(false));
  // The limit covers the whole drain. Each receive waits 100ms at most, so the limit is noticed
  // even when no event arrives.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < limit) {
    auto item = driver.events().receive(
        async_runtime::Deadline::after(async_runtime::steady_clock(), 100ms));
    if (!item) {
      if (item.error() == async_runtime::ChannelError::closed)
        break;
      // Any error but a closed channel, such as a receive that timed out, only means nothing has
      // come yet.
      continue;
    }
    if (!*item)
      break;
    if ((*item)->kind == EK::stdout_data)
      d.out += (*item)->data;
    // Output is collected from stdout alone, and nothing is read after the first exit or fault.
    if ((*item)->kind == EK::exit || (*item)->kind == EK::fault) {
      d.last = **item;
      break;
    }
  }
  return d;
}

Environment plain_environment() {
  Environment env;
  env.emplace("PATH", secret::SecretString::copy_of("/usr/bin:/bin"));
  return env;
}

TEST(GuardStart, TheChildSeesOnlyTheLaunchEnvironmentAndRecordsItsIntent) {
  launch_fixture::Processes p;
  ::setenv("CALDERMOSS_PARENT_ONLY", "leaked", 1);
  auto child = p.processes().child_owner().value();
  // The path and the intent's bytes are taken now, because start() is given both child and launch
  // by move.
  const fs::path guard_path = child.path();
  auto launch = p.launch("/usr/bin/env", {});
  const auto intent = launch.intent.write().value();
  auto driver = p.processes().start(std::move(child), std::move(launch));
  ASSERT_FALSE(driver.pending_fault());
  auto run = drain(driver);
  ::unsetenv("CALDERMOSS_PARENT_ONLY");

  // The launch's environment, and the mark of the guard's job by which whatever the program
  // leaves running is found.
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("CALDERMOSS_JOB_MARK=[0-9a-f]{32}\nPATH=/usr/bin:/bin\n")))
      << run.out;
  ASSERT_TRUE(run.last);
  EXPECT_EQ(run.last->kind, EK::exit);
  EXPECT_EQ(run.last->code, 0);
  auto settled = driver.finish(10s);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->shutdownConfirmed && settled->cleanupConfirmed);
  EXPECT_EQ(
      file_access::private_records::read_record_bytes(guard_path, guard_stream_entry::kIntentFile),
      intent);
}

TEST(GuardStart, AGuardIsStartedOnceAndNeverAfterItSettled) {
  launch_fixture::Processes p;
  // A guard whose intent record already exists: refused, nothing runs.
  {
    auto child = p.processes().child_owner().value();
    const fs::path guard_path = child.path();
    ASSERT_TRUE(file_access::private_records::write_record_bytes(
        guard_path, guard_stream_entry::kIntentFile, "{}"));
    // The fault is left on the driver rather than thrown, and the record must still read "{}"
    // afterwards: a start never overwrites the intent of an earlier one.
    auto driver = p.processes().start(std::move(child), p.launch("/bin/true", {}));
    ASSERT_TRUE(driver.pending_fault());
    EXPECT_EQ(file_access::private_records::read_record_bytes(guard_path,
                                                              guard_stream_entry::kIntentFile),
              "{}");
  }
  // A settled guard: refused before anything is written.
  {
    auto child = p.processes().child_owner().value();
    const fs::path guard_path = child.path();
    ASSERT_TRUE(child.finish_stopped());
    auto driver = p.processes().start(std::move(child), p.launch("/bin/true", {}));
    ASSERT_TRUE(driver.pending_fault());
    EXPECT_EQ(driver.pending_fault()->kind(), Kind::EvidenceIncomplete);
    EXPECT_FALSE(fs::exists(guard_path / guard_stream_entry::kIntentFile));
  }
}

TEST(GuardStart, AFirstLineOverTheLimitIsNeverWrittenAndTheGuardSettlesAsStopped) {
  launch_fixture::Processes p;
  auto child = p.processes().child_owner().value();
  // Measure the line with an empty value, then grow the value to land one byte past the limit.
  auto probe = p.launch("/bin/true", {}, {{"BIG", ""}});
  guard_stream_entry::GuardInit init{child.path().string(), child.binding(), std::move(probe)};
  // The count leaves out the last byte of the line. With a base of 1000, the value gets
  // kMaxLineBytes - 999 bytes and the counted line comes to kMaxLineBytes + 1. This holds because
  // each 'v' adds one byte and the second launch differs from the probe only in its fresh
  // launchRef, which must be of the same length.
  const std::size_t base = init.line().value().size() - 1;
  const std::size_t over = guard_stream_types::kMaxLineBytes + 1 - base;
  auto launch = p.launch("/bin/true", {}, {{"BIG", std::string(over, 'v')}});
  auto driver = p.processes().start(std::move(child), std::move(launch));
  ASSERT_TRUE(driver.pending_fault());
  EXPECT_EQ(driver.pending_fault()->kind(), Kind::LimitExceeded);
  driver.close_input();
  // The child never had its line, so the parent may settle the guard itself.
  auto settled = driver.finish(10s);
  ASSERT_TRUE(settled) << source_fault::json_name(settled.error().kind());
  EXPECT_TRUE(settled->cleanupConfirmed);
}

TEST(GuardStart, AFirstLineOfExactlyTheLimitIsDelivered) {
  launch_fixture::Processes p;
  auto child = p.processes().child_owner().value();
  auto probe = p.launch("/bin/true", {}, {{"BIG", ""}});
  guard_stream_entry::GuardInit init{child.path().string(), child.binding(), std::move(probe)};
  const std::size_t base = init.line().value().size() - 1;
  // One byte less than in the test above: base + exact is kMaxLineBytes itself, which is still
  // accepted.
  const std::size_t exact = guard_stream_types::kMaxLineBytes - base;
  auto driver = p.processes().start(std::move(child),
                                    p.launch("/bin/true", {}, {{"BIG", std::string(exact, 'v')}}));
  ASSERT_FALSE(driver.pending_fault());
  // No program can be given a value that large, so the child ends with a fault; that it settles
  // its own guard shows it read the line.
  auto run = drain(driver);
  ASSERT_TRUE(run.last);
  EXPECT_TRUE(driver.finish(10s));
}

TEST(ChildOwner, EachChildGetsItsOwnMarkerRecordAndEntry) {
  launch_fixture::Processes p;
  auto& processes = p.processes();
  auto first = processes.child_owner().value();
  auto second = processes.child_owner().value();
  ASSERT_EQ(processes.children.size(), 2u);
  EXPECT_NE(processes.children[0].processGrant.markerRef,
            processes.children[1].processGrant.markerRef);
  for (std::size_t i = 0; i < 2; ++i) {
    // A child's binding is its owner's with only the marker replaced, so every other field must
    // match.
    auto expected = processes.owner.binding();
    expected.processGrant.markerRef = processes.children[i].processGrant.markerRef;
    EXPECT_EQ(processes.children[i], expected);
    // The record lies in the owner's directory, not in the child's own.
    auto record = file_access::private_records::read_record<source_guard::GuardBinding>(
        processes.owner.path(), child_record_name(processes.children[i]));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, expected);
  }
  EXPECT_EQ(first.path(), processes.owner.payload().value() / kChildGuards /
                              processes.children[0].processGrant.markerRef);
  EXPECT_EQ(second.binding(), processes.children[1]);
}

TEST(Plain, CollectsTheOutputAndTheExitCodeOfOneCommand) {
  launch_fixture::Processes p;
  // printf writes no final newline, so the path from `pwd` follows "two" directly. An exit code of
  // 3 is still a result: `out` holds a value and no fault.
  auto out = p.processes().plain("/bin/sh", {"-c", "printf 'one\\ntwo'; pwd; exit 3"},
                                 plain_environment(), p.work(), 30000);
  ASSERT_TRUE(out) << source_fault::json_name(out.error().kind());
  EXPECT_EQ(out->stdout_bytes, "one\ntwo" + p.work().string() + "\n");
  EXPECT_EQ(out->code, 3);
  EXPECT_FALSE(out->fault);
  EXPECT_TRUE(p.processes().retained.empty());
  // The entry stays in children after the command has ended, while retained is empty because the
  // guard settled.
  ASSERT_EQ(p.processes().children.size(), 1u);
}

TEST(Plain, OutputIsCappedAndACommandPassingTheCapIsCancelled) {
  launch_fixture::Processes p;
  const std::string exact = "head -c 4194304 /dev/zero | tr '\\0' a";
  auto full = p.processes().plain("/bin/sh", {"-c", exact}, plain_environment(), p.work(), 60000);
  ASSERT_TRUE(full) << source_fault::json_name(full.error().kind());
  // Output of exactly the cap is kept whole and is no reason to cancel.
  EXPECT_EQ(full->stdout_bytes.size(), kMaxLocalOutput);
  EXPECT_EQ(full->code, 0);

  // `yes` never ends by itself, so the command has to be stopped from outside.
  auto over = p.processes().plain("/bin/sh", {"-c", "yes aaaaaaaaaaaaaaaa"}, plain_environment(),
                                  p.work(), 60000);
  ASSERT_TRUE(over) << source_fault::json_name(over.error().kind());
  EXPECT_LE(over->stdout_bytes.size(), kMaxLocalOutput);
  // An empty code passes too, since a cancelled command need not have an exit code.
  EXPECT_NE(over->code, std::optional<std::int32_t>(0));
}

TEST(Plain, ACancelledJobStartsNothing) {
  launch_fixture::Processes p;
  p.revoke();
  auto out = p.processes().plain("/bin/true", {}, plain_environment(), p.work(), 30000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Kind::Cancelled);
  // The child guard stays as made, for the run's cleanup.
  ASSERT_EQ(p.processes().children.size(), 1u);
  EXPECT_TRUE(fs::is_directory(p.processes().owner.payload().value() / kChildGuards /
                               p.processes().children[0].processGrant.markerRef));
}

TEST(Plain, AChildThatIgnoresTheCancelIsRetainedUnconfirmed) {
  launch_fixture::Processes p;
  test_support::TempDir scratch;
  // Stands in for a guard child that reads its lines and never ends.
  const fs::path stubborn = scratch.path() / "stubborn";
  const fs::path seen = scratch.path() / "seen";
  {
    // The inner scope closes the script before it is run. Otherwise its text might not be written
    // yet, and Linux can refuse to execute a file that is open for writing.
    std::ofstream script(stubborn);
    script << "#!/bin/sh\nread line\n: > " << seen.string() << "\nexec /bin/sleep 60\n";
  }
  fs::permissions(stubborn, fs::perms::owner_all);
  p.processes().executable = stubborn;
  // Together far shorter than the script's 60 second sleep, so the waits run out while the child
  // is still alive.
  p.processes().timings = {.finish = 200ms, .cancel = 300ms, .poll = 20ms};
  // plain() blocks this thread, so another one revokes the job, and only once `seen` shows that
  // the child has read its line. Revoked earlier, the job would start nothing and end as
  // Cancelled. The stop check lets the jthread's destructor join promptly if the file never
  // appears.
  std::jthread revoke([&](std::stop_token stop) {
    if (test_support::eventually([&] { return stop.stop_requested() || fs::exists(seen); }))
      p.revoke();
  });
  auto out = p.processes().plain("/bin/true", {}, plain_environment(), p.work(), 30000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Kind::ShutdownUnconfirmed);
  EXPECT_EQ(p.processes().retained.size(), 1u);
}

}  // namespace
}  // namespace caldermoss::imports::process_launch
