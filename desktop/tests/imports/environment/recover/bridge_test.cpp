// After a save through the real `app` over the headless window bridge, with the development agent
// service holding the import's environment step: showing its values, reconciling it and resuming
// the request.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../flow/bridge_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::app_harness {
namespace {

using namespace environment_bridge;

// The reconcile runs under an operation id of its own and names the save it asks about separately,
// in originalSaveOperationId.
constexpr const char* kReconcileOperation = "2b3c4d5e-6f70-4b8c-9d0e-1f2a3b4c5d6e";
constexpr const char* kResumeOperation = "3c4d5e6f-7081-4c9d-8e1f-2a3b4c5d6e7f";

// The tests call start first, then save or inspect. Inspecting fills file_ref and request, which
// save_args, reconcile and the tests' own inputs read afterwards, so none of those can be built
// before it.
class AfterASave : public EnvironmentOverTheBridge {
 protected:
  // Hides the base class's start, so a restart within a test gets the window record variable as
  // well as the first launch.
  void start(std::vector<std::string> extra = {}) {
    extra.push_back("CALDERMOSS_TEST_SECRET_WINDOW_RECORD=" + shown_file().string());
    EnvironmentOverTheBridge::start(std::move(extra));
  }
  std::filesystem::path shown_file() const { return box.root() / "shown.jsonl"; }

  // Inspects the project's .env and saves its API_KEY with NEXT_PUBLIC_URL typed; answers the
  // view the save ended with.
  Json save() {
    inspect();
    return view_of(call("save_project_import_environment", save_args()));
  }
  // Keeps the view's first file and its request in the fixture rather than in the app, so they
  // outlive an app that is killed and started again.
  void inspect() {
    const Json inspected = inspected_view();
    file_ref = inspected["inspection"]["files"][0]["fileRef"];
    request = inspected["request"];
  }
  Json save_args() const {
    return save_input(request, Json::array({{{"key", "NEXT_PUBLIC_URL"}, {"value", kTyped}}}));
  }
  // Gives back the raw answer, which callers pass through view_of. It works after a restart too,
  // because request still holds what was inspected before.
  Json reconcile() {
    return call("reconcile_project_import_environment",
                Json{{"importRef", kImport},
                     {"expectedRevision", 3},
                     {"sourceRevision", 2},
                     {"operationId", kReconcileOperation},
                     {"requestRef", request["requestRef"]},
                     {"originalSaveOperationId", kSaveOperation}});
  }

  Json file_ref;
  Json request;
};

// A fatal failure inside a helper only leaves that helper, so start is wrapped to end the test
// there as well.
TEST_F(AfterASave, ReconcilingReportsTheSameReceiptAndResumeConfirmsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Json saved = save();
  const Json receipt_ref = saved["receipt"]["receiptRef"];
  ASSERT_TRUE(receipt_ref.is_string()) << saved.dump();

  const Json reconciled = view_of(reconcile());
  const auto acks = posted("/project-imports/environment-native-ack");
  // Fatal, because the lines below index acks[1].
  ASSERT_EQ(acks.size(), 2u) << "the save's, then the reconcile's";
  EXPECT_EQ(acks[1]["result"]["outcome"], "committed");
  EXPECT_EQ(acks[1]["result"]["receipt"]["receiptRef"], receipt_ref);
  // Comparing the whole receipt, not just its ref, shows that the reconcile reported the commit
  // already made and did not produce a second one.
  EXPECT_EQ(acks[1]["result"]["receipt"], acks[0]["result"]["receipt"]);
  EXPECT_EQ(reconciled["receipt"]["receiptRef"], receipt_ref);

  const Json resume_input{{"importRef", kImport},
                          {"expectedRevision", 3},
                          {"sourceRevision", 2},
                          {"operationId", kResumeOperation},
                          {"requestRef", request["requestRef"]},
                          {"receiptRef", receipt_ref}};
  // The same input with one member changed, so the refusal can only come from the receipt ref.
  Json unknown = resume_input;
  unknown["receiptRef"] = "4d5e6f70-8192-4aeb-8f20-3b4c5d6e7f80";
  const Json refused = call("resume_project_import_environment", unknown);
  EXPECT_EQ(refused["error"],
            "Environment values could not be confirmed. Review the request or reconcile the saved "
            "operation.");
  // Checked before the good resume is sent: the refusal must happen without the agent service
  // being asked to resume. The count of one further down then belongs to the accepted call alone.
  EXPECT_TRUE(posted("/project-imports/environment-resume").empty());

  view_of(call("resume_project_import_environment", resume_input));
  const auto resumed = posted("/project-imports/environment-resume");
  ASSERT_EQ(resumed.size(), 1u);
  // The input as received, its members in any order.
  EXPECT_EQ(nlohmann::json::parse(resumed[0]["input"].dump()),
            nlohmann::json::parse(resume_input.dump()));
}

TEST_F(AfterASave, AShownValueReachesOnlyTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start());
  save();
  const Json from_file{{"importRef", kImport},
                       {"expectedRevision", 3},
                       {"sourceRevision", 2},
                       {"key", "API_KEY"},
                       {"selectedFileRef", file_ref}};
  const Json shown = call("show_project_import_environment_value", from_file);
  EXPECT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["result"], true);
  Json saved_value = from_file;
  saved_value["key"] = "NEXT_PUBLIC_URL";
  // With no file ref the value comes from what the save kept, not from a selected file; the
  // recorded size below has to match kTyped.
  saved_value["selectedFileRef"] = nullptr;
  const Json kept = call("show_project_import_environment_value", saved_value);
  EXPECT_EQ(kept["result"], true) << kept.dump();
  Json refused = from_file;
  // One stale field on an otherwise good input. It must be refused without adding a view check or
  // a line in the window's record, and both are counted below.
  refused["expectedRevision"] = 0;
  EXPECT_EQ(call("show_project_import_environment_value", refused)["error"],
            "The import input was not accepted.");

  const auto views = posted("/project-imports/environment-native-authority");
  // The route also receives bodies of other kinds, so only those of kind "view" are counted: two
  // shown values at two checks each make 4, and the refused call adds none.
  std::size_t asked = 0;
  for (const auto& body : views)
    asked += body["kind"] == "view" ? 1u : 0u;
  EXPECT_EQ(asked, 4u) << "each value confirmed before it was read and again before it was shown";

  // The window saw each key with its value's size, and nothing else did.
  EXPECT_EQ(test_support::read_json_lines(shown_file()),
            (std::vector<nlohmann::json>{
                {{"message", "API_KEY"}, {"valueBytes", std::string(kFileValue).size()}},
                {{"message", "NEXT_PUBLIC_URL"}, {"valueBytes", std::string(kTyped).size()}}}));
  stop_cleanly(*child_);
  // Copied out before child_ is reset, since the text is read through the child object.
  const std::string stderr_text = child_->stderr_text();
  child_.reset();
  // Our own save call carried the typed value; nothing the app wrote back does.
  for (const auto& line : bridge_->lines()) {
    EXPECT_EQ(line.find(kFileValue), std::string::npos) << line;
    EXPECT_EQ(line.find(kTyped), std::string::npos) << line;
  }
  for (const char* value : {kFileValue, kTyped}) {
    EXPECT_EQ(stderr_text.find(value), std::string::npos) << value;
    // No hit at all passes too. A hit is accepted only in the project's .env, where the file's
    // value lives; a copy anywhere else under the box fails.
    for (const auto& path : files_holding(box.root(), value))
      EXPECT_EQ(path, project() / ".env") << value << " in " << path;
  }
}

TEST_F(AfterASave, AnAppKilledMidSaveIsReconciledAfterItsRestartAndNothingStaysStaged) {
  // The agent service keeps its records across the restart, and takes its time to record the
  // intent: the values are staged by then, and the intent never arrives.
  const std::string state = "DEV_SIDECAR_ENVIRONMENT_STATE=" + (box.root() / "agent.json").string();
  const auto routes = box.root() / "routes.json";
  // The route answers the intent with an empty object after 20000 ms, which leaves time to kill
  // the app while its save is still waiting.
  write_file_atomically(routes, Json::array({{{"method", "POST"},
                                              {"path", "/project-imports/environment-save-intent"},
                                              {"status", 200},
                                              {"body", Json::object()},
                                              {"delayMs", 20000}}})
                                    .dump());
  ASSERT_NO_FATAL_FAILURE(start({state, "DEV_SIDECAR_ROUTES=" + routes.string()}));
  inspect();
  // Sent without waiting for an answer, because the app is killed before it can give one.
  bridge_->send_call("save_project_import_environment", save_args());
  // Waiting for the intent to reach the service fixes the moment of the kill: any earlier, the
  // values might not be staged yet and there would be nothing to recover.
  ASSERT_TRUE(test_support::eventually([&] {
    return !posted("/project-imports/environment-save-intent").empty();
  })) << "the save never reached the agent service";
  // SIGKILL cannot be caught, so no shutdown code of the app gets to tidy up the stage.
  ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
  // The old process must be gone before a second one starts over the same box.
  ASSERT_TRUE(child_->wait(std::chrono::seconds(30)).has_value());
  child_.reset();
  bridge_.reset();

  // Same agent state, but without the routes file, so the delayed answer no longer applies to the
  // new run.
  ASSERT_NO_FATAL_FAILURE(start({state}));
  view_of(reconcile());
  const auto acks = posted("/project-imports/environment-native-ack");
  // The killed save sent no acknowledgement, so the single one here is the reconcile's.
  ASSERT_EQ(acks.size(), 1u);
  const Json& result = acks[0]["result"];
  EXPECT_EQ(result["outcome"], "not_issued");
  EXPECT_EQ(result["operationId"], kSaveOperation);
  EXPECT_TRUE(result["stageAuthorityRef"].is_string()) << "the killed save had staged its values";
  const Json secrets = call("list_project_secrets", Json{{"projectId", kProject}});
  EXPECT_EQ(secrets["result"]["secrets"], Json::array()) << "nothing was committed";
  stop_cleanly(*child_);
  child_.reset();

  // Opened directly only after the app has stopped, so the lookup reads what was left on disk.
  auto vault = secret_vault_handle::SecretVault::open(box.data_dir());
  auto left = vault.execute([](secret_vault::Vault& v) {
    return v.lookup_import_environment_operation(kProject, kSaveOperation);
  });
  // Two checks in one: the lookup itself succeeded, and it found a record for the operation. An
  // empty result would mean the save left no trace.
  ASSERT_TRUE(left && *left);
  // The two stars unwrap the call's result and then the optional; get_if gives null when the
  // record is any state other than an abort.
  const auto* aborted = std::get_if<secret_vault::ImportEnvironmentAbort>(&**left);
  ASSERT_NE(aborted, nullptr) << "neither staged nor committed";
  // Ties the acknowledgement sent to the service to the very abort the vault recorded.
  EXPECT_EQ(result["attestationRef"], aborted->attestation_ref);
}

}  // namespace
}  // namespace caldermoss::app_harness
