// Reconciling an interrupted save against the development agent service and a real vault: what
// the agent service is told, and what the vault holds afterwards.

#include <gtest/gtest.h>

#include <variant>

#include "imports/environment/save/reconcile/environment_reconcile.hpp"
#include "service_fixture.hpp"

namespace caldermoss::imports::environment_reconcile {
namespace {

using namespace environment_recover_fixture;

// These values must agree with authority(), intent() and view_of(): 4 is the source revision, so a
// context carrying 5 is refused below, and ref(601) is the operation id that the unissued contexts
// name. Changing one here alone turns the accepted cases into refusals.
environment_input::ReconcileInput input() {
  return {ref(1), 7, 4, ref(700), ref(500), ref(601)};
}

class Reconcile : public ServiceFixture {
 protected:
  // Reconciles once against a reply of the agent service; the acknowledgement answers a view.
  std::expected<types::ImportResult<environment_view::EnvironmentView>, std::string> run(
      const Json& reply) {
    // Each route answers once, so a second acknowledgement in the same run would find no scripted
    // reply. The second route stays unused when reconcile() refuses the context first.
    auto http = start({{"environment-reconcile", success(reply)},
                       {"environment-native-ack", success(view_of(ref(1)))}});
    return reconcile(input(), {http, *environment, *secrets});
  }
  // EXPECT_EQ records a wrong count but carries on, so the empty case returns a null Json instead
  // of indexing an empty vector.
  Json acknowledged() {
    auto acks = posted("environment-native-ack");
    EXPECT_EQ(acks.size(), 1u);
    return acks.empty() ? Json() : acks[0];
  }
  // False covers both a vault for which state() gives nothing and one whose record has become an
  // abort or a receipt. Tests that care which of these happened look at the record themselves.
  bool staged() {
    auto held = state(vault, intent());
    return held && std::holds_alternative<secret_vault::ImportEnvironmentStage>(*held);
  }
  // A staged save ends aborted, never half: nothing staged and nothing committed afterwards.
  void ends_not_committed(bool restarted) {
    // A fatal assertion inside stage() only returns from stage(). The wrapper stops this method
    // too, which would otherwise go on with nothing staged.
    ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "abc123"));
    if (restarted) {
      // A second environment service over the same vault plays the next start of the application.
      // Its recovery ends the stage before reconcile() runs, so reconcile() has to report an abort
      // that it finds already made.
      auto next_run = environment_native::NativeImportEnvironment::create(vault);
      ASSERT_TRUE(next_run->recover_staged());
    }
    // context() takes the intent by pointer, with null meaning that there is none, so a named copy
    // is needed here.
    const NativeSaveIntent i = intent();
    auto answer = run(context(authority(), &i));
    ASSERT_TRUE(answer) << answer.error();
    const Json ack = acknowledged();
    EXPECT_EQ(ack["result"]["outcome"], "not_committed");
    EXPECT_EQ(ack["result"]["intent"],
              as_json<environment_private::NativeSaveIntentForm>(intent()));
    auto held = state(vault, intent());
    ASSERT_TRUE(held);
    // A receipt or a stage in the variant gives null here, so this one check rules out both a
    // commit and a leftover stage.
    const auto* aborted = std::get_if<secret_vault::ImportEnvironmentAbort>(&*held);
    ASSERT_NE(aborted, nullptr) << "never left staged, never committed";
    // The reference sent to the agent service has to be the one in the vault's own abort record,
    // so the two can be matched later. This record also keeps the intent, unlike the abort of an
    // unissued operation.
    EXPECT_EQ(ack["result"]["attestationRef"], aborted->attestation_ref);
    EXPECT_EQ(aborted->intent, stored_form(intent()));
    // The record could say aborted while the value had still reached the project, so the project's
    // secrets are checked separately.
    auto listed = secrets->list_project_secrets(authority().project_id);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }

  // An operation the agent service never got an intent for is fenced, or its stage aborted.
  void ends_not_issued(bool was_staged) {
    if (was_staged) {
      ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "abc123"));
    }
    // The current authority gets ref(810) while the stage was made under authority(). The two
    // references differ, so the result shows which of them was reported.
    EnvironmentAuthority current = authority();
    current.authority_ref = ref(810);
    auto answer = run(context(current, nullptr, ref(601).c_str()));
    ASSERT_TRUE(answer) << answer.error();
    const Json result = acknowledged()["result"];
    EXPECT_EQ(result["outcome"], "not_issued");
    EXPECT_EQ(result["operationId"], ref(601));
    // With a stage, the reference is the one the stage was made under, not ref(810). Without one
    // the operation is only fenced, and the member is an explicit null.
    EXPECT_EQ(result["stageAuthorityRef"],
              was_staged ? Json(authority().authority_ref) : Json(nullptr));
    EXPECT_TRUE(result["attestationRef"].is_string());
    EXPECT_FALSE(staged());
  }
};

TEST_F(Reconcile, ACommittedSaveIsReportedWithItsOwnReceipt) {
  ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "abc123"));
  const auto receipt = commit(vault, intent());
  const NativeSaveIntent i = intent();
  auto answer = run(context(authority(), &i));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_success());
  const Json ack = acknowledged();
  EXPECT_EQ(ack["authorityRef"], authority().authority_ref);
  EXPECT_EQ(ack["result"]["outcome"], "committed");
  // The receipt reference comes from the vault's commit and appears nowhere in the scripted
  // context, so a match shows that the vault was read.
  EXPECT_EQ(ack["result"]["receipt"]["receiptRef"], receipt.receipt_ref);
  EXPECT_EQ(ack["result"]["receipt"]["intent"],
            as_json<environment_private::NativeSaveIntentForm>(intent()));
  EXPECT_EQ(ack["result"]["receipt"]["savedKeys"], Json::array({"API_KEY"}));
}

TEST_F(Reconcile, NothingStoredIsReportedUnknown) {
  const NativeSaveIntent i = intent();
  auto answer = run(context(authority(), &i));
  ASSERT_TRUE(answer) << answer.error();
  const Json ack = acknowledged();
  // The whole result is compared, so an added member such as an attestation would fail. An intent
  // the agent service knows but the vault has no record of is reported as unknown, while an
  // unissued operation with no record is fenced.
  EXPECT_EQ(ack["result"],
            Json({{"intent", as_json<environment_private::NativeSaveIntentForm>(intent())},
                  {"outcome", "unknown"}}));
}

TEST_F(Reconcile, AStagedSaveIsAborted) {
  ends_not_committed(false);
}

TEST_F(Reconcile, AStageTheRestartRevokedIsReportedAborted) {
  ends_not_committed(true);
}

TEST_F(Reconcile, AnUnissuedOperationThatLeftNothingIsFenced) {
  ends_not_issued(false);
}

TEST_F(Reconcile, TheStageOfAnUnissuedOperationIsAborted) {
  ends_not_issued(true);
}

TEST_F(Reconcile, RepliesForAnythingElseAreRefusedBeforeTheVault) {
  struct Case {
    const char* what;
    Json reply;
  };
  // The variants below each depart from the accepted context in one value, so every refusal can be
  // traced to that value. For example, ref(804) stands against the ref(803) that the fixture's
  // selections supply.
  NativeSaveIntent other_save = intent();
  other_save.operation_id = ref(602);
  NativeSaveIntent other_request = intent();
  other_request.authority.request_ref = ref(501);
  EnvironmentAuthority other_import = authority();
  other_import.import_ref = ref(2);
  EnvironmentAuthority other_generation = authority();
  other_generation.native_generation = ref(804);
  EnvironmentAuthority other_source = authority();
  other_source.source_revision = 5;
  const NativeSaveIntent i = intent();
  const Case cases[] = {
      {"another save operation", context(authority(), &other_save)},
      {"another request", context(authority(), &other_request)},
      {"another import", context(other_import, &i)},
      {"another native generation", context(other_generation, &i)},
      {"no intent", context(authority(), nullptr)},
      {"another unissued operation", context(authority(), nullptr, ref(603).c_str())},
      {"an unissued operation of another source revision",
       context(other_source, nullptr, ref(601).c_str())},
  };
  ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "abc123"));
  std::vector<std::pair<std::string, Json>> replies;
  // Each route answers once and in order, so the nth call of reconcile() receives the reply of the
  // nth case from a single start of the agent service.
  for (const auto& c : cases)
    replies.emplace_back("environment-reconcile", success(c.reply));
  auto http = start(replies);
  for (const auto& c : cases) {
    auto answer = reconcile(input(), {http, *environment, *secrets});
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), kEnvironment) << c.what;
  }
  // One request for each case shows that the refusals came from reading the replies, not from
  // rejecting the input beforehand.
  EXPECT_EQ(posted("environment-reconcile").size(), std::size(cases));
  EXPECT_TRUE(posted("environment-native-ack").empty());
  // The stage made before the loop outlives all the refusals, so none of them aborted it on the
  // strength of a context for something else.
  EXPECT_TRUE(staged());
}

TEST_F(Reconcile, AReplyThatIsNoContextNeverReachesTheVault) {
  // The reply's own reading refuses an unissued id that is no operation id.
  ASSERT_NO_FATAL_FAILURE(stage(vault, intent(), "abc123"));
  auto http = start({{"environment-reconcile", success(context(authority(), nullptr, "x"))}});
  auto answer = reconcile(input(), {http, *environment, *secrets});
  ASSERT_FALSE(answer);
  // This message differs from kEnvironment, which answers a context that can be read but does not
  // match. It places the refusal in the decoding of the reply.
  EXPECT_EQ(answer.error(), "Import information could not be confirmed.");
  EXPECT_TRUE(posted("environment-native-ack").empty());
  EXPECT_TRUE(staged());
}

TEST_F(Reconcile, AVaultThatCannotAnswerEndsItWithoutAnAcknowledgement) {
  // Only the project-secret service gets the unavailable vault, while the environment service
  // keeps the fixture's working one. The context is valid, so kValues marks the vault step as the
  // one that failed.
  auto closed = project_secrets::service::ProjectSecretService::create(
      secret_vault_handle::SecretVault::unavailable(secret_vault::VaultError::storage_io));
  const NativeSaveIntent i = intent();
  auto http = start({{"environment-reconcile", success(context(authority(), &i))}});
  auto answer = reconcile(input(), {http, *environment, *closed});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kValues);
  EXPECT_TRUE(posted("environment-native-ack").empty());
}

}  // namespace
}  // namespace caldermoss::imports::environment_reconcile
