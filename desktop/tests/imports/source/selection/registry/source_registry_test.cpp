/*
 * Takes SourceSelections through the life of a selection: acquire a lease for an operation,
 * register a pick on it, confirm it for its import, then resolve the stored selection back to a
 * folder. A lease lasts as long as its object, so the inner scopes and reassignments are what end
 * one and let the next call in. The fixture's manual clock and fixed generation id make expiry and
 * the identity of a run repeatable. Further tests cover newer selections replacing older ones,
 * imports that reach an end state, and closing for a restart.
 */
#include "imports/source/selection/registry/source_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "file_access/path.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace registry = caldermoss::imports::source_registry;
namespace st = caldermoss::imports::source_types;
namespace file_access = caldermoss::file_access;
namespace types = caldermoss::imports::types;
using registry::SelectionError;
using registry::SourceSelections;
using Kind = caldermoss::source_fault::SourceFault::Kind;

namespace {

const std::string kImport = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherImport = "1f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kGeneration = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Operation and selection ids that sort in the order of their number.
std::string op(int n) {
  // An id has 36 characters plus the terminating zero. Zero padding makes text order equal number
  // order: op(7) gives 00000007-0000-4000-8000-000000000000.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-000000000000", n);
  return buf;
}

st::SelectionRequest request(int operation, std::uint64_t revision = 1,
                             std::optional<std::string> locator = std::nullopt,
                             const std::string& import = kImport) {
  return st::SelectionRequest{{import, op(operation), revision}, std::move(locator)};
}

st::PendingSelection pick(int selection, std::uint64_t revision = 1) {
  // Selection ids start from 1000, so pick(1) carries op(1001) and cannot be mistaken for
  // operation 1.
  return st::PendingSelection{st::SourceMode::local, op(1000 + selection), revision, "app", false};
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : selections_([] { return std::optional<std::string>(kGeneration); }, clock_) {}

  file_access::SourceDirectory folder() {
    return file_access::SourceDirectory::open_matching(
               file_access::canonicalize(temp_.path()).value(), file_access::identities_equal)
        .value();
  }
  // By default the record carries the same selection that pick(selection) registers and the
  // fixture's generation, so it resolves once that pick is confirmed. Tests then change one
  // condition at a time. Passing nullopt describes a record without a generation.
  st::StoredSource stored(int selection, std::optional<std::string> generation = kGeneration) {
    return st::StoredSource{
        kImport,      2,   1, std::nullopt, pick(selection), std::move(generation), std::nullopt,
        std::nullopt, true};
  }

  caldermoss::test_support::TempDir temp_;
  // Must stay declared before selections_, whose constructor takes it: members are built in
  // declaration order and destroyed in reverse.
  caldermoss::async_runtime::ManualClock clock_;
  SourceSelections selections_;
};

TEST_F(RegistryTest, OneLeasePerOperation) {
  auto first = selections_.acquire(request(1));
  ASSERT_TRUE(first);
  // An identical request meets its own held lease and is in progress; the same operation id with
  // other contents is a conflict.
  EXPECT_EQ(selections_.acquire(request(1)).error(), SelectionError::in_progress);
  EXPECT_EQ(registry::message(SelectionError::in_progress),
            "This source selection is already in progress.");
  // Each variant keeps operation 1 and differs from the held request in a single field: the
  // revision, the locator or the import.
  for (const auto& other : {request(1, 2), request(1, 1, "https://github.com/a/b"),
                            request(1, 1, std::nullopt, kOtherImport)}) {
    EXPECT_EQ(selections_.acquire(other).error(), SelectionError::request_conflict);
  }
  EXPECT_EQ(selections_.update_idle(), false);
  // The right-hand side runs first, so the lease for operation 2 is granted while that for
  // operation 1 is still held.
  first = selections_.acquire(request(2));  // the first lease is dropped here
  ASSERT_TRUE(first);
  // This lease is a temporary that ends with the statement, so the next check sees just the one
  // for operation 2, still held in first.
  EXPECT_TRUE(selections_.acquire(request(1)));
  EXPECT_EQ(selections_.update_idle(), false);
  { auto dropped = std::move(*first); }
  EXPECT_EQ(selections_.update_idle(), true);

  const types::SafeError shown = registry::result(SelectionError::request_conflict);
  EXPECT_EQ(shown.code, types::ErrorCode::request_conflict);
  EXPECT_EQ(shown.message, "This source operation identifies a different request.");
  EXPECT_EQ(shown.next_action, types::NextAction::choose_source);
}

TEST_F(RegistryTest, RetainsAtMostSixtyFourAndExpiresIdleOnes) {
  for (int i = 0; i < 64; ++i) {
    // Each lease ends with its loop pass, but the entry stays because a pick was registered on it.
    // The 64 idle entries then fill the registry.
    auto lease = selections_.acquire(request(i));
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->register_pick(pick(i), std::nullopt));
  }
  EXPECT_EQ(selections_.acquire(request(100)).error(), SelectionError::too_many);
  clock_.advance(std::chrono::seconds(1799));
  // One second short of 1800 the registry is still full, and at exactly 1800 the entries have
  // expired. The refused attempts in between do not renew them.
  EXPECT_EQ(selections_.acquire(request(100)).error(), SelectionError::too_many);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(selections_.acquire(request(100)));
}

TEST(Registry, WithoutAGenerationNothingCanBeLeased) {
  // A source of generations that yields nothing makes both acquire and current_generation fail,
  // whereas the default constructor below supplies a valid UUID by itself.
  SourceSelections broken([] { return std::optional<std::string>(); });
  EXPECT_EQ(broken.acquire(request(1)).error(), SelectionError::unavailable);
  EXPECT_EQ(broken.current_generation().error().kind(), Kind::DependencyUnavailable);
  SourceSelections fresh;
  EXPECT_TRUE(caldermoss::safe_text::uuid(fresh.current_generation().value()));
}

TEST_F(RegistryTest, StoredSelectionsResolveOnlyToThisRunsFolder) {
  {
    // The scope ends the lease before anything is resolved, so the confirmed pick has to outlive
    // it.
    auto lease = selections_.acquire(request(1));
    ASSERT_TRUE(lease);
    auto registered = lease->register_pick(pick(1), folder());
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->generation, kGeneration);
    ASSERT_TRUE(lease->submitting());
    ASSERT_TRUE(lease->confirmed(kImport, true));
  }
  auto resolved = selections_.resolve_current(stored(1));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path(), file_access::canonicalize(temp_.path()).value());
  EXPECT_EQ(selections_.available(stored(1)), true);

  // Registered in an earlier run: the generation differs.
  const auto earlier = stored(1, "26fd2706-8baf-433b-82eb-8c7fada847da");
  EXPECT_EQ(selections_.resolve_current(earlier).error().kind(), Kind::SourceChanged);
  EXPECT_EQ(selections_.available(earlier), false);
  // The generation is right but selection 2 was never registered, which gives the same fault as an
  // earlier run.
  EXPECT_EQ(selections_.resolve_current(stored(2)).error().kind(), Kind::SourceChanged);

  auto github = stored(1, std::nullopt);
  // A GitHub selection has no local folder to resolve, so resolve_current fails, yet it counts as
  // available even without a generation.
  github.selection->mode = st::SourceMode::github;
  EXPECT_EQ(selections_.resolve_current(github).error().kind(), Kind::DependencyUnavailable);
  EXPECT_EQ(selections_.available(github), true);
  auto invalid = stored(1);
  // Id and generation still match the registered pick; the reviewed flag alone makes the record
  // unusable, with a fault different from a changed source.
  invalid.selection->reviewed = true;
  EXPECT_EQ(selections_.resolve_current(invalid).error().kind(), Kind::EvidenceIncomplete);
}

TEST_F(RegistryTest, AnAcceptedNewerSelectionSupersedesOlderOnes) {
  {
    auto older = selections_.acquire(request(1, 1));
    ASSERT_TRUE(older->register_pick(pick(1), folder()));
    ASSERT_TRUE(older->confirmed(kImport, true));
  }
  ASSERT_TRUE(selections_.resolve_current(stored(1)));
  {
    auto newer = selections_.acquire(request(2, 2));
    ASSERT_TRUE(newer->register_pick(pick(2, 2), folder()));
    // Confirming for another import is refused without spoiling the lease: the next line confirms
    // on the same one.
    EXPECT_EQ(newer->confirmed(kOtherImport, true).error(), SelectionError::request_conflict);
    ASSERT_TRUE(newer->confirmed(kImport, true));
  }
  EXPECT_EQ(selections_.resolve_current(stored(1)).error().kind(), Kind::SourceChanged);
  auto current = stored(2);
  // stored() fills in revision 1, while this pick was registered at revision 2, so both revisions
  // are raised before the record can resolve.
  current.selection->selection_revision = 2;
  current.source_revision = 2;
  EXPECT_TRUE(selections_.resolve_current(current));
  // The older operation's entry went with it: taking it again starts from nothing.
  auto again = selections_.acquire(request(1, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->candidate().value(), std::nullopt);
}

TEST_F(RegistryTest, TerminalImportsLetGoOfTheirPicks) {
  for (int i : {1, 2}) {
    auto lease = selections_.acquire(request(i));
    // Operation 1 gets a pick and operation 2 does not, though both are submitting. The activated
    // status below tells them apart by this.
    if (i == 1) {
      ASSERT_TRUE(lease->register_pick(pick(i), std::nullopt));
    }
    ASSERT_TRUE(lease->submitting());
  }
  // Activated: only the entry holding a pick goes.
  selections_.reconcile_terminal(kImport, types::Status::activated);
  // An empty candidate means the entry was created anew, its pick being gone. The temporary lease
  // ends with the statement.
  EXPECT_EQ(selections_.acquire(request(1))->candidate().value(), std::nullopt);
  auto kept = selections_.acquire(request(2));
  ASSERT_TRUE(kept);
  // Failed changes nothing; cancelled lets go of all, the held one once its lease ends.
  selections_.reconcile_terminal(kImport, types::Status::failed);
  selections_.reconcile_terminal(kImport, types::Status::cancelled);
  // Cancelling does not take away a lease that is in use; operation 2 remains in progress until
  // kept is given another lease on the next line.
  EXPECT_EQ(selections_.acquire(request(2)).error(), SelectionError::in_progress);
  kept = selections_.acquire(request(3));
  EXPECT_TRUE(selections_.acquire(request(2)));
}

TEST_F(RegistryTest, NativeActionsTakeTheNewestSelectionAndStopForRestart) {
  // The registry has no entry for this import yet, and select_source goes ahead without a lease.
  auto none = selections_.begin_native_action({kImport, op(9), 1, "select_source"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<registry::NoLeaseNeeded>(*none));

  // Operation 1 has revision 5 and operation 2, registered later, has 3. The finish action below
  // must get operation 1, so the newest is decided by revision and not by order of registration.
  for (auto [operation, revision] : {std::pair<int, std::uint64_t>{1, 5}, {2, 3}}) {
    auto lease = selections_.acquire(request(operation, revision));
    ASSERT_TRUE(lease->register_pick(pick(operation, revision), std::nullopt));
  }
  {
    auto finish = selections_.begin_native_action({kImport, op(9), 5, "finish"});
    ASSERT_TRUE(finish);
    EXPECT_EQ(std::get<registry::SourceLease>(*finish).operation_id(), op(1));
    // The finish lease is still held in this scope, so a second action on the same selection is
    // refused.
    EXPECT_EQ(selections_.begin_native_action({kImport, op(9), 5, "start_copy"}).error(),
              registry::kActionRefused);
  }
  // An import with no entry gets a lease of its own operation.
  auto fresh = selections_.begin_native_action({kOtherImport, op(7), 1, "inspect"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::get<registry::SourceLease>(*fresh).operation_id(), op(7));

  // Closing succeeds although fresh still holds a lease. From here new leases are refused until
  // reopen.
  ASSERT_TRUE(selections_.admission()->close());
  EXPECT_EQ(selections_.begin_native_action({kImport, op(9), 5, "finish"}).error(),
            "Caldermoss is preparing to restart.");
  EXPECT_EQ(selections_.acquire(request(20)).error(), SelectionError::unavailable);
  // Rename is let through while closed, unlike finish.
  EXPECT_TRUE(selections_.begin_native_action({kImport, op(9), 5, "rename"}));
  ASSERT_TRUE(selections_.admission()->reopen());
  // The picks survive closing and reopening, so finish can be taken up again.
  EXPECT_TRUE(selections_.begin_native_action({kImport, op(9), 5, "finish"}));
}

}  // namespace
