#pragma once

// The real `app` over the headless window bridge, with the development agent service holding one
// import's environment step and the project's .env ready to be inspected and saved.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness::environment_bridge {

using Json = nlohmann::ordered_json;

inline constexpr const char* kImport = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr const char* kInspectOperation = "9c4d5e6f-7081-4c92-b0d1-2f3a4b5c6d7e";
inline constexpr const char* kSaveOperation = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// The project of every import of the development agent service.
inline constexpr const char* kProject = "d0000000-0000-4000-8000-000000000001";
inline constexpr const char* kFileValue = "abc123";
inline constexpr const char* kTyped = "https://typed.example";

class EnvironmentOverTheBridge : public BridgedAppTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    std::filesystem::create_directories(project());
    write_file_atomically(project() / ".env",
                          std::string("API_KEY=") + kFileValue + "\nNEXT_PUBLIC_URL=https://x\n");
    write_file_atomically(answers_file(),
                          Json::array({Json::array({(project() / ".env").string()})}).dump());
  }
  // Call it through ASSERT_NO_FATAL_FAILURE: a failed start leaves no bridge.
  void start(std::vector<std::string> extra = {}) {
    extra.push_back("CALDERMOSS_TEST_DIALOG_ANSWERS=" + answers_file().string());
    start_bridged(extra);
  }

  std::filesystem::path answers_file() const { return box.root() / "dialogs.json"; }
  std::filesystem::path project() const { return box.root() / "project"; }
  std::vector<Json> posted(std::string_view path) const {
    std::vector<Json> out;
    for (const auto& r : box.requests()) {
      if (r.value("path", std::string()) == path)
        out.push_back(Json::parse(r.value("body", std::string("null"))));
    }
    return out;
  }
  Json call(const char* command, const Json& args) {
    return Json::parse(bridge_->call_line(command, args));
  }
  // The view a command answered, after checking it answered one.
  static Json view_of(const Json& answer) {
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["ok"], true) << answer.dump();
    return answer["result"]["result"];
  }
  // The view the inspection of the project's .env ended with.
  Json inspected_view() {
    return view_of(
        call("inspect_project_import_environment", Json{{"importRef", kImport},
                                                        {"expectedRevision", 3},
                                                        {"sourceRevision", 2},
                                                        {"operationId", kInspectOperation}}));
  }
  // The save of `request` with nothing replaced, reused or deferred.
  static Json save_input(const Json& request, Json native_values) {
    return Json{{"input",
                 {{"requestRef", request["requestRef"]},
                  {"expectedRequestRevision", request["revision"]},
                  {"operationId", kSaveOperation},
                  {"replaceKeys", Json::array()},
                  {"reuseKeys", Json::array()},
                  {"deferRequirementIds", Json::array()}}},
                {"nativeValues", std::move(native_values)}};
  }
};

}  // namespace caldermoss::app_harness::environment_bridge
