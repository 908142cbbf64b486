/*
 * Drives a copy manager's entries, kept per import, from first lookup through claim and release to
 * shutdown, and checks the private folder it keeps on disk. One service is shared by a test's
 * steps, reached partly through its own methods and partly through lifecycle functions that take
 * it as an argument. Tests write an entry's fields directly to stand for work in progress, then
 * look the import up again to see whether the entry was kept or forgotten. Holding a claim, a lock
 * or an old handle across calls is how the busy and ended cases arise.
 */
#include "imports/source/copy/manager/source_copy_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_access/directory.hpp"
#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace manager = caldermoss::imports::source_copy_manager;
namespace lifecycle = caldermoss::imports::source_copy_lifecycle;
namespace journal = caldermoss::imports::source_check_journal;
namespace types = caldermoss::imports::types;
using caldermoss::imports::source_registry::SourceSelections;
using Kind = caldermoss::source_fault::SourceFault::Kind;

namespace {

constexpr std::string_view kImport = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
constexpr std::string_view kGeneration = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";

// Stands in an entry's review slot and counts its own destruction, so a test can tell when the
// service lets go of a review. The counter is shared because it must still be readable after the
// fake is gone.
class FakeReview : public manager::ReviewHolding {
 public:
  explicit FakeReview(std::shared_ptr<std::atomic<int>> drops) : drops_(std::move(drops)) {}
  ~FakeReview() override { ++*drops_; }
  bool process_idle() override { return true; }
  std::expected<void, manager::SourceFault> stop_process(std::chrono::nanoseconds) override {
    return {};
  }
  bool approved() const override { return true; }
  std::optional<manager::InspectionBinding> inspection() const override { return std::nullopt; }

 private:
  std::shared_ptr<std::atomic<int>> drops_;
};

// The order of the members matters: data_ is declared first because the constructor builds the
// service's path from it, and destruction in reverse order ends the service before the temporary
// folder.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : selections_(std::make_shared<SourceSelections>(
            [] { return std::optional<std::string>(kGeneration); })),
        service_(selections_, data_ / "project-imports-native" / "copy") {}

  manager::EntryHandle entry() {
    auto e = service_.entry(kImport);
    EXPECT_TRUE(e.has_value());
    return *e;
  }

  types::StatusView view(types::Status status) {
    types::StatusView v;
    v.import_ref = std::string(kImport);
    v.status = status;
    return v;
  }

  caldermoss::test_support::TempDir data_;
  std::shared_ptr<SourceSelections> selections_;
  manager::NativeCopyImports service_;
};

TEST_F(ServiceTest, OneClaimAtATimeAndOnlyOnTheCurrentEntry) {
  auto first = entry();
  auto busy = lifecycle::claim(service_, first);
  ASSERT_TRUE(busy.has_value());
  EXPECT_TRUE(service_.source_check_active(kImport));
  // The refusal comes from the live claim in busy; the handle itself is still current. The old
  // handle further down gets a different error, so callers can tell waiting from having to start
  // again.
  EXPECT_EQ(lifecycle::claim(service_, first).error(), lifecycle::kStillSettling);

  // Released with nothing kept: the entry is forgotten, and its old handle cannot claim the new.
  busy->release();
  EXPECT_FALSE(lifecycle::existing_entry(service_, kImport).has_value());
  auto second = entry();
  EXPECT_NE(second, first);
  EXPECT_EQ(lifecycle::claim(service_, first).error(), lifecycle::kOperationEnded);
  EXPECT_TRUE(lifecycle::claim(service_, second).has_value());
}

TEST_F(ServiceTest, ConcurrentClaimsYieldExactlyOneBusy) {
  auto e = entry();
  std::atomic<int> won{0};
  // Winners park their claim here, so it stays held until all threads have tried and the losers
  // meet a live claim. The vector has its full size beforehand and each thread writes its own
  // slot, so the slots need no lock.
  std::vector<std::optional<lifecycle::Busy>> held(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < held.size(); ++i) {
    threads.emplace_back([&, i] {
      if (auto b = lifecycle::claim(service_, e)) {
        ++won;
        held[i].emplace(std::move(*b));
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST_F(ServiceTest, ClosedGateRefusesWithItsTextAndLeavesTheEntryUnclaimed) {
  auto e = entry();
  ASSERT_TRUE(service_.admission()->close());
  EXPECT_EQ(lifecycle::claim(service_, e).error(), "Caldermoss is preparing to restart.");
  // A refused attempt must leave the flag clear, or the entry would look claimed with nobody to
  // release it.
  EXPECT_FALSE(e->claimed.load());
}

TEST_F(ServiceTest, HoldingsKeepTheEntryUntilTheImportIsSettled) {
  auto drops = std::make_shared<std::atomic<int>>(0);
  auto e = entry();
  // With this flag set, release has something to keep, so the entry outlives its claim. The review
  // and the environment sources take over that role once the flag is cleared.
  e->reconciliation_needed.store(true);
  lifecycle::claim(service_, e)->release();
  EXPECT_TRUE(lifecycle::existing_entry(service_, kImport).has_value());
  e->reconciliation_needed.store(false);

  e->review.value = std::make_unique<FakeReview>(drops);
  e->environment_sources.value = std::make_shared<
      const caldermoss::imports::source_copy_environment::CapturedEnvironmentSources>();
  EXPECT_EQ(service_.has_current_review(kImport), true);

  // Activation drops the review but keeps the environment sources for the next step.
  lifecycle::reconcile_terminal(service_, view(types::Status::activated), false);
  EXPECT_EQ(drops->load(), 1);
  EXPECT_TRUE(lifecycle::existing_entry(service_, kImport).has_value());
  EXPECT_EQ(service_.has_current_review(kImport), false);

  // Cancellation also drops those and asks the work to stop.
  lifecycle::reconcile_terminal(service_, view(types::Status::cancelled), false);
  // The entry is no longer listed afterwards, but e still refers to it, so work holding such a
  // handle can see the stop request.
  EXPECT_TRUE(e->stop.stop_requested());
  EXPECT_FALSE(lifecycle::existing_entry(service_, kImport).has_value());
}

TEST_F(ServiceTest, QueriesAnswerBusyInsteadOfWaitingForAHeldReview) {
  auto e = entry();
  EXPECT_EQ(lifecycle::update_idle(service_), true);
  // The test's own thread holds the mutex while it asks, so a query that waited for the lock would
  // hang here instead of returning an answer.
  std::unique_lock held(e->review.mutex);
  EXPECT_EQ(service_.has_current_review(kImport).error(),
            "The selected source is still being checked.");
  EXPECT_EQ(lifecycle::update_idle(service_), false);
  EXPECT_FALSE(service_.inspection_available(kImport, {std::string(kImport), 1, "x", false}));
}

TEST_F(ServiceTest, StopNeverCreatesAnEntry) {
  service_.stop(kImport);
  EXPECT_FALSE(lifecycle::existing_entry(service_, kImport).has_value());
  // Unlike stop, noting a reconciliation is remembered for an import that had no entry.
  service_.note_source_reconciliation(kImport);
  EXPECT_TRUE(service_.source_reconciliation_needed(kImport));
}

TEST_F(ServiceTest, PrivateRootIsOwnerOnlyWhateverTheUmask) {
  // A umask of 0 removes no permission bits, so the 0700 checked below has to come from the
  // service. The old mask is put back before the first assertion, since it applies to the whole
  // process and an early return would leave it changed.
  const mode_t old = ::umask(0);
  auto root = service_.private_root();
  ::umask(old);
  ASSERT_TRUE(root.has_value());
  for (const auto& p : {data_ / "project-imports-native", *root}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The 07777 mask also takes in the setuid, setgid and sticky bits, so equality with 0700
    // requires those to be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700U) << p;
  }
}

TEST_F(ServiceTest, PrivateRootReachedThroughALinkIsRefused) {
  // Both real folders exist with owner-only modes, which leaves the link in the path as the reason
  // for refusal.
  std::filesystem::create_directories(data_ / "real" / "copy");
  ::chmod((data_ / "real").c_str(), 0700);
  ::chmod((data_ / "real" / "copy").c_str(), 0700);
  std::filesystem::create_directory_symlink(data_ / "real", data_ / "linked");
  manager::NativeCopyImports linked(selections_, data_ / "linked" / "copy");
  auto root = linked.private_root();
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().kind(), Kind::UnsafePath);

  manager::NativeCopyImports none(selections_, std::nullopt);
  EXPECT_EQ(none.private_root().error().kind(), Kind::PolicyUnavailable);
}

TEST_F(ServiceTest, ShutdownMarksAnInterruptedSourceCheckSettled) {
  auto boot = caldermoss::boot_identity::read();
  ASSERT_TRUE(boot.has_value());
  constexpr std::string_view kOperation = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
  auto root = service_.private_root();
  ASSERT_TRUE(root);
  auto dir = caldermoss::file_access::SourceDirectory::open_matching(
      *root, caldermoss::file_access::identities_equal);
  ASSERT_TRUE(dir);
  // The journal lies in the private root under the current boot identity, and the entry below
  // names the same operation. Shutdown can thus match the two and write the settled stage file.
  ASSERT_TRUE(journal::CheckJournal::create(std::move(*dir), std::string(kImport),
                                            std::string(kOperation),
                                            {std::string(kGeneration), *boot}));
  auto e = entry();
  e->reconciliation_needed.store(true);
  e->source_operation.value = std::string(kOperation);

  EXPECT_TRUE(lifecycle::shutdown(service_));
  EXPECT_TRUE(std::filesystem::exists(*root / journal::stage_file_name(kOperation, "settled")));
  EXPECT_EQ(service_.entry(kImport).error().kind(), Kind::Cancelled);
  EXPECT_TRUE(e->stop.stop_requested());
}

TEST_F(ServiceTest, ShutdownGivesUpOnAClaimThatOutlastsItsDeadline) {
  auto busy = lifecycle::claim(service_, entry());
  ASSERT_TRUE(busy);
  lifecycle::ShutdownTiming timing;
  // Shutdown may wait 60 ms for claims, looking again at 5 ms steps, so roughly twelve looks. The
  // claim in busy lasts for the whole test, so the wait has to run out.
  timing.claims = std::chrono::milliseconds(60);
  timing.recheck = std::chrono::milliseconds(5);
  EXPECT_FALSE(lifecycle::shutdown(service_, timing));
  // Giving up still leaves the stop request behind for the holder of the claim.
  EXPECT_TRUE(busy->entry()->stop.stop_requested());
}

}  // namespace
