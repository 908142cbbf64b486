/*
 * Drives the discovery side of the store: accepting a discovery record writes a generation floor
 * and then a pin naming the chosen release, one pair of files per environment. Reading the
 * selection and checking a release both depend on that pair fitting together, and accepting can
 * also cancel a transaction that is ready to install. The tests either go through accept() or put
 * files into place directly, then open the store anew to read back what is on disk. Since one open
 * store shuts out a second, a test keeps a store in a local or calls open() per step, not both at
 * once.
 */
#include <gtest/gtest.h>

#include <optional>

#include "runtime/requirements/requirements.hpp"
#include "store_fixture.hpp"

namespace caldermoss::updates::transaction_store {
namespace {

using transaction_state::TransactionStage;

// The clock reading handed to the store, so that window checks don't depend on the machine's time;
// issue and expiry times are offsets from it.
constexpr std::uint64_t kNow = 1'800'000'000;
// A default expected<void> holds success, so one table column can compare results with either
// success or an error.
const std::expected<void, UpdateError> kDone{};

// A different digest character makes a different record: the tests use 'd' and 'e' at the same
// generation to get two records that conflict.
CheckedDiscovery discovery(std::uint64_t generation, char digest,
                           Environment environment = Environment::production) {
  // The window reaches 60 either side of kNow, so a record is current unless a test moves one of
  // its ends.
  return {environment, generation, fx::hex(digest), kNow - 60, kNow + 60};
}

// The release the fixture's bindings describe, pinned with its catalog.
Selection pinned(const catalog::ReleaseBinding& binding) {
  return {binding.app_version, binding.source_commit, binding.catalog_sha256};
}

class DiscoveryStore : public StoreTest {
 protected:
  // Opens a store for this one call and closes it on return, leaving the lock free for the test's
  // next open(). The clock callback reads now_ each time it is asked, so a test changes the time
  // by assigning to it first.
  std::expected<void, UpdateError> accept(const CheckedDiscovery& d, const Selection& s) {
    return open().accept_selection(d, s, [this] { return now_; });
  }
  // Holds a time or an error; the error stands for a clock that gives no reading.
  std::expected<std::uint64_t, UpdateError> now_ = kNow;
};

TEST_F(DiscoveryStore, NothingPinnedPermitsEveryRelease) {
  auto store = open();
  // The outer expected is a success and the optional inside is empty. That differs from a pinned
  // but empty Selection, which permits no release at all.
  EXPECT_EQ(store.selection(Environment::production).value(), std::nullopt);
  EXPECT_EQ(store.check_selection(fx::binding("9.9.9", Environment::production)), kDone);
}

TEST_F(DiscoveryStore, FloorsRiseAndPinsFollowThem) {
  const auto release = fx::binding("1.5.0", Environment::production);
  ASSERT_EQ(accept(discovery(7, 'd'), pinned(release)), kDone);
  // Compares exact bytes, so a change in member order or spacing of the stored files fails here.
  EXPECT_EQ(contents("discovery-floor-production.json"),
            R"({"generation":7,"sha256":")" + fx::hex('d') + R"("})");
  // The '5' and 'c' digests are the source commit and catalog digest that fx::binding fills in,
  // carried over by pinned().
  EXPECT_EQ(contents("selection-production.json"), R"({"discoverySha256":")" + fx::hex('d') +
                                                       R"(","selection":{"version":"1.5.0",)"
                                                       R"("source":")" +
                                                       fx::hex('5', 40) + R"(","catalog":")" +
                                                       fx::hex('c') + R"("}})");
  EXPECT_EQ(open().selection(Environment::production).value(), pinned(release));
  EXPECT_EQ(open().check_selection(release), kDone);
  // Accepting for production must leave no pin for staging, as an absent pin is what permits every
  // release there.
  EXPECT_FALSE(fs::exists(file("selection-staging.json")));

  const auto replay = std::unexpected(UpdateError::replay_rejected);
  // Generation 6 lies below the floor of 7, and generation 7 with digest 'e' is a second record at
  // the same height. Both count as replays, and neither may disturb the pin already kept.
  EXPECT_EQ(accept(discovery(6, 'e'), Selection{}), replay);
  EXPECT_EQ(accept(discovery(7, 'e'), Selection{}), replay);
  EXPECT_EQ(open().selection(Environment::production).value(), pinned(release));

  // The same record again re-pins without touching its floor.
  const std::string floor = contents("discovery-floor-production.json");
  ASSERT_EQ(accept(discovery(7, 'd'), Selection{}), kDone);
  EXPECT_EQ(contents("discovery-floor-production.json"), floor);
  EXPECT_EQ(open().selection(Environment::production).value(), Selection{});

  // A higher generation moves the floor and the pin together, whatever the previous pin held.
  ASSERT_EQ(accept(discovery(8, 'e'), pinned(release)), kDone);
  EXPECT_EQ(open().discovery_floor(Environment::production).value(),
            (DiscoveryFloor{8, fx::hex('e')}));
  EXPECT_EQ(open().selection(Environment::production).value(), pinned(release));
}

TEST_F(DiscoveryStore, TakesARecordOnlyInsideItsWindow) {
  const auto expired = std::unexpected(UpdateError::expired);
  auto d = discovery(7, 'd');
  // The end of the window is exclusive: a record whose expiry equals the current time has already
  // expired.
  d.expires_at = kNow;
  EXPECT_EQ(accept(d, Selection{}), expired);
  d = discovery(7, 'd');
  d.issued_at = kNow + 1;
  EXPECT_EQ(accept(d, Selection{}), expired);
  // With no time to compare against, the record is refused with the clock's own error and nothing
  // is written.
  now_ = std::unexpected(UpdateError::expired);
  EXPECT_EQ(accept(discovery(7, 'd'), Selection{}), expired);
  EXPECT_FALSE(fs::exists(file("discovery-floor-production.json")));

  now_ = kNow;
  d = discovery(7, 'd');
  // The start of the window is inclusive, so a record issued at this very moment is accepted.
  d.issued_at = kNow;
  EXPECT_EQ(accept(d, Selection{}), kDone);

  // A record that expires while its floor is written leaves the floor but pins nothing.
  int reads = 0;
  EXPECT_EQ(open().accept_selection(discovery(8, 'e'), Selection{},
                                    [&]() -> std::expected<std::uint64_t, UpdateError> {
                                      // The clock is asked three times in one accept. Reads one
                                      // and two give kNow, inside the window; the third gives kNow
                                      // + 60, which equals the record's expiry, so the accept
                                      // stops after the floor and before the pin.
                                      return ++reads < 3 ? kNow : kNow + 60;
                                    }),
            expired);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(open().discovery_floor(Environment::production).value(),
            (DiscoveryFloor{8, fx::hex('e')}));
  // The floor now names record 'e' while the pin on disk still names 'd' from generation 7.
  // Reading reports the mismatch instead of handing out the older selection.
  EXPECT_EQ(open().selection(Environment::production).error(), UpdateError::requirement_mismatch);
}

TEST_F(DiscoveryStore, AFloorAndAPinMustBelongTogether) {
  const auto mismatch = std::unexpected(UpdateError::requirement_mismatch);
  const auto storage = std::unexpected(UpdateError::storage_failed);
  const std::string floor = R"({"generation":7,"sha256":")" + fx::hex('d') + R"("})";
  // The selection is passed as raw JSON, so a case can hold text that the store itself would not
  // write.
  const auto pin = [](const std::string& digest, const std::string& selection) {
    return R"({"discoverySha256":")" + digest + R"(","selection":)" + selection + "}";
  };
  const std::string empty = R"({"version":null,"source":null,"catalog":null})";
  // Two kinds of refusal are kept apart. A file with an extra member, a zero generation or an
  // upper-case floor digest gives storage_failed; a missing half, a pin of another record or a
  // version such as "1.2" gives requirement_mismatch.
  const struct {
    const char* name;
    std::optional<std::string> floor;
    std::optional<std::string> pin;
    std::expected<std::optional<Selection>, UpdateError> expected;
  } cases[] = {
      {"a floor without a pin", floor, std::nullopt, mismatch},
      {"a pin without a floor", std::nullopt, pin(fx::hex('d'), empty), mismatch},
      {"a pin of another record", floor, pin(fx::hex('d', 63) + "e", empty), mismatch},
      {"a pin followed by white space", floor, pin(fx::hex('d'), empty) + R"( )",
       std::optional(Selection{})},
      {"a pin with an extra member inside", floor,
       R"({"discoverySha256":")" + fx::hex('d') + R"(","selection":)" + empty + R"(,"x":1})",
       storage},
      {"a floor at generation 0", R"({"generation":0,"sha256":")" + fx::hex('d') + R"("})",
       pin(fx::hex('d'), empty), storage},
      {"an upper-case floor digest", R"({"generation":7,"sha256":")" + fx::hex('D') + R"("})",
       pin(fx::hex('D'), empty), storage},
      {"a floor with an extra member",
       R"({"generation":7,"sha256":")" + fx::hex('d') + R"(","x":1})", pin(fx::hex('d'), empty),
       storage},
      {"a two-part version", floor,
       pin(fx::hex('d'),
           R"({"version":"1.2","source":")" + fx::hex('5', 40) + R"(","catalog":null})"),
       mismatch},
      {"the empty selection", floor, pin(fx::hex('d'), empty), std::optional(Selection{})},
  };
  for (const auto& c : cases) {
    // Both files go before each case, since a half left by the previous case would complete a pair
    // that is meant to be incomplete.
    fs::remove(file("discovery-floor-production.json"));
    fs::remove(file("selection-production.json"));
    if (c.floor)
      put("discovery-floor-production.json", *c.floor);
    if (c.pin)
      put("selection-production.json", *c.pin);
    EXPECT_EQ(open().selection(Environment::production), c.expected) << c.name;
  }
}

// A release passes only if version, source commit and catalog digest are all pinned and equal; a
// pin without a catalog permits nothing.
TEST_F(DiscoveryStore, OnlyAFullPinPermitsARelease) {
  const auto release = fx::binding("1.5.0", Environment::production);
  const auto mismatch = std::unexpected(UpdateError::requirement_mismatch);
  const struct {
    const char* name;
    Selection selection;
    std::expected<void, UpdateError> expected;
  } cases[] = {
      {"the release", pinned(release), kDone},
      {"no catalog", {release.app_version, release.source_commit, std::nullopt}, mismatch},
      {"another catalog", {release.app_version, release.source_commit, fx::hex('9')}, mismatch},
      {"another version", {"1.6.0", release.source_commit, release.catalog_sha256}, mismatch},
      {"nothing chosen", {}, mismatch},
  };
  for (const auto& c : cases) {
    // Without a floor each case starts afresh at generation 7, and the accept replaces the pin the
    // previous case left.
    fs::remove(file("discovery-floor-production.json"));
    ASSERT_EQ(accept(discovery(7, 'd'), c.selection), kDone) << c.name;
    EXPECT_EQ(open().check_selection(release), c.expected) << c.name;
  }
  // The other environment is not pinned.
  EXPECT_EQ(open().check_selection(fx::binding("1.5.0", Environment::staging)), kDone);
}

// Cancels only a record that is ready, in the same environment, for a version other than the
// running one, and whose version and source are no longer pinned with a catalog. A changed catalog
// digest alone does not cancel it.
TEST_F(DiscoveryStore, ANewSelectionCancelsTheReadyReleaseItNoLongerNames) {
  const auto ready = [](Environment environment, const std::string& version) {
    auto r = fx::record(TransactionStage::ready, fx::binding(version, environment));
    // Starts at 4 so that a cancellation shows as exactly one step, to 5.
    r.revision = 4;
    return r;
  };
  const std::string own_version(runtime::requirements::build::app_version());
  const auto other = Selection{"1.6.0", fx::hex('6', 40), fx::hex('7')};
  const struct {
    const char* name;
    transaction_state::TransactionRecord stored;
    Selection chosen;
    bool cancelled;
  } cases[] = {
      {"another version chosen", ready(Environment::production, "1.5.0"), other, true},
      {"nothing chosen", ready(Environment::production, "1.5.0"), Selection{}, true},
      {"the same release, another catalog",
       ready(Environment::production, "1.5.0"),
       {"1.5.0", fx::hex('5', 40), fx::hex('9')},
       false},
      {"the same version without its catalog",
       ready(Environment::production, "1.5.0"),
       {"1.5.0", fx::hex('5', 40), std::nullopt},
       true},
      {"ready in the other environment", ready(Environment::staging, "1.5.0"), other, false},
      {"still staging",
       [] {
         // Matches the first case except for its stage, so the stage alone keeps it from being
         // cancelled.
         auto r =
             fx::record(TransactionStage::staging, fx::binding("1.5.0", Environment::production));
         r.revision = 4;
         return r;
       }(),
       other, false},
      {"ready for the running version", ready(Environment::production, own_version), other, false},
  };
  for (const auto& c : cases) {
    fs::remove(file("discovery-floor-production.json"));
    // Put straight into the file, because the store's own write rules would not take a first
    // record at revision 4.
    put_record(c.stored);
    ASSERT_EQ(accept(discovery(7, 'd'), c.chosen), kDone) << c.name;
    auto after = open().read().value().value();
    if (c.cancelled) {
      // Built from a copy of the stored record, so the comparison also proves that a cancellation
      // changes nothing beyond these three fields.
      auto expected = c.stored;
      expected.revision = 5;
      expected.stage = TransactionStage::failed;
      expected.failure_code = "UPDATE_CANCELLED";
      EXPECT_EQ(after, expected) << c.name;
    } else {
      // Untouched means the revision as well: a selection that cancels nothing must not count as a
      // write.
      EXPECT_EQ(after, c.stored) << c.name;
    }
  }
}

TEST_F(DiscoveryStore, RenewalCatalogIsKeptPerEnvironment) {
  // An absent file gives stage_invalid, whereas one byte over the cap gives transaction_invalid,
  // so a caller can tell nothing kept from something unusable.
  EXPECT_EQ(open().renewal_bytes(Environment::staging).error(), UpdateError::stage_invalid);
  put("ready-catalog-staging.json", "{\"signed\":1}");
  EXPECT_EQ(open().renewal_bytes(Environment::staging).value(), "{\"signed\":1}");
  // Staging's catalog must not answer for production.
  EXPECT_EQ(open().renewal_bytes(Environment::production).error(), UpdateError::stage_invalid);
  put("ready-catalog-production.json", std::string(kCatalogCap + 1, ' '));
  EXPECT_EQ(open().renewal_bytes(Environment::production).error(),
            UpdateError::transaction_invalid);
}

}  // namespace
}  // namespace caldermoss::updates::transaction_store
