// Ending a save whose intent the agent service never recorded: which operations are fenced or
// aborted, and which are left alone.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fixture.hpp"
#include "imports/environment/save/unissued/environment_unissued.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::environment_unissued {
namespace {

using namespace environment_recover_fixture;

TEST(UnissuedSubject, NamesTheImportStateAndNothingElse) {
  EnvironmentAuthority bare = authority();
  bare.configuration_ref.reset();
  bare.environment_revision = 0;
  bare.request_ref.reset();
  bare.request_revision.reset();
  // Absent optional values appear as null and the members are in alphabetical order. The text is
  // compared as a whole, so a change in order or spacing would make the same state look different.
  EXPECT_EQ(*subject(bare),
            "{\"baselineSha\":\"" + std::string(40, 'a') +
                "\",\"configurationRef\":null,\"environmentRevision\":0,\"importRef\":\"" + ref(1) +
                "\",\"projectId\":\"" + ref(801) + "\",\"proposal\":{\"digest\":\"" +
                std::string(64, 'a') + "\",\"ref\":\"" + ref(900) +
                "\",\"revision\":2},\"requestRef\":null,\"sourceRevision\":4}");

  // The remaining cases change one aspect of authority() and ask whether the text stays equal to
  // this one. Whatever is marked true may move on without turning a stage into one for another
  // state.
  const std::string base = *subject(authority());
  struct Case {
    const char* what;
    void (*change)(EnvironmentAuthority&);
    bool same;
  };
  // The request revision does not alter the subject, but it is not ignored: settle_for() passes it
  // separately, and settle() weighs it against the stage's own.
  const Case cases[] = {
      {"nothing", [](EnvironmentAuthority&) {}, true},
      {"the authority reference", [](EnvironmentAuthority& a) { a.authority_ref = ref(9); }, true},
      {"the import revision", [](EnvironmentAuthority& a) { a.import_revision += 1; }, true},
      {"the request revision", [](EnvironmentAuthority& a) { a.request_revision = 9; }, true},
      {"the vault revision", [](EnvironmentAuthority& a) { a.expected_vault_revision = 9; }, true},
      {"the generations",
       [](EnvironmentAuthority& a) {
         a.sidecar_generation = ref(9);
         a.native_generation = ref(10);
       },
       true},
      {"the request", [](EnvironmentAuthority& a) { a.request_ref = ref(9); }, false},
      {"the environment revision", [](EnvironmentAuthority& a) { a.environment_revision += 1; },
       false},
      {"the proposal", [](EnvironmentAuthority& a) { a.proposal.revision += 1; }, false},
      {"the configuration", [](EnvironmentAuthority& a) { a.configuration_ref = ref(9); }, false},
  };
  for (const auto& c : cases) {
    EnvironmentAuthority a = authority();
    c.change(a);
    EXPECT_EQ(*subject(a) == base, c.same) << c.what;
  }
}

class UnissuedSettle : public ::testing::Test {
 protected:
  // The result has two layers. The outer one fails on a vault error, while an empty inner one
  // means that settle() looked and declined to attest anything. Tests check the outer layer first,
  // so a vault error cannot pass for a refusal.
  std::expected<std::optional<Attestation>, secret_vault::VaultError> settle_for(
      const EnvironmentAuthority& current, std::string project_id = authority().project_id) {
    // The subject is computed from the given authority, while the project id can be replaced on
    // its own. The operation id is fixed at ref(601), the one under which the tests stage.
    UnissuedOperation op{std::move(project_id), ref(601), current.import_ref, *subject(current),
                         current.request_revision};
    return vault.execute([&](secret_vault::Vault& v) { return settle(v, op); });
  }
  bool staged() {
    auto held = state(vault, intent());
    return held && std::holds_alternative<secret_vault::ImportEnvironmentStage>(*held);
  }

  test_support::TempDir dir;
  secret_vault_handle::SecretVault vault = secret_vault_handle::SecretVault::open(dir.path());
};

TEST_F(UnissuedSettle, AnOperationNeverStagedIsFencedForGood) {
  auto fenced = settle_for(authority());
  ASSERT_TRUE(fenced);
  ASSERT_TRUE(*fenced);
  // No stage existed, so there is no authority to name. This empty reference is what tells a fence
  // from an aborted stage.
  EXPECT_FALSE((*fenced)->stage_authority_ref);
  EXPECT_FALSE((*fenced)->attestation_ref.empty());
  EXPECT_FALSE((*fenced)->checked_at.empty());

  // A late stage of the same operation is refused; asking again finds the same fence.
  const auto b = binding(intent());
  // The stage is built by hand because the stage() helper treats failure as fatal, and here
  // failure is the expected outcome.
  auto late = vault.execute([&](secret_vault::Vault& v) {
    secret_vault::ImportEnvironmentStage s;
    s.scope = b.scope();
    s.binding = *environment_stage::write_binding(b);
    s.private_proof = "[]";
    s.values.push_back({"API_KEY", secret::SecretString::copy_of("late"), std::nullopt});
    return v.stage_import_environment(std::move(s));
  });
  EXPECT_FALSE(late);
  // The fence does not show up through state(), which gives nothing both here and for an untouched
  // operation. Only the refused stage and the repeated answer reveal it.
  EXPECT_FALSE(state(vault, intent()));
  auto again = settle_for(authority());
  ASSERT_TRUE(again);
  // Whole attestations are compared, so settling twice must give the recorded result again instead
  // of a new reference.
  EXPECT_EQ(*again, *fenced);
}

TEST_F(UnissuedSettle, AStageMadeForThisStateIsAborted) {
  ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "typed"));
  // The request moved on to a later turn since: still the same import state.
  EnvironmentAuthority current = authority();
  current.authority_ref = ref(810);
  // A stage may be older than the request's current turn but not newer: revision 3 is accepted
  // here, while revision 1 in the next test is refused because the stage was made for a later
  // turn.
  current.request_revision = 3;
  auto aborted = settle_for(current);
  ASSERT_TRUE(aborted);
  ASSERT_TRUE(*aborted);
  // The reference is that of the authority the stage was made under, not the current ref(810).
  EXPECT_EQ((*aborted)->stage_authority_ref, authority().authority_ref);
  EXPECT_FALSE((*aborted)->attestation_ref.empty());
  auto held = state(vault, intent());
  ASSERT_TRUE(held);
  const auto* record = std::get_if<secret_vault::ImportEnvironmentAbort>(&*held);
  ASSERT_NE(record, nullptr);
  // The agent service never recorded an intent for this operation, so the abort record holds none.
  // An abort made through a known intent does keep it.
  EXPECT_FALSE(record->intent);
  EXPECT_EQ(record->attestation_ref, (*aborted)->attestation_ref);
}

TEST_F(UnissuedSettle, DoubtsAnswerNothingAndTouchNothing) {
  ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "typed"));
  struct Case {
    const char* what;
    void (*change)(EnvironmentAuthority&);
  };
  // The first two cases concern the request's turn and the last two the subject. An absent
  // revision counts as a doubt, because the stage's turn then has nothing to be compared with.
  const Case cases[] = {
      {"a stage for a later turn of the request",
       [](EnvironmentAuthority& a) { a.request_revision = 1; }},
      {"a request turn the agent service no longer names",
       [](EnvironmentAuthority& a) { a.request_revision.reset(); }},
      {"an import state that moved on",
       [](EnvironmentAuthority& a) { a.environment_revision += 1; }},
      {"another request", [](EnvironmentAuthority& a) { a.request_ref = ref(9); }},
  };
  for (const auto& c : cases) {
    EnvironmentAuthority current = authority();
    c.change(current);
    auto answer = settle_for(current);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_FALSE(*answer) << c.what;
    // All cases share the one stage, so it is checked after each of them. Had an earlier case
    // aborted it, the later ones would no longer be testing a stage.
    EXPECT_TRUE(staged()) << c.what;
  }
  // The operation id is another project's.
  auto elsewhere = settle_for(authority(), ref(999));
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
  EXPECT_TRUE(staged());
}

TEST_F(UnissuedSettle, ACommittedOperationIsLeftToTheIntentPath) {
  ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "typed"));
  commit(vault, intent());
  auto answer = settle_for(authority());
  ASSERT_TRUE(answer);
  // An empty answer keeps a committed operation from being attested as never issued. The receipt
  // stays in place, and reconciling with the intent can still report it.
  EXPECT_FALSE(*answer);
  auto held = state(vault, intent());
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::holds_alternative<secret_vault::ImportEnvironmentReceipt>(*held));
}

}  // namespace
}  // namespace caldermoss::imports::environment_unissued
