/*
 * Drives the preferences object against its file on disk, often changing that file behind its back
 * and expecting the next call to notice. A save names the revision last seen and goes through only
 * if it matches; with a missing or damaged file, a save naming no revision starts a new record.
 * capture hands out a lease for one purpose, which ends when consent changes or is saved again,
 * but not when usage marks change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "product/operations/consent/consent.hpp"
#include "product/operations/service/operations.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::product_operations::consent {
namespace {

namespace fs = std::filesystem;
using preference_store::Activated;
using test_support::TempDir;

class ConsentState : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "product-operations" / "preferences.json"; }
  // Rewrites the file as another writer would, keeping it private.
  void edit(const std::function<void(nlohmann::json&)>& change) {
    auto value = nlohmann::json::parse(test_support::read_file(file()));
    change(value);
    fs::remove(file());
    test_support::write_file(file(), value.dump());
    // The store refuses a file that others can read, so without this an edit could show up as an
    // unreadable file instead of changed content.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }

  TempDir dir_;
};

TEST_F(ConsentState, AFirstStartWritesBothChoicesOnAndALaterStartReadsThem) {
  auto first = open_preferences(dir_.path());
  const auto view = first->view();
  EXPECT_EQ(view.status, PreferenceStatus::ready);
  EXPECT_EQ(view.revision, 1u);
  EXPECT_EQ(view.effective, (Choices{true, true}));
  // Still revision 1: the second start read the record and did not write a new one.
  EXPECT_EQ(open_preferences(dir_.path())->view().revision, 1u);
}

TEST_F(ConsentState, AMissingFileOnALaterStartNeedsRepairAndWritesNothing) {
  // The directory without its file is what tells a later start from a first one, so the record
  // counts as lost and no defaults are written.
  fs::create_directory(dir_.path() / "product-operations");
  fs::permissions(dir_.path() / "product-operations", fs::perms::owner_all);
  auto preferences = open_preferences(dir_.path());
  const auto view = preferences->view();
  EXPECT_EQ(view.status, PreferenceStatus::repair_required);
  EXPECT_FALSE(view.revision);
  EXPECT_FALSE(view.saved);
  EXPECT_EQ(view.effective, (Choices{false, false}));
  EXPECT_FALSE(fs::exists(file()));
  // The call itself fails here, since there is no record to consult. When a choice is known to be
  // off, capture succeeds with an empty optional instead.
  EXPECT_FALSE(preferences->capture(ConsentPurpose::usage_reporting));

  // A save that saw no file makes a fresh record.
  EXPECT_EQ(preferences->save(true, false, 1).status, PreferenceStatus::save_failed);
  // Naming revision 1 failed above because no record matches it; nullopt says that none was seen,
  // which is true here.
  const auto saved = preferences->save(true, false, std::nullopt);
  EXPECT_EQ(saved.status, PreferenceStatus::ready);
  EXPECT_EQ(saved.revision, 1u);
}

TEST_F(ConsentState, SavesOnlyAgainstTheRevisionLastSeen) {
  auto preferences = open_preferences(dir_.path());
  // Saving against 1, 2 and 3 in turn leaves the record at revision 4, even though the choices
  // stay the same.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(preferences->save(true, true, 1u + static_cast<unsigned>(i)).status,
              PreferenceStatus::ready);
  ASSERT_EQ(preferences->view().revision, 4u);
  // 3 is one behind the file, and the empty value claims that no record exists; both are stale
  // against 4.
  for (std::optional<std::uint64_t> stale :
       {std::optional<std::uint64_t>(3), std::optional<std::uint64_t>()}) {
    const auto refused = preferences->save(false, false, stale);
    EXPECT_EQ(refused.status, PreferenceStatus::save_failed);
    EXPECT_EQ(refused.revision, 4u);
    EXPECT_EQ(refused.saved, (Choices{true, true}));
    // The file keeps both choices on, yet both off is what applies after the refused save.
    EXPECT_EQ(refused.effective, (Choices{false, false}));
  }
  const auto saved = preferences->save(false, true, 4);
  EXPECT_EQ(saved.status, PreferenceStatus::ready);
  EXPECT_EQ(saved.revision, 5u);
  EXPECT_EQ(saved.effective, (Choices{false, true}));
}

TEST_F(ConsentState, ADamagedFileIsReplacedByAFreshRecord) {
  auto preferences = open_preferences(dir_.path());
  const auto id = nlohmann::json::parse(test_support::read_file(file()))["installationId"];
  // Still valid JSON, but revision 0 breaks a rule of the record, and that is enough to refuse the
  // whole.
  edit([](nlohmann::json& v) { v["revision"] = 0; });
  EXPECT_EQ(preferences->view().status, PreferenceStatus::repair_required);
  const auto saved = preferences->save(true, true, std::nullopt);
  EXPECT_EQ(saved.status, PreferenceStatus::ready);
  EXPECT_EQ(saved.revision, 1u);
  // Nothing of the damaged record is carried over, its identifier included.
  EXPECT_NE(nlohmann::json::parse(test_support::read_file(file()))["installationId"], id);
}

TEST_F(ConsentState, LeasesEndWithAnyChangeOfConsentButNotWithMarks) {
  auto preferences = open_preferences(dir_.path());
  auto lease = preferences->capture(ConsentPurpose::usage_reporting);
  // The outer value tells whether consent could be read, the inner one whether a lease was given;
  // both must hold before the double dereference below.
  ASSERT_TRUE(lease && *lease);
  EXPECT_TRUE(preferences->verify_current(**lease, ConsentPurpose::usage_reporting));
  // Both choices are on, so this fails because the lease belongs to the other purpose.
  EXPECT_FALSE(preferences->verify_current(**lease, ConsentPurpose::crash_reporting));
  EXPECT_EQ(preferences->reserve_usage(**lease, Activated{}), true);
  EXPECT_EQ(preferences->reserve_usage(**lease, Activated{}), false);
  EXPECT_EQ(preferences->view().revision, 1u);

  // Another writer touching only the marks revokes nothing.
  edit([](nlohmann::json& v) { v["metrics"]["usefulTask"] = true; });
  EXPECT_TRUE(preferences->verify_current(**lease, ConsentPurpose::usage_reporting));
  EXPECT_FALSE(lease->value().changed());

  // Flipping a choice on disk does, and wakes a holder waiting on the lease.
  std::atomic<bool> woke = false;
  // The deadline of 20 seconds bounds a run in which the wake-up never comes; a cancelled lease
  // ends the wait early.
  std::thread waiter([&] {
    woke =
        lease->value().wait_cancelled(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  });
  edit([](nlohmann::json& v) { v["usage"] = false; });
  EXPECT_EQ(preferences->view().saved, (Choices{false, true}));
  // Joined before woke is checked, so the check sees the waiter's final answer.
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(preferences->verify_current(**lease, ConsentPurpose::usage_reporting));
  EXPECT_EQ(preferences->capture(ConsentPurpose::usage_reporting).value(), std::nullopt);
}

TEST_F(ConsentState, ASaveOfTheSameChoicesStillEndsEveryLease) {
  auto preferences = open_preferences(dir_.path());
  auto lease = preferences->capture(ConsentPurpose::crash_reporting);
  ASSERT_TRUE(lease && *lease);
  ASSERT_EQ(preferences->save(true, true, 1).status, PreferenceStatus::ready);
  // Taken at revision 1, the lease ends when the save moves to 2, though no choice differs.
  EXPECT_TRUE(lease->value().changed());
  EXPECT_FALSE(preferences->verify_current(**lease, ConsentPurpose::crash_reporting));
}

TEST_F(ConsentState, DeletingTheFileStopsReportingUntilASave) {
  auto preferences = open_preferences(dir_.path());
  // The object is already open, so this shows that it goes by the file and not by what it read at
  // the start.
  fs::remove(file());
  const auto view = preferences->view();
  EXPECT_EQ(view.status, PreferenceStatus::repair_required);
  EXPECT_FALSE(view.saved);
  EXPECT_FALSE(preferences->capture(ConsentPurpose::crash_reporting));
}

}  // namespace
}  // namespace caldermoss::product_operations::consent
