// Resuming a request after its committed save, against the development agent service and a real
// vault: the commit is proven before the agent service is asked to resume, a replay needs no
// vault.

#include <gtest/gtest.h>

#include "imports/environment/save/resume/environment_resume.hpp"
#include "service_fixture.hpp"

namespace caldermoss::imports::environment_resume {
namespace {

using namespace environment_recover_fixture;

// Only the receipt reference varies between the tests. The other values match authority() and
// intent(), so a refusal comes from the receipt or from the scripted context.
environment_input::ResumeInput input(std::string receipt_ref) {
  return {ref(1), 7, 4, ref(700), ref(500), std::move(receipt_ref)};
}

class Resume : public ServiceFixture {
 protected:
  // A project-secret service whose vault never opened: any vault step fails.
  std::shared_ptr<project_secrets::service::ProjectSecretService> closed =
      project_secrets::service::ProjectSecretService::create(
          secret_vault_handle::SecretVault::unavailable(secret_vault::VaultError::storage_io));
};

TEST_F(Resume, ACommittedSaveIsProvenThenResumed) {
  ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "abc123"));
  const auto receipt = commit(vault, intent());
  const NativeSaveIntent i = intent();
  // resume() first asks for the authority, then looks for the commit in the vault, and only then
  // posts the resume. The view in the second reply becomes its answer.
  auto http = start({{"environment-native-authority", success(context(authority(), &i))},
                     {"environment-resume", success(view_of(ref(1)))}});
  auto answer = resume(input(receipt.receipt_ref), {http, *environment, *secrets});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_success());
  const auto asked = posted("environment-native-authority");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["kind"], "resume");
  const auto resumed = posted("environment-resume");
  ASSERT_EQ(resumed.size(), 1u);
  // The authority reference is taken from the first reply and sent on with the receipt, which ties
  // the resume to the authority under which the commit was checked.
  EXPECT_EQ(resumed[0]["authorityRef"], authority().authority_ref);
  EXPECT_EQ(resumed[0]["input"]["receiptRef"], receipt.receipt_ref);
}

TEST_F(Resume, AReplayIsAnsweredWithoutTheVault) {
  // A context without a save intent is refused in the next test. The replay view alone makes this
  // one acceptable, and it is returned as the answer with no second request.
  Json replayed = context(authority(), nullptr);
  replayed["replayView"] = view_of(ref(1));
  auto http = start({{"environment-native-authority", success(replayed)}});
  // No commit was made under ref(950), and the vault is closed as well, so looking up the receipt
  // could not succeed.
  auto answer = resume(input(ref(950)), {http, *environment, *closed});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_success());
  EXPECT_EQ(answer->result()->import_ref, ref(1));
  EXPECT_TRUE(posted("environment-resume").empty());
}

TEST_F(Resume, AContextForAnotherSaveIsRefusedBeforeTheVault) {
  NativeSaveIntent other_request = intent();
  other_request.authority.request_ref = ref(501);
  NativeSaveIntent other_import = intent();
  other_import.authority.import_ref = ref(2);
  const std::vector<std::pair<const char*, Json>> cases = {
      {"no save intent", context(authority(), nullptr)},
      {"another request", context(authority(), &other_request)},
      {"another import", context(authority(), &other_import)},
  };
  // The replies are queued in the order of the cases, one for each call. Both loops must walk the
  // same list, or the label in a failure would name the wrong case.
  std::vector<std::pair<std::string, Json>> replies;
  for (const auto& [what, reply] : cases)
    replies.emplace_back("environment-native-authority", success(reply));
  auto http = start(replies);
  for (const auto& [what, reply] : cases) {
    // The vault never opened: reaching it would answer the vault's message instead.
    auto answer = resume(input(ref(950)), {http, *environment, *closed});
    ASSERT_FALSE(answer) << what;
    EXPECT_EQ(answer.error(), kEnvironment) << what;
  }
  EXPECT_TRUE(posted("environment-resume").empty());
}

TEST_F(Resume, OnlyTheCommitOfExactlyThisSaveCounts) {
  ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "abc123"));
  const auto receipt = commit(vault, intent());
  // The agent service reports the same operation with another input than the vault committed.
  NativeSaveIntent reported = intent();
  // Only the input digest changes. The operation id still matches the committed one, so comparing
  // ids alone would accept this reply.
  reported.input_digest = std::string(64, 'd');
  const NativeSaveIntent i = intent();
  auto http = start({{"environment-native-authority", success(context(authority(), &i))},
                     {"environment-native-authority", success(context(authority(), &reported))}});
  // The first call has a matching context but a receipt the vault does not know, and answers
  // kValues. The second has the real receipt but another intent, and answers kEnvironment.
  // Swapping the calls would pair each with the wrong reply, since the routes are served in order.
  auto unknown = resume(input(ref(951)), {http, *environment, *secrets});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kValues);
  auto mismatched = resume(input(receipt.receipt_ref), {http, *environment, *secrets});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), kEnvironment);
  EXPECT_TRUE(posted("environment-resume").empty());
}

}  // namespace
}  // namespace caldermoss::imports::environment_resume
