// Accepting the vault's receipt of a commit: only for exactly the intent the agent service holds.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fixture.hpp"
#include "imports/environment/save/commit/environment_commit.hpp"

namespace caldermoss::imports::environment_commit {
namespace {

using namespace environment_save_fixture;

constexpr const char* kEnvironment =
    "Environment information could not be confirmed. Review the request and try again.";

// The fixture's receipt goes from revision 3 to 4, matching the authority's expected revision of
// 3. Its saved and reused keys together cover the three keys of the intent.
TEST(EnvironmentCommitReceipt, ReportsTheVaultsCommit) {
  auto accepted = receipt(vault_receipt(intent()), intent());
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->intent, intent());
  EXPECT_EQ(accepted->receipt_ref, ref(950));
  EXPECT_EQ(accepted->prior_vault_revision, 3u);
  EXPECT_EQ(accepted->vault_revision, 4u);
  EXPECT_EQ(accepted->saved_keys, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(accepted->reused_keys, (std::vector<std::string>{"DATABASE_URL", "PUBLIC_URL"}));
  EXPECT_TRUE(accepted->blank_config_keys.empty());
  EXPECT_EQ(accepted->committed_at, "2026-12-27T15:30:00Z");

  // Blank keys are reported under the page's name for them.
  auto blank = vault_receipt(intent());
  // PUBLIC_URL moves from the reused list to the blank one. Together the two still account for
  // both keys the intent keeps, so the receipt remains acceptable.
  blank.reused_keys = {"DATABASE_URL"};
  blank.blank_keys = {"PUBLIC_URL"};
  auto with_blank = receipt(std::move(blank), intent());
  ASSERT_TRUE(with_blank) << with_blank.error();
  EXPECT_EQ(with_blank->blank_config_keys, std::vector<std::string>{"PUBLIC_URL"});
}

TEST(EnvironmentCommitReceipt, RefusesAReceiptOfAnotherSave) {
  struct Case {
    const char* what;
    std::function<void(secret_vault::ImportEnvironmentReceipt&)> change;
  };
  // Holds the same keys with the first two kept ones swapped. As a set nothing differs, but the
  // stored text does, and that makes it another intent.
  const auto reordered = [] {
    auto i = intent();
    std::swap(i.reuse_keys[0], i.reuse_keys[1]);
    return i;
  };
  // Each entry spoils one thing in a receipt that would otherwise be accepted. The limit case uses
  // 2^53 = 9007199254740992, one more than the largest integer JavaScript counts as safe; the
  // shift needs the 64-bit operand because 53 exceeds the width of an int.
  const Case cases[] = {
      {"kept keys in another order", [&](auto& r) { r.intent = stored_form(reordered()); }},
      {"another authority member",
       [](auto& r) {
         // The altered authority goes through stored_form again, so the text is a well-formed
         // intent and can be refused just for differing from the expected one.
         auto i = intent();
         i.authority.sidecar_generation = ref(899);
         r.intent = stored_form(i);
       }},
      {"a scope of another submission", [](auto& r) { r.scope.submission_ref = ref(699); }},
      {"a scope of another vault revision", [](auto& r) { r.scope.expected_revision = 2; }},
      {"characters after the intent", [](auto& r) { r.intent += "x"; }},
      {"an intent that is not one", [](auto& r) { r.intent = "{}"; }},
      {"a negative revision", [](auto& r) { r.revision = -1; }},
      {"a negative prior revision", [](auto& r) { r.prior_revision = -1; }},
      {"a revision past what the page reads", [](auto& r) { r.revision = std::int64_t{1} << 53; }},
      {"a prior revision the authority did not expect", [](auto& r) { r.prior_revision = 2; }},
      {"a kept key left out", [](auto& r) { r.reused_keys = {"DATABASE_URL"}; }},
      {"a commit time with an offset",
       [](auto& r) { r.committed_at = "2026-12-27T15:30:00+00:00"; }},
  };
  for (const auto& c : cases) {
    // A fresh receipt for each case keeps one change from leaking into the next.
    auto r = vault_receipt(intent());
    c.change(r);
    auto refused = receipt(std::move(r), intent());
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), kEnvironment) << c.what;
  }
  // The same receipt checked against an intent the agent service holds in another order.
  EXPECT_FALSE(receipt(vault_receipt(intent()), reordered()));
  // Order matters as agreement between the two intents, not as a fixed sequence: swapped on both
  // sides, it is accepted. The receipt's own reused list still reads DATABASE_URL, PUBLIC_URL
  // here, so that list need not follow the intent's order.
  EXPECT_TRUE(receipt(vault_receipt(reordered()), reordered()));
}

}  // namespace
}  // namespace caldermoss::imports::environment_commit
