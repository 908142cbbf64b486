// The save of reviewed values against the development agent service and a real vault: what is
// committed, which refusals leave the import usable and which suspend it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent_fixture.hpp"

namespace caldermoss::imports::environment_save {
namespace {

using environment_save_fixture::ref;
using Json = nlohmann::ordered_json;

constexpr const char* kEnvironment =
    "Environment information could not be confirmed. Review the request and try again.";
// Compared in full, since the text tells a commit that could not be confirmed from the refusals
// and failed suspensions that answer with kEnvironment.
constexpr const char* kValues =
    "Environment values could not be confirmed. Review the request or reconcile the saved "
    "operation.";
constexpr const char* kDeleted =
    "Stored project secrets cannot be changed or used after project deletion.";
using SaveTest = SaveAgentFixture;

TEST_F(SaveTest, CommitsTypedValuesAndKeepsThemOnTheNextSave) {
  const auto request = request_for_values();
  // A value typed empty for PUBLIC_URL is not an error: the key is stored blank and the receipt
  // lists it under blank_config_keys, not saved_keys.
  auto saved = run(save_of(request, 700, {{"API_KEY", "typed-1"}, {"PUBLIC_URL", ""}}));
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->is_success());
  const auto& view = *saved->result();
  EXPECT_EQ(view.state, environment_view::EnvironmentState::configured);
  ASSERT_TRUE(view.receipt);
  EXPECT_EQ(view.receipt->saved_keys, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(view.receipt->blank_config_keys, std::vector<std::string>{"PUBLIC_URL"});
  EXPECT_TRUE(stored_as<secret_vault::ImportEnvironmentReceipt>(700));
  auto value = secrets->vault().execute([](secret_vault::Vault& v) {
    return v.get(secret_vault::SecretScope::project(kProject), "API_KEY");
  });
  // The first test is for the vault job, the second for the secret's presence; both must hold
  // before the value is revealed.
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((*value)->value.reveal(), "typed-1");
  EXPECT_TRUE(usable());

  // A new request keeps both: the stored value and the key stored blank.
  const auto next = request_for_values();
  // The first save changed two keys in one commit, so the new request expects revision 1, not 2.
  EXPECT_EQ(next.expected_vault_revision, 1u);
  // Nothing is typed and both keys are kept. The receipt still separates them, API_KEY as reused
  // and PUBLIC_URL as blank, so a kept blank does not pass for a stored value.
  auto kept = run(save_of(next, 701, {}, {"API_KEY", "PUBLIC_URL"}));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(kept->is_success());
  EXPECT_EQ(kept->result()->receipt->reused_keys, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(kept->result()->receipt->blank_config_keys, std::vector<std::string>{"PUBLIC_URL"});
}

TEST_F(SaveTest, RefusalsBeforeAnythingIsStagedLeaveTheImportUsable) {
  struct Case {
    const char* what;
    std::function<void(environment_input::NativeSave&)> change;
    const char* error;
  };
  // The first two cases change `native_values[0]`, which is API_KEY because save_of keeps the
  // order of its list. The last two spoil the reference to the request instead.
  const Case cases[] = {
      {"a blank typed credential",
       [](auto& s) { s.native_values[0].value = secret::SecretString::copy_of("  "); },
       kEnvironment},
      {"a placeholder typed for a credential",
       [](auto& s) { s.native_values[0].value = secret::SecretString::copy_of("changeme"); },
       kEnvironment},
      {"another request revision", [](auto& s) { s.input.expected_request_revision = 2; },
       kEnvironment},
      {"a request the agent service does not know", [](auto& s) { s.input.request_ref = ref(9); },
       "The import service could not be reached."},
  };
  // One request serves all the cases: a refusal this early must not use it up, and the good save
  // after the loop proves that it can still be answered.
  const auto request = request_for_values();
  unsigned operation = 710;
  for (const auto& c : cases) {
    // The counter gives the cases operations 711 to 714, so the lookup below cannot find something
    // an earlier case left behind.
    auto s = save_of(request, ++operation, {{"API_KEY", "typed"}, {"PUBLIC_URL", "https://x"}});
    c.change(s);
    auto refused = run(std::move(s));
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_FALSE(stored(operation)) << c.what;
    EXPECT_TRUE(usable()) << c.what;
  }
  // The same request still saves once the value is right.
  auto saved = run(save_of(request, 720, {{"API_KEY", "typed"}, {"PUBLIC_URL", "https://x"}}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_success());

  // A project deleted since the review: its values are not even staged.
  const auto again = request_for_values();
  // Deleted after the request was made, so the request itself is in order and the refusal comes
  // from the project's state.
  ASSERT_TRUE(secrets->delete_project_secrets_after_commit(kProject));
  auto deleted = run(save_of(again, 721, {{"API_KEY", "typed"}, {"PUBLIC_URL", "https://x"}}));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), kDeleted);
}

// Adds scripted agent replies to the fixture, so a test can make a save go wrong after its values
// have been staged.
class StagedSaveTest : public SaveTest {
 protected:
  // The agent service's authority for `request`, as the built-in routes would make it, so a
  // scripted reply can carry it.
  Json authority_for(const environment_view::EnvironmentRequest& request, unsigned n) {
    return Json{{"authorityRef", ref(n)},
                {"importRef", kImport},
                {"projectId", kProject},
                {"importRevision", 3},
                {"sourceRevision", 2},
                {"baselineSha", std::string(40, 'a')},
                {"proposal", kProposal},
                {"configurationRef", request.configuration_ref},
                {"environmentRevision", request.environment_revision},
                {"requestRef", request.request_ref},
                {"requestRevision", request.revision},
                {"expectedVaultRevision", request.expected_vault_revision},
                {"sidecarGeneration", "d0000000-0000-4000-8000-000000000002"},
                {"nativeGeneration", ref(803)}};
  }
  // The three nulls mean that no intent, replay or unissued operation comes with the authority.
  // That suits the first authority reply, and it also serves as the faulty intent reply, where an
  // intent is expected.
  static Json context(Json authority) {
    return Json{{"ok", true},
                {"result",
                 {{"authority", std::move(authority)},
                  {"saveIntent", nullptr},
                  {"replayView", nullptr},
                  {"unissuedOperationId", nullptr}}}};
  }
  // Limits the scripted reply to one use, so it answers the request it was written for and does
  // not linger.
  static Json once(const char* path, Json body) {
    Json r = route("POST", path, 200, std::move(body));
    r["times"] = 1;
    return r;
  }
};

TEST_F(StagedSaveTest, FailuresOnceStagedSuspendTheImportAndRevokeItsValues) {
  const auto request = request_for_values();
  // A well-formed refusal, unlike the other case's reply, so the save can hand it back to the
  // caller as the agent service's own answer.
  const Json refusal = {{"ok", false},
                        {"error",
                         {{"code", "source_changed"},
                          {"message", "The request changed."},
                          {"nextAction", "review_environment"}}}};
  struct Case {
    const char* what;
    Json intent_reply;
    const char* error;  // nullptr: the agent service's refusal comes back
  };
  const Case cases[] = {
      {"an intent reply without the intent", context(authority_for(request, 850)), kEnvironment},
      {"an intent refused by the agent service", refusal, nullptr},
  };
  unsigned operation = 730;
  for (const auto& c : cases) {
    // The authority is scripted too, so that it and the intent reply both carry ref(850). In the
    // first case the missing intent is then the one thing wrong with the reply.
    routes(Json::array({once("/project-imports/environment-native-authority",
                             context(authority_for(request, 850))),
                        once("/project-imports/environment-save-intent", c.intent_reply)}));
    auto failed = run(save_of(request, ++operation, {{"API_KEY", "typed"}, {"PUBLIC_URL", "x"}}));
    // There are two shapes of failure: an error text when the reply could not be accepted, and an
    // answer that is not a success when the agent service refused.
    if (c.error != nullptr) {
      ASSERT_FALSE(failed) << c.what;
      EXPECT_EQ(failed.error(), c.error) << c.what;
    } else {
      ASSERT_TRUE(failed) << c.what << ": " << failed.error();
      ASSERT_FALSE(failed->is_success()) << c.what;
      EXPECT_EQ(failed->error()->message, "The request changed.") << c.what;
    }
    // Whichever shape the caller sees, the vault must show the same result: the stage has become
    // an abort.
    EXPECT_TRUE(stored_as<secret_vault::ImportEnvironmentAbort>(operation)) << c.what;
    EXPECT_FALSE(usable()) << c.what;
    // Suspended for the rest of the run: a fresh service stands in for the next case.
    environment = NativeImportEnvironment::create(vault);
    // The replacement service hands out no tokens until it has recovered.
    ASSERT_TRUE(environment->recover_staged());
  }
}

TEST_F(StagedSaveTest, ACommitTheVaultRefusesSuspendsTheImport) {
  // API_KEY is kept, but the project never stored it.
  const auto request = request_for_values();
  // PUBLIC_URL is typed and in order, so the kept API_KEY is what the vault has to refuse. It is
  // found at the commit, after staging, which is why an abort is left and the import suspended.
  auto refused = run(save_of(request, 740, {{"PUBLIC_URL", "x"}}, {"API_KEY"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kValues);
  EXPECT_TRUE(stored_as<secret_vault::ImportEnvironmentAbort>(740));
  EXPECT_FALSE(usable());
}

TEST_F(StagedSaveTest, AnAcknowledgementAnsweredForAnotherImportIsNotPassedOn) {
  const auto request = request_for_values();
  // A valid view of another import.
  Json other = {{"importRef", ref(2)},
                {"revision", 1},
                {"sourceRevision", 1},
                {"baselineSha", nullptr},
                {"proposal", nullptr},
                {"environmentRevision", 0},
                {"state", "not_started"},
                {"leads", Json::array()},
                {"environmentFileCandidates", nullptr},
                {"inspection", nullptr},
                {"configuration", nullptr},
                {"request", nullptr},
                {"receipt", nullptr},
                {"pendingSaveOperationId", nullptr},
                {"blocker", nullptr},
                {"canReview", false},
                {"canRequest", false},
                {"canResume", false},
                {"canReconcile", false}};
  // Just the acknowledgement is scripted; the authority and the intent get the agent service's
  // usual replies, so the save runs as far as its commit.
  routes(Json::array({once("/project-imports/environment-native-ack",
                           Json{{"ok", true}, {"result", std::move(other)}})}));
  // The commit precedes the acknowledgement, so a wrong answer here cannot undo it. The caller
  // gets an error and the import is suspended, while the vault keeps the receipt.
  auto answered = run(save_of(request, 750, {{"API_KEY", "typed"}, {"PUBLIC_URL", "x"}}));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), kEnvironment);
  // The commit stands; reconciling it later reads the same receipt.
  EXPECT_TRUE(stored_as<secret_vault::ImportEnvironmentReceipt>(750));
  EXPECT_FALSE(usable());
}

TEST_F(StagedSaveTest, ASuspensionThatFailsReplacesTheSavesOwnFailure) {
  const auto request = request_for_values();
  // Between stage and commit the vault stops taking work, as when an update is prepared.
  auto closing = [this] {
    // Closing the gate stops the commit and also the revocation that the suspension then attempts,
    // so both fail in one save. The policy returned next is the ordinary one, which leaves the
    // gate as the sole cause.
    EXPECT_TRUE(vault.job_admission()->close());
    return source_selection_policy::SourceSelectionPolicy::create({});
  };
  auto failed = run(save_of(request, 760, {{"API_KEY", "typed"}, {"PUBLIC_URL", "x"}}), closing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kEnvironment) << "not the commit's own text";
  // The import is stopped even though its revocation failed, because the flag does not depend on
  // the vault.
  EXPECT_FALSE(usable());
  // The lookup that follows is a vault job, so the gate has to be open again first.
  ASSERT_TRUE(vault.job_admission()->reopen());
  // Left staged for the next start to revoke.
  EXPECT_TRUE(stored_as<secret_vault::ImportEnvironmentStage>(760));
}

}  // namespace
}  // namespace caldermoss::imports::environment_save
