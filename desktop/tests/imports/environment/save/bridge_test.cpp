// Saving reviewed environment values through the real `app` over the headless window bridge,
// with the development agent service holding the import's environment step.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../flow/bridge_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::app_harness {
namespace {

using namespace environment_bridge;

// The bridge answers with this text when the input itself is turned down, before any import
// request goes out. A save that fails later has a different text.
constexpr const char* kNotAccepted = "The import input was not accepted.";

class SaveOverTheBridge : public EnvironmentOverTheBridge {
 protected:
  // The inspection of the project's .env; answers the request for values it led to.
  Json inspect() { return inspected_view()["request"]; }
  static Json save_of(const Json& request, Json native_values) {
    return save_input(request, std::move(native_values));
  }
  // What the vault holds of the save's operation, read once the app is gone.
  std::optional<secret_vault::ImportEnvironmentState> stored_operation() {
    // Opens the app's own data directory directly, so the tests stop or kill the app before they
    // call this.
    auto vault = secret_vault_handle::SecretVault::open(box.data_dir());
    EXPECT_TRUE(vault.available());
    auto state = vault.execute([](secret_vault::Vault& v) {
      return v.lookup_import_environment_operation(kProject, kSaveOperation);
    });
    EXPECT_TRUE(state);
    return state ? std::move(*state) : std::nullopt;
  }
};

// API_KEY comes from the project's .env and NEXT_PUBLIC_URL from a typed value, so one save covers
// both sources. The test follows it through the page's view, the agent service's requests, the
// stored secrets and the files on disk.
TEST_F(SaveOverTheBridge, CommitsFileAndTypedValuesAndTellsTheAgentService) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Json request = inspect();
  ASSERT_EQ(request["keys"], Json::array({"API_KEY", "NEXT_PUBLIC_URL"}));

  const Json answer =
      call("save_project_import_environment",
           save_of(request, Json::array({{{"key", "NEXT_PUBLIC_URL"}, {"value", kTyped}}})));
  // The bridge's reply wraps a second envelope with its own ok flag; both must be true before the
  // view inside can be read.
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["result"]["ok"], true) << answer.dump();
  const Json& view = answer["result"]["result"];
  EXPECT_EQ(view["state"], "configured");
  EXPECT_EQ(view["receipt"]["savedKeys"], Json::array({"API_KEY", "NEXT_PUBLIC_URL"}));

  // The agent service learnt the typed key's name, and then the committed receipt.
  const auto intents = posted("/project-imports/environment-save-intent");
  ASSERT_EQ(intents.size(), 1u);
  // Both keys are saved, but the intent lists just the typed one as manual; the value from the
  // file is not named here.
  EXPECT_EQ(intents[0]["manualKeys"], Json::array({"NEXT_PUBLIC_URL"}));
  EXPECT_EQ(intents[0]["input"]["operationId"], kSaveOperation);
  const auto acks = posted("/project-imports/environment-native-ack");
  ASSERT_EQ(acks.size(), 1u);
  const Json& result = acks[0]["result"];
  EXPECT_EQ(result["outcome"], "committed");
  EXPECT_EQ(result["receipt"]["savedKeys"], Json::array({"API_KEY", "NEXT_PUBLIC_URL"}));
  EXPECT_EQ(result["receipt"]["intent"]["operationId"], kSaveOperation);
  // The page and the agent service must have been told of the same receipt, not two that merely
  // look alike.
  EXPECT_EQ(result["receipt"]["receiptRef"], view["receipt"]["receiptRef"]);
  // The vault starts empty at revision 0, and one commit of two keys moves it to 1, not 2.
  EXPECT_EQ(result["receipt"]["priorVaultRevision"], 0);
  EXPECT_EQ(result["receipt"]["vaultRevision"], 1);

  const Json secrets = call("list_project_secrets", Json{{"projectId", kProject}});
  ASSERT_EQ(secrets["ok"], true) << secrets.dump();
  std::vector<std::string> names;
  for (const auto& s : secrets["result"]["secrets"])
    names.push_back(s["key"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"API_KEY", "NEXT_PUBLIC_URL"}));

  // The app is stopped before the search so that its error output is complete and it writes no
  // more files. The text is copied out before `child_` is reset, since the reset destroys the
  // object that holds it.
  stop_cleanly(*child_);
  const std::string stderr_text = child_->stderr_text();
  child_.reset();
  for (const char* value : {"abc123", kTyped}) {
    EXPECT_EQ(stderr_text.find(value), std::string::npos) << value;
    // Searches the whole sandbox for each value in the clear. The project's .env is the one place
    // where a hit is accepted; a hit in the vault's own files would fail here.
    for (const auto& path : files_holding(box.root(), value)) {
      EXPECT_EQ(path, project() / ".env") << value << " in " << path;
    }
  }
}

TEST_F(SaveOverTheBridge, RefusedInputSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Json request = inspect();
  // The inspection has already posted to the import routes, so the requests are counted here and
  // the check below looks just at those that come after.
  const auto before = box.requests().size();
  Json many = Json::array();
  // Builds KEY_0 to KEY_500, 501 distinct entries, so the list's length is what stands out and no
  // name is repeated.
  for (int i = 0; i < 501; ++i)
    many.push_back({{"key", "KEY_" + std::to_string(i)}, {"value", "v"}});
  // Otherwise an ordinary save: one unknown member at the top level is enough to have it refused.
  Json extra = save_of(request, Json::array());
  extra["more"] = true;
  for (const Json& refused : {save_of(request, std::move(many)), extra}) {
    const Json answer = call("save_project_import_environment", refused);
    // Here the outer flag is false: the call is refused as a call, so there is no inner result to
    // look into.
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["error"], kNotAccepted);
  }
  const auto requests = box.requests();
  // The app may send other requests in the meantime, so the log need not stay the same length;
  // just paths under the import routes count. A record without a path reads as an empty string and
  // passes.
  for (auto r = requests.begin() + static_cast<long>(before); r != requests.end(); ++r)
    EXPECT_FALSE(r->value("path", std::string()).starts_with("/project-imports/")) << r->dump();
}

TEST_F(SaveOverTheBridge, AFileChangedSinceTheInspectionIsNotCommitted) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Json request = inspect();
  // API_KEY changes from the inspected abc123 to other456. The save below types nothing, so it
  // depends on the file that no longer matches its inspection.
  write_file_atomically(project() / ".env", "API_KEY=other456\nNEXT_PUBLIC_URL=https://x\n");

  const Json answer = call("save_project_import_environment", save_of(request, Json::array()));
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["error"],
            "Environment values could not be confirmed. Review the request or reconcile the saved "
            "operation.");
  // The acknowledgement carries the outcome of a commit, and none took place, so the route must
  // not have been called.
  EXPECT_TRUE(posted("/project-imports/environment-native-ack").empty());
  // The import is suspended for this run.
  const Json again =
      call("inspect_project_import_environment", Json{{"importRef", kImport},
                                                      {"expectedRevision", 3},
                                                      {"sourceRevision", 2},
                                                      {"operationId", kInspectOperation}});
  EXPECT_EQ(again["error"],
            "Environment information could not be confirmed. Review the request and try again.");
  const Json secrets = call("list_project_secrets", Json{{"projectId", kProject}});
  EXPECT_EQ(secrets["result"]["secrets"], Json::array());

  stop_cleanly(*child_);
  child_.reset();
  auto left = stored_operation();
  ASSERT_TRUE(left);
  // The operation is not simply missing: the vault keeps an abort for it, so a later lookup can
  // tell a revoked save from one it has never seen.
  EXPECT_TRUE(std::holds_alternative<secret_vault::ImportEnvironmentAbort>(*left));
}

TEST_F(SaveOverTheBridge, AnAppKilledBetweenStageAndCommitLeavesNothingStaged) {
  // The agent service takes its time to record the intent: the values are staged by then.
  const auto routes = box.root() / "routes.json";
  // The 20 second delay keeps the save waiting for its intent reply, which leaves ample time to
  // kill the app before it can go on to commit.
  Json slow = Json::array({{{"method", "POST"},
                            {"path", "/project-imports/environment-save-intent"},
                            {"status", 200},
                            {"body", Json::object()},
                            {"delayMs", 20000}}});
  write_file_atomically(routes, slow.dump());
  ASSERT_NO_FATAL_FAILURE(start({"DEV_SIDECAR_ROUTES=" + routes.string()}));
  const Json request = inspect();
  // Sent without waiting for the answer; a blocking call would sit out the delay and miss the
  // moment to kill the app.
  bridge_->send_call("save_project_import_environment", save_of(request, Json::array()));
  ASSERT_TRUE(test_support::eventually([&] {
    return !posted("/project-imports/environment-save-intent").empty();
  })) << "the save never reached the agent service";
  // SIGKILL cannot be caught, so the app gets no chance to revoke its staged values on the way
  // out, as an orderly stop might.
  ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
  // Waits until the process is really gone, because the vault is opened from this process next.
  ASSERT_TRUE(child_->wait(std::chrono::seconds(30)).has_value());
  child_.reset();
  bridge_.reset();

  auto left = stored_operation();
  ASSERT_TRUE(left);
  EXPECT_TRUE(std::holds_alternative<secret_vault::ImportEnvironmentStage>(*left))
      << "the killed save had staged its values";

  // The second run gets no scripted routes and is asked for neither an inspection nor a save, so
  // the change from stage to abort comes from the run itself.
  ASSERT_NO_FATAL_FAILURE(start());
  stop_cleanly(*child_);
  child_.reset();
  auto after = stored_operation();
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::holds_alternative<secret_vault::ImportEnvironmentAbort>(*after))
      << "the next start revoked the staged values";
}

}  // namespace
}  // namespace caldermoss::app_harness
