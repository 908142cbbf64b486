// Inspecting an import's environment files through the real `app` over the headless window
// bridge, with the development agent service holding the import's environment step.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "bridge_fixture.hpp"
#include "digest/digest.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNotAccepted = "The import input was not accepted.";
using environment_bridge::kImport;
using environment_bridge::kInspectOperation;

class EnvironmentOverTheBridge : public environment_bridge::EnvironmentOverTheBridge {
 protected:
  // Call it through ASSERT_NO_FATAL_FAILURE: a failed start leaves no bridge.
  void start(const Json& dialog_answers) {
    write_file_atomically(answers_file(), dialog_answers.dump());
    environment_bridge::EnvironmentOverTheBridge::start();
  }
  static Json input() {
    return Json{{"importRef", kImport},
                {"expectedRevision", 3},
                {"sourceRevision", 2},
                {"operationId", kInspectOperation}};
  }
};

TEST_F(EnvironmentOverTheBridge, InspectionNamesFilesAndKeysButNoValue) {
  std::filesystem::create_directories(project());
  write_file_atomically(project() / ".env", "API_KEY=abc123\nNEXT_PUBLIC_URL=https://x\n");
  ASSERT_NO_FATAL_FAILURE(start(Json::array({Json::array({(project() / ".env").string()})})));

  const Json answer = call("inspect_project_import_environment", input());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json& envelope = answer["result"];
  ASSERT_EQ(envelope["ok"], true) << envelope.dump();

  const auto inspections = posted("/project-imports/environment-inspection");
  ASSERT_EQ(inspections.size(), 1u);
  const Json& inspection = inspections[0]["inspection"];
  EXPECT_EQ(envelope["result"]["inspection"], inspection);
  EXPECT_EQ(inspection["importRef"], kImport);
  EXPECT_EQ(inspection["revision"], 3);
  EXPECT_EQ(inspection["sourceRevision"], 2);
  ASSERT_EQ(inspection["files"].size(), 1u);
  const Json& file = inspection["files"][0];
  EXPECT_EQ(file["label"], "1. project/.env");
  EXPECT_EQ(file["precedence"], 0);
  const Json keys = Json::array({
      {{"key", "API_KEY"},
       {"fileRef", file["fileRef"]},
       {"line", 1},
       {"classification", "credential"},
       {"state", "found"},
       {"comparison", "absent"}},
      {{"key", "NEXT_PUBLIC_URL"},
       {"fileRef", file["fileRef"]},
       {"line", 2},
       {"classification", "public"},
       {"state", "found"},
       {"comparison", "absent"}},
  });
  EXPECT_EQ(inspection["keys"], keys);
  EXPECT_EQ(inspection["errors"], Json::array());
  const std::string digested =
      "[" + inspection["files"].dump() + "," + inspection["snapshotProofRef"].dump() + "]";
  EXPECT_EQ(inspection["selectionDigest"], *digest::sha256_hex(digested));

  // The authority was asked for this inspection and then confirmed, under this run's generation.
  const auto authorities = posted("/project-imports/environment-native-authority");
  ASSERT_EQ(authorities.size(), 2u);
  EXPECT_EQ(authorities[0]["kind"], "inspect");
  EXPECT_EQ(authorities[0]["input"], input());
  EXPECT_EQ(authorities[1]["kind"], "resolve");
  EXPECT_EQ(authorities[1]["nativeGeneration"], authorities[0]["nativeGeneration"]);

  stop_cleanly(*child_);
  const std::string stderr_text = child_->stderr_text();
  child_.reset();
  for (const char* value : {"abc123", "https://x"}) {
    EXPECT_EQ(stderr_text.find(value), std::string::npos) << value;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root())) {
      if (!entry.is_regular_file() || entry.path() == project() / ".env")
        continue;
      EXPECT_EQ(test_support::read_file(entry.path()).find(value), std::string::npos)
          << value << " in " << entry.path();
    }
  }
}

TEST_F(EnvironmentOverTheBridge, CancelledChooserAndRefusedInput) {
  ASSERT_NO_FATAL_FAILURE(start(Json::array({nullptr})));

  Json extra = input();
  extra["origin"] = "project";
  extra["retainedFileRefs"] = Json::array();
  const Json refused = call("inspect_project_import_environment", extra);
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"], kNotAccepted);
  EXPECT_TRUE(posted("/project-imports/environment-native-authority").empty());

  // Cancelling answers the current view and reports nothing.
  const Json cancelled = call("inspect_project_import_environment", input());
  ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["result"]["ok"], true);
  EXPECT_EQ(cancelled["result"]["result"]["importRef"], kImport);
  EXPECT_TRUE(cancelled["result"]["result"]["inspection"].is_null());
  EXPECT_TRUE(posted("/project-imports/environment-inspection").empty());
}

}  // namespace
}  // namespace caldermoss::app_harness
