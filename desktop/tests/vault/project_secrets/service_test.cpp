/*
 * Checks the service between callers and the secret vault: request paths, the order of changes,
 * and the listing, reading and removal of a project's secrets. The fixture gives each test a new
 * vault in a temporary directory. Tests take a revision with revision() and hand it back later, so
 * a change in between shows up as an error. Closing the vault's job admission makes its jobs fail
 * on purpose, which is how the failed removal and the needs-confirmation answer are reached.
 */
#include "vault/project_secrets/service/service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../handle/lock_holder.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::project_secrets::service {
namespace {

using secret_vault::Vault;
using namespace std::chrono_literals;

const std::string kInUseText(secret_vault::message(VaultError::in_use));

class ProjectSecrets : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() keeps the test body from running, so the tests can count on an
  // available vault.
  void SetUp() override {
    service = ProjectSecretService::create(SecretVault::open(dir.path() / "data"));
    ASSERT_TRUE(service->vault().available());
  }
  // A failed assertion leaves only this helper, not the calling test, which goes on without the
  // secret.
  void save(const std::string& project, const std::string& key, std::string_view value) {
    ASSERT_TRUE(
        service->save_project_secret(project, key, SecretValue::copy_of(value), std::nullopt));
  }
  // ASSERT macros need a function returning void, so this one uses EXPECT and answers -1 instead
  // of reading a snapshot that is not there.
  std::int64_t revision(const std::string& project) {
    auto snap = service->snapshot(project, std::nullopt);
    EXPECT_TRUE(snap) << snap.error();
    return snap ? snap->metadata.revision : -1;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the service before the
  // temporary directory.
  test_support::TempDir dir;
  std::shared_ptr<ProjectSecretService> service;
};

// The id is encoded as it stands, without trimming: " a/b " keeps its spaces as %20 and its slash
// becomes %2F. "." and ".." are refused because a URL path treats them as steps, whereas "..." is
// an ordinary segment.
TEST(ProjectPath, EncodesTheIdAsOneSegmentOrAnswersTheArgumentText) {
  EXPECT_EQ(project_path("p1"), "/projects/p1");
  EXPECT_EQ(project_path(" a/b "), "/projects/%20a%2Fb%20");
  EXPECT_EQ(project_path("..."), "/projects/...");
  EXPECT_EQ(project_path("").error(), "projectId is required.");
  EXPECT_EQ(project_path(".").error(), "Invalid project identifier.");
  EXPECT_EQ(project_path("..").error(), "Invalid project identifier.");
}

TEST(ChangePlaces, AreServedInTheOrderTakenAndOneGivenUpHoldsNobodyUp) {
  FairMutex lock;
  // This place is first in line and stays untaken while the savers start, so none of them can be
  // served early.
  std::optional<ChangePlace> first(std::in_place, lock);
  // Second in line and never taken. If giving it up did not remove it from the queue, the three
  // places behind it would wait for ever.
  std::optional<ChangePlace> given_up(std::in_place, lock);
  std::vector<ChangePlace> places;
  for (int i = 0; i < 3; ++i)
    places.emplace_back(lock);
  std::mutex order_mutex;
  std::vector<int> order;
  {
    // The threads join when this scope ends, so order is complete before it is compared.
    std::vector<std::jthread> savers;
    // They start waiting in the reverse order of their places.
    for (int i = 2; i >= 0; --i) {
      savers.emplace_back([&, i, place = std::move(places[static_cast<std::size_t>(i)])]() mutable {
        // Declared before the guard and so released after it: the number is recorded while the
        // place is still held, which makes the recorded order the order of service.
        auto held = std::move(place).take();
        std::lock_guard guard(order_mutex);
        order.push_back(i);
      });
    }
    given_up.reset();
    { auto held = std::move(*first).take(); }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // The lock is free again for a plain lock().
  std::lock_guard again(lock);
}

TEST_F(ProjectSecrets, ListTrimsTheProjectAndSnapshotsCarryValues) {
  save("p1", "B_KEY", "b");
  save("p1", "A_KEY", "a");
  auto listed = service->list_project_secrets("  p1 ");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // B_KEY was saved first, so finding A_KEY here shows that the list is sorted by key.
  EXPECT_EQ((*listed)[0].key, "A_KEY");
  EXPECT_EQ((*listed)[0].project_id, "p1");
  EXPECT_EQ(service->list_project_secrets("   ").error(), "projectId is required.");

  auto all = service->materialize_all_project_secrets("p1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(all->at("B_KEY").equals("b"));

  const auto rev = revision("p1");
  // A snapshot asked for with an older revision is refused rather than answered with newer values.
  EXPECT_EQ(service->snapshot("p1", rev - 1).error(),
            secret_vault::message(VaultError::revision_conflict));
  auto materialized = ProjectSecretService::materialized(*service->snapshot("p1", rev));
  EXPECT_EQ(materialized.keys, (std::vector<std::string>{"A_KEY", "B_KEY"}));
}

TEST_F(ProjectSecrets, RevalidationSucceedsOnlyWhileNothingChanged) {
  save("p1", "A", "1");
  const auto rev = revision("p1");
  EXPECT_TRUE(service->revalidate_project_snapshot("p1", rev));
  save("p1", "B", "2");
  EXPECT_EQ(service->revalidate_project_snapshot("p1", rev).error(),
            "The requested project values changed.");
  const auto later = revision("p1");
  // Deleting a key that does not exist succeeds and still makes the earlier revision stale.
  ASSERT_TRUE(service->delete_project_secret("p1", "NOT_THERE"));
  EXPECT_FALSE(service->revalidate_project_snapshot("p1", later));
}

TEST_F(ProjectSecrets, RemovedProjectsAreFencedButStillListed) {
  save("p1", "A", "1");
  // A removal whose vault job is refused leaves the project fenced and remembered as failed.
  ASSERT_TRUE(service->vault().job_admission()->close());
  EXPECT_EQ(service->delete_project_secrets_after_commit("p1").error(),
            "Stored project secrets could not be fully removed from secure storage.");
  // Admission is open again from here on, so the refusals below come from the fence and not from a
  // vault that takes no jobs.
  ASSERT_TRUE(service->vault().job_admission()->reopen());

  EXPECT_EQ(service->snapshot("p1", std::nullopt).error(),
            "Stored project secrets cannot be changed or used after project deletion.");
  EXPECT_EQ(
      service->save_project_secret("p1", "B", SecretValue::copy_of("2"), std::nullopt).error(),
      kDeletedProjectText);
  EXPECT_EQ(service->revalidate_project_snapshot("p1", 1).error(),
            "Stored project secrets cannot be changed or used after project deletion.");
  auto subset = service->materialize_project_subset("p1", 1, {"A"});
  // The error is a variant: a string carries the service's own text, a VaultError carries the
  // vault's answer. std::get throws on the wrong kind, so the kind is tested too.
  EXPECT_EQ(std::get<std::string>(subset.error()),
            "Stored project secrets cannot be changed or used after project deletion.");
  // The refused removal deleted nothing, so the secret is still listed.
  ASSERT_EQ(service->list_project_secrets("p1")->size(), 1u);

  // The second removal fails at once: nothing reaches the vault.
  const auto jobs_before = service->vault().active_jobs();
  EXPECT_EQ(service->delete_project_secrets_after_commit("p1").error(),
            "Stored project secrets could not be fully removed from secure storage.");
  EXPECT_EQ(service->vault().active_jobs(), jobs_before);
  EXPECT_EQ(service->list_project_secrets("p1")->size(), 1u);

  // The counterpart: after a removal that succeeds, even listing is refused, with the vault's own
  // message.
  save("p2", "A", "1");
  ASSERT_TRUE(service->delete_project_secrets_after_commit("p2"));
  EXPECT_EQ(service->list_project_secrets("p2").error(),
            secret_vault::message(VaultError::project_deleted));
}

TEST_F(ProjectSecrets, SubsetAnswersValuesOrTheVaultsOwnError) {
  save("p1", "A", "1");
  save("p1", "B", "2");
  const auto rev = revision("p1");
  auto subset = service->materialize_project_subset("p1", rev, {"B"});
  ASSERT_TRUE(subset);
  EXPECT_TRUE(subset->at("B").equals("2"));
  EXPECT_EQ(std::get<VaultError>(service->materialize_project_subset("p1", rev - 1, {"B"}).error()),
            VaultError::revision_conflict);
  // The revision is current this time, so the closed admission alone causes the error, and it
  // arrives as text instead of a VaultError.
  ASSERT_TRUE(service->vault().job_admission()->close());
  EXPECT_EQ(std::get<std::string>(service->materialize_project_subset("p1", rev, {"B"}).error()),
            kNeedsConfirmationText);
}

TEST(ProjectSecretsUnavailable, ListShowsTheKindOtherPathsTheirOwnTexts) {
  test_support::TempDir dir;
  // The lock is taken before the vault opens, so the service starts with an unavailable vault.
  // Listing passes on the vault's in-use message, while the other three calls answer with fixed
  // texts that do not name the cause.
  caldermoss::testing::LockHolder holder(dir.path() / "data");
  ProjectSecretService service(SecretVault::open(dir.path() / "data"));
  EXPECT_EQ(service.list_project_secrets("p1").error(), kInUseText);
  EXPECT_EQ(service.revalidate_project_snapshot("p1", 0).error(),
            "The requested project values changed.");
  EXPECT_EQ(std::get<std::string>(service.materialize_project_subset("p1", 0, {"A"}).error()),
            kNeedsConfirmationText);
  EXPECT_EQ(service.value_for_view("p1", "A", std::nullopt).error(),
            "This value could not be shown. Refresh its saved state and try again.");
}

}  // namespace
}  // namespace caldermoss::project_secrets::service
