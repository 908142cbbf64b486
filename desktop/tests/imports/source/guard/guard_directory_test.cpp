#include "imports/source/guard/guard_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guard_fixture.hpp"
#include "test_support/test_support.hpp"
#include "text/ascii.hpp"

namespace source_guard = caldermoss::imports::source_guard;
using Kind = caldermoss::source_fault::SourceFault::Kind;

namespace {

source_guard::BootReader boot(const std::string& id) {
  return [id]() -> std::expected<std::string, source_guard::SourceFault> { return id; };
}

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class GuardTest : public ::testing::Test {
 protected:
  source_guard::GuardDirectory create(const source_guard::GuardBinding& b,
                                      const std::string& boot_id) {
    auto made =
        source_guard::GuardDirectory::create(root_, b, guard_fixture::runtime(), boot(boot_id));
    EXPECT_TRUE(made) << (made ? "" : made.error().fault.user_text());
    return std::move(*made);
  }

  caldermoss::test_support::TempDir temp_;
  std::filesystem::path base_ = temp_.path();
  std::filesystem::path root_ = base_ / "processes";
};

const std::set<std::string> kCreated = {"intent.json", "payload", "payload-owner.json",
                                        "boot-owner.json"};

TEST_F(GuardTest, CreateSettleAndCleanLeaveExactlyTheRecords) {
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  EXPECT_EQ(entries(guard.path()), kCreated);
  EXPECT_EQ(std::filesystem::status(root_).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(guard.path() / "payload").permissions(),
            std::filesystem::perms::owner_all);

  auto payload = guard.held_payload();
  ASSERT_TRUE(payload);
  std::ofstream(guard.path() / "payload" / "work.txt") << "job material";
  std::filesystem::create_directories(guard.path() / "payload" / "a" / "b");

  auto settled = guard.confirm_settlement(false);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->scope, source_guard::GuardSettlementScope::owned_process_group_v1);
  const std::string first = slurp(guard.path() / "settlement.json");
  auto again = guard.confirm_settlement(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(slurp(guard.path() / "settlement.json"), first);

  auto cleaned = guard.retry_cleanup();
  ASSERT_TRUE(cleaned);
  EXPECT_TRUE(cleaned->cleanupConfirmed);
  auto expected = kCreated;
  expected.erase("payload");
  expected.insert({"settlement.json", "cleanup-settlement.json"});
  EXPECT_EQ(entries(guard.path()), expected);

  // Idempotent: a cleaned guard returns its cleanup settlement without writing.
  auto repeat = guard.retry_cleanup();
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->settlementRef, cleaned->settlementRef);
  EXPECT_EQ(entries(guard.path()), expected);
  auto recovered = source_guard::recover_current(guard);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(*recovered);
}

TEST_F(GuardTest, CreateRefusesExistingGuardAndBadInput) {
  auto b = guard_fixture::binding();
  std::filesystem::create_directory(root_);
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(root_ / b.processGrant.markerRef);
  auto taken = source_guard::GuardDirectory::create(root_, b, guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().fault.kind(), Kind::EvidenceIncomplete);
  EXPECT_TRUE(entries(root_ / b.processGrant.markerRef).empty());

  auto zero_fence = guard_fixture::binding("7f1c2d3e-4b5a-4c6d-8e7f-000000000009");
  zero_fence.fence = 0;
  auto bad =
      source_guard::GuardDirectory::create(root_, zero_fence, guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fault.kind(), Kind::EvidenceIncomplete);
  EXPECT_FALSE(std::filesystem::exists(root_ / zero_fence.processGrant.markerRef));

  auto missing_parent = source_guard::GuardDirectory::create(
      base_ / "no" / "root", guard_fixture::binding(), guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().fault.kind(), Kind::EvidenceIncomplete);
}

TEST_F(GuardTest, RootReachedThroughLinkOrOpenToOthersIsRefused) {
  std::filesystem::create_directory(base_ / "real");
  std::filesystem::permissions(base_ / "real", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(base_ / "real", root_);
  auto linked = source_guard::GuardDirectory::create(root_, guard_fixture::binding(),
                                                     guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().fault.kind(), Kind::UnsafePath);
  EXPECT_TRUE(entries(base_ / "real").empty());

  std::filesystem::permissions(base_ / "real", std::filesystem::perms::owner_all |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec);
  auto open = source_guard::GuardDirectory::create(base_ / "real", guard_fixture::binding(),
                                                   guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().fault.kind(), Kind::UnsafePath);
}

TEST_F(GuardTest, SweepSettlesEarlierBootAndLeavesEverythingElse) {
  auto old_guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  auto live_guard = create(guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a",
                                                  "9b1c2d3e-4b5a-4c6d-9e7f-00000000000b"),
                           guard_fixture::kBootB);
  // An escaped process left a link in the payload pointing out of it.
  std::filesystem::create_directory(base_ / "outside");
  std::ofstream(base_ / "outside" / "keep.txt") << "keep";
  std::filesystem::create_directory_symlink(base_ / "outside",
                                            old_guard.path() / "payload" / "escape");
  std::filesystem::create_directory(root_ / "not-a-guard");
  std::ofstream(root_ / "notes.txt") << "n";

  ASSERT_TRUE(source_guard::sweep(root_, boot(guard_fixture::kBootB)));

  auto settled = kCreated;
  settled.erase("payload");
  settled.insert({"settlement.json", "cleanup-settlement.json"});
  EXPECT_EQ(entries(old_guard.path()), settled);
  EXPECT_EQ(entries(live_guard.path()), kCreated);
  EXPECT_EQ(slurp(base_ / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(std::filesystem::exists(root_ / "not-a-guard"));
  EXPECT_EQ(slurp(root_ / "notes.txt"), "n");

  auto sweep_missing = source_guard::sweep(base_ / "absent", boot(guard_fixture::kBootB));
  EXPECT_TRUE(sweep_missing);
  EXPECT_FALSE(std::filesystem::exists(base_ / "absent"));
}

// A sweep that runs while a guard is being made (here from its creator's own progress callback)
// must neither remove it nor stamp it: the creator finishes it with every record its own.
TEST_F(GuardTest, SweepLeavesAGuardBeingCreatedToItsCreator) {
  for (const auto step :
       {source_guard::CreateStep::directory_made, source_guard::CreateStep::intent_written,
        source_guard::CreateStep::payload_made, source_guard::CreateStep::payload_owner_written}) {
    SCOPED_TRACE(static_cast<int>(step));
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::optional<bool> swept;
    auto made = source_guard::GuardDirectory::create(
        root_, guard_fixture::binding(), guard_fixture::runtime(), boot(guard_fixture::kBootA),
        [&](source_guard::CreateStep done) {
          if (done == step)
            swept = source_guard::sweep(root_, boot(guard_fixture::kBootA)).has_value();
        });
    ASSERT_TRUE(made) << made.error().fault.user_text();
    EXPECT_EQ(swept, true);
    EXPECT_EQ(entries(made->path()), kCreated);
    auto previous = source_guard::previous_boot(*made);
    ASSERT_TRUE(previous);
    EXPECT_FALSE(*previous);
  }
}

TEST_F(GuardTest, SweepFailsForABrokenGuardButHandlesTheOthers) {
  auto broken = create(guard_fixture::binding(), guard_fixture::kBootA);
  auto other = create(guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a",
                                             "9b1c2d3e-4b5a-4c6d-9e7f-00000000000b"),
                      guard_fixture::kBootA);
  std::filesystem::remove(broken.path() / "payload-owner.json");
  std::ofstream(broken.path() / "payload-owner.json") << "{}";
  std::filesystem::permissions(broken.path() / "payload-owner.json",
                               std::filesystem::perms::owner_read);
  auto swept = source_guard::sweep(root_, boot(guard_fixture::kBootB));
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_TRUE(std::filesystem::exists(other.path() / "cleanup-settlement.json"));
  EXPECT_TRUE(std::filesystem::exists(broken.path() / "payload"));
}

TEST_F(GuardTest, BootStamps) {
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootB);
  const std::string stamp = slurp(guard.path() / "boot-owner.json");
  auto twice = source_guard::stamp_for_boot(guard, guard_fixture::kBootA);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(slurp(guard.path() / "boot-owner.json"), stamp);

  EXPECT_EQ(source_guard::previous_boot(guard), false);
  EXPECT_TRUE(source_guard::require_current_boot(guard));

  const std::string upper = caldermoss::text::ascii_upper(guard_fixture::kBootB);
  auto as_upper = source_guard::GuardDirectory::load(guard.path(), guard.binding(), boot(upper));
  ASSERT_TRUE(as_upper);
  EXPECT_EQ(source_guard::previous_boot(*as_upper), false);
  EXPECT_EQ(source_guard::require_current_boot(*as_upper).error().kind(), Kind::EvidenceIncomplete);

  auto later = source_guard::GuardDirectory::load(guard.path(), guard.binding(),
                                                  boot(guard_fixture::kBootA));
  ASSERT_TRUE(later);
  EXPECT_EQ(source_guard::previous_boot(*later), true);
  EXPECT_EQ(source_guard::require_current_boot(*later).error().kind(), Kind::EvidenceIncomplete);
}

TEST_F(GuardTest, LoadChecksNameAndIntent) {
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  auto other = guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a");
  EXPECT_EQ(source_guard::GuardDirectory::load(guard.path(), other).error().kind(),
            Kind::EvidenceIncomplete);
  auto same_marker = guard_fixture::binding();
  same_marker.fence = 9;
  EXPECT_EQ(source_guard::GuardDirectory::load(guard.path(), same_marker).error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_TRUE(source_guard::GuardDirectory::load(guard.path(), guard_fixture::binding()));
}

TEST_F(GuardTest, SettlementReadingRules) {
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  EXPECT_EQ(guard.retry_cleanup().error().kind(), Kind::ShutdownUnconfirmed);
  auto none = guard.read_settlement(false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(guard.confirm_settlement(false));
  auto done = guard.completed_for_maintenance();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);  // settled but not cleaned

  // A cleanup settlement while the payload still exists is not believed.
  auto s = guard.read_settlement(false);
  ASSERT_TRUE(s && *s);
  auto forged = **s;
  forged.cleanupConfirmed = true;
  ASSERT_TRUE(caldermoss::file_access::private_records::write_record_new(
      guard.path(), "cleanup-settlement.json", forged));
  EXPECT_EQ(guard.read_settlement(false).error().kind(), Kind::EvidenceIncomplete);
}

class ClaimTest : public GuardTest {};

TEST_F(ClaimTest, ClaimLifecycle) {
  const auto b = guard_fixture::binding();
  ASSERT_TRUE(source_guard::claims::prepare(root_, b.jobRef, b.nativeGeneration));
  const auto claim = root_ / "claims" / b.jobRef;
  const std::string reserved = slurp(claim / "reserved.json");
  ASSERT_TRUE(source_guard::claims::prepare(root_, b.jobRef, b.nativeGeneration));
  EXPECT_EQ(slurp(claim / "reserved.json"), reserved);
  EXPECT_EQ(entries(claim), std::set<std::string>{"reserved.json"});
  EXPECT_EQ(source_guard::claims::prepare(root_, b.jobRef, b.sidecarGeneration).error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_EQ(
      source_guard::claims::prepare("relative/root", b.jobRef, b.nativeGeneration).error().kind(),
      Kind::PolicyUnavailable);
  EXPECT_FALSE(std::filesystem::exists("relative"));

  auto other_generation = b;
  other_generation.nativeGeneration = b.sidecarGeneration;
  EXPECT_EQ(source_guard::claims::path(root_, other_generation).error().kind(),
            Kind::EvidenceIncomplete);

  auto first = source_guard::claims::never_launched(root_, b);
  ASSERT_TRUE(first && *first);
  auto second = source_guard::claims::never_launched(root_, b);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**first, **second);
  const std::string decision = slurp(claim / "decision.json");
  EXPECT_EQ(source_guard::claims::seal_launch(root_, b).error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(slurp(claim / "decision.json"), decision);
}

// Jobs requested together prepare their claims at once on a root that does not exist yet; none
// may fail because another made the root or the claims directory first.
TEST_F(ClaimTest, ClaimsPreparedSideBySideOnAFreshRootAllSucceed) {
  const auto b = guard_fixture::binding();
  for (int round = 0; round < 20; ++round) {
    const auto root = base_ / ("round-" + std::to_string(round));
    std::vector<std::string> jobs;
    for (int j = 0; j < 4; ++j)
      jobs.push_back("6a0e1f2b-3c4d-4e5f-8a6b-7c8d9e0f1a2" + std::to_string(j));
    std::vector<std::expected<void, source_guard::SourceFault>> results(jobs.size());
    {
      std::vector<std::jthread> threads;
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        threads.emplace_back([&, j] {
          results[j] = source_guard::claims::prepare(root, jobs[j], b.nativeGeneration);
        });
      }
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      ASSERT_TRUE(results[j]) << "round " << round << ", job " << j;
      EXPECT_TRUE(std::filesystem::exists(root / "claims" / jobs[j] / "reserved.json"));
    }
  }
}

TEST_F(ClaimTest, SealedLaunchAndNilJob) {
  const auto b = guard_fixture::binding("6f1c2d3e-4b5a-4c6d-8e7f-000000000001",
                                        "00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(source_guard::claims::prepare(root_, b.jobRef, b.nativeGeneration));
  ASSERT_TRUE(source_guard::claims::seal_launch(root_, b));
  auto after = source_guard::claims::never_launched(root_, b);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  auto foreign = b;
  foreign.fence = 7;
  EXPECT_EQ(source_guard::claims::never_launched(root_, foreign).error().kind(),
            Kind::EvidenceIncomplete);
}

TEST_F(ClaimTest, MaintenanceSettled) {
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), true);
  const auto b = guard_fixture::binding();
  ASSERT_TRUE(source_guard::claims::prepare(root_, b.jobRef, b.nativeGeneration));
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), true);

  // Sealed but the guard was never created: unsettled until the job worker settles it.
  ASSERT_TRUE(source_guard::claims::seal_launch(root_, b));
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), false);

  auto guard = create(b, guard_fixture::kBootA);
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), false);
  ASSERT_TRUE(guard.finish_stopped());
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), true);

  const auto never = guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a",
                                            "9b1c2d3e-4b5a-4c6d-9e7f-00000000000b");
  ASSERT_TRUE(source_guard::claims::prepare(root_, never.jobRef, never.nativeGeneration));
  ASSERT_TRUE(source_guard::claims::never_launched(root_, never));
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), true);
}

// A claim that an earlier run left behind is removed only when nothing of that run can still hold
// it; afterwards this run reserves the job as if it were new.
TEST_F(ClaimTest, AnEarlierRunsClaimIsReleasedOnlyWhenNoProcessCanHoldIt) {
  const std::string current = "7b1c2d3e-4b5a-4c6d-8e7f-00000000000c";
  const auto earlier = guard_fixture::binding();
  auto ours = earlier;
  ours.nativeGeneration = current;
  enum class Then { nothing, never_launched, sealed, running, earlier_boot, settled };
  const struct {
    const char* what;
    const source_guard::GuardBinding& binding;
    Then then;
    bool released;
  } cases[] = {
      {"this run's own reservation", ours, Then::nothing, false},
      {"an earlier run's reservation", earlier, Then::nothing, true},
      {"a command that never launched", earlier, Then::never_launched, true},
      {"a sealed launch that made no guard", earlier, Then::sealed, true},
      {"a guard still owned in this boot", earlier, Then::running, false},
      {"a guard of an earlier boot", earlier, Then::earlier_boot, true},
      {"a settled guard", earlier, Then::settled, true},
  };
  const auto claim = root_ / "claims" / earlier.jobRef;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(source_guard::claims::prepare(root_, c.binding.jobRef, c.binding.nativeGeneration));
    if (c.then == Then::never_launched) {
      ASSERT_TRUE(source_guard::claims::never_launched(root_, c.binding));
    }
    if (c.then >= Then::sealed) {
      ASSERT_TRUE(source_guard::claims::seal_launch(root_, c.binding));
    }
    if (c.then >= Then::running) {
      auto guard = create(
          c.binding, c.then == Then::earlier_boot ? guard_fixture::kBootB : guard_fixture::kBootA);
      if (c.then == Then::settled) {
        ASSERT_TRUE(guard.finish_stopped());
      }
    }
    auto released = source_guard::claims::release_stale(root_, earlier.jobRef, current,
                                                        boot(guard_fixture::kBootA));
    ASSERT_TRUE(released) << released.error().user_text();
    EXPECT_EQ(*released, c.released);
    EXPECT_EQ(std::filesystem::exists(claim), !c.released);
    if (c.released) {
      EXPECT_TRUE(std::filesystem::exists(root_ / "claims"));
      EXPECT_TRUE(source_guard::claims::prepare(root_, earlier.jobRef, current));
    }
  }
  std::filesystem::remove_all(root_);
  EXPECT_EQ(source_guard::claims::release_stale(root_, earlier.jobRef, current), false);
}

// Creation killed after each durable step: a sweep in the same boot and one in the next leave
// every guard settled, and records that were complete are never lost or changed.
TEST_F(GuardTest, CrashAtEachCreationStepRecovers) {
  const std::string helper = std::string(CALDERMOSS_BIN_DIR) + "/guard_crash_helper";
  for (int step = 0; step <= 4; ++step) {
    SCOPED_TRACE(step);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string stop = std::to_string(step);
      ::execl(helper.c_str(), helper.c_str(), root_.c_str(), stop.c_str(), guard_fixture::kBootA,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_TRUE(caldermoss::test_support::eventually(
        [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    const auto guard_path = root_ / guard_fixture::binding().processGrant.markerRef;
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(guard_path)) {
      if (e.is_regular_file())
        before[e.path().filename().string()] = slurp(e.path());
    }

    ASSERT_TRUE(source_guard::sweep(root_, boot(guard_fixture::kBootA)));
    ASSERT_TRUE(source_guard::sweep(root_, boot(guard_fixture::kBootB)));
    auto settled = source_guard::maintenance_settled(root_, boot(guard_fixture::kBootB));
    ASSERT_TRUE(settled);
    EXPECT_TRUE(*settled);

    if (step == 0) {
      EXPECT_FALSE(std::filesystem::exists(guard_path));  // never got an intent: removed
      continue;
    }
    for (const auto& [name, bytes] : before) {
      if (name.starts_with(".tmp"))
        continue;
      EXPECT_EQ(slurp(guard_path / name), bytes) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(guard_path / "cleanup-settlement.json"));
    EXPECT_FALSE(std::filesystem::exists(guard_path / "payload"));
  }
}

}  // namespace
