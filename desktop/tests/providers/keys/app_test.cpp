// The key commands through the real `app`, its providers faked over HTTPS by the endpoint override.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app_harness/app_harness.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

using KeyCommandsInApp = AgentServiceTest;

TEST_F(KeyCommandsInApp, StatusSaveTestAndDeleteThroughTheBridge) {
  // The same text is typed in, expected in the request header and searched for in the files at the
  // end.
  const std::string key = std::string("sk") + "-app-test-key-123456";
  test_support::HttpsFixture openai;
  openai.reply("GET", "/v1/models", 200, "{}");
  Sandbox box;
  const auto endpoints = box.root() / "endpoints.json";
  // The override gives the fake's address and the file of the authority that signed its
  // certificate, so the app can complete a TLS connection to it.
  test_support::write_file(
      endpoints, json{{"openai", openai.base_url()}, {"caFile", openai.ca_file().string()}}.dump());
  Child child({}, box.env(true, {"CALDERMOSS_TEST_PROVIDER_ENDPOINTS=" + endpoints.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // The commands below depend on the local service, so none is sent until it reports healthy.
  wait_healthy(*bridge);

  // Taken as the raw line because a parsed `json` object sorts its members and would hide their
  // order. The name is also trimmed and put in lower case here.
  const std::string line = bridge->call_line("get_provider_key_status", {{"provider", " OpenAI "}});
  // Exactly as the page receives it, members in their order.
  EXPECT_EQ(line.substr(line.find(R"("ok":)")),
            R"("ok":true,"result":{"provider":"openai","status":"missing",)"
            R"("configured":false,"lastValidatedAt":null,"lastError":null,)"
            R"("repairAction":"Add an OpenAI API key through Setup or Settings."}})");
  EXPECT_EQ(bridge->call("get_provider_key_status", {{"provider", "gemini"}})["error"],
            "Unsupported provider. Supported providers are OpenAI, Together, Higgsfield, and "
            "Expo.");

  json saved = bridge->call("save_provider_api_key", {{"provider", "openai"}, {"apiKey", key}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["result"]["status"], "available");
  json tested = bridge->call("test_provider_api_key", {{"provider", "openai"}});
  ASSERT_EQ(tested["ok"], true) << tested.dump();
  EXPECT_EQ(tested["result"]["status"], "valid");
  // One request after both a save and a test: saving sends nothing to OpenAI, and only the test
  // does.
  ASSERT_EQ(openai.requests().size(), 1u);
  EXPECT_EQ(openai.requests()[0].headers.find("Authorization")->second, "Bearer " + key);

  // No Together key was saved, yet deleting succeeds and reports `missing`. It is also announced,
  // which makes it the third PUT counted below.
  json deleted = bridge->call("delete_provider_api_key", {{"provider", "together"}});
  ASSERT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(deleted["result"]["status"], "missing");

  // The child is stopped before its requests and files are read, so that anything written while it
  // shuts down is included.
  stop_cleanly(child);
  std::vector<std::string> puts;
  for (const auto& r : box.requests()) {
    if (r.value("method", "") == "PUT")
      puts.push_back(r["path"]);
  }
  // The save, the test and the delete each announced the media readiness once.
  EXPECT_EQ(puts, std::vector<std::string>(3, "/media-generation/native/readiness"));

  // Gathers the app's error output and the regular files left under the sandbox root, including
  // those the save wrote. Finding the key in any of them as plain text fails the test.
  std::vector<std::string> texts{child.stderr_text()};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root())) {
    if (entry.is_regular_file() && entry.path().extension() != ".sock")
      texts.push_back(test_support::read_file(entry.path()));
  }
  for (const auto& text : texts)
    EXPECT_EQ(text.find(key), std::string::npos) << "the key leaked";
}

}  // namespace
}  // namespace caldermoss::app_harness
