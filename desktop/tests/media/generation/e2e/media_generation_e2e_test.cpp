// Media lines and commands through the real application: the agent service's lines arrive on its
// stdout, and what the application sends back is read from the development agent service's log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using nlohmann::json;

// Lower case with hyphens in the usual UUID places, the form that the event parser demands of an
// attemptId.
const std::string kAttempt = "0000aaaa-1111-bbbb-2222-cccc3333dddd";

// Starts the application for each test with its own sandbox. Tests speak to it through line() or
// the bridge and read its answers from the requests that the development service logged.
class MediaInApp : public app_harness::AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    // The claim below places its output in this directory, so it has to lie under the data
    // directory the application uses.
    std::filesystem::create_directories(attempt_dir() / "inputs");
    json claim = {
        {"attemptId", kAttempt},
        {"operation", "openai_speech"},
        {"modality", "speech"},
        {"model", "gpt-4o-mini-tts"},
        {"mode", "speech"},
        {"prompt", "Hello there."},
        {"speech", {{"voice", "alloy"}, {"speed", 1}}},
        {"output", {{"format", "mp3"}}},
        {"inputs", json::array()},
        {"storeInteraction", false},
        {"staging",
         {{"outputPath", (attempt_dir() / "output.mp3").string()}, {"maxOutputBytes", 1048576}}},
        {"deadlineAt", "2099-01-01T00:00:00Z"}};
    // Both files are written before the child starts, since it receives their paths through its
    // environment. The claim route answers for kAttempt alone.
    app_harness::write_file_atomically(
        box.root() / "routes.json",
        json::array({test_support::scripted_route(
                        "POST", "/media-generation/native/" + kAttempt + "/claim", 200, claim)})
            .dump());
    test_support::write_file(box.root() / "events.jsonl", "");
    child.emplace(std::vector<std::string>{},
                  box.env(true, {"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string(),
                                 "DEV_SIDECAR_EVENTS=" + (box.root() / "events.jsonl").string()}));
    auto connected = Bridge::connect(box.socket(), *child);
    // The child's stderr goes into the message, as a failed connection by itself would not tell
    // why the application did not come up.
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    app_harness::wait_healthy(*bridge);
  }

  std::filesystem::path attempt_dir() const {
    return box.data_dir() / "media-generation-staging" / kAttempt;
  }
  // Appends one event and ends it with a newline. The stream closes when the function returns,
  // which flushes the line to the file.
  void line(const json& event) {
    std::ofstream out(box.root() / "events.jsonl", std::ios::app);
    out << event.dump() << "\n";
  }
  // Gives the bodies of the requests with exactly this method and path, in logged order. The log
  // keeps a body as a string, so it is parsed a second time here.
  std::vector<json> bodies(std::string_view method, const std::string& path) {
    std::vector<json> out;
    for (const auto& r : box.requests()) {
      if (r.value("method", "") == method && r.value("path", "") == path)
        out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  // Destroyed in reverse order: the bridge goes first, then the child, and the sandbox with their
  // files last.
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(MediaInApp, AReadinessQuestionIsAnsweredWithEveryProviderMissing) {
  line({{"type", "media.generation.readiness_requested"}});
  // The answer arrives some time after the line was written, so the log is polled until the
  // request shows up.
  ASSERT_TRUE(test_support::eventually([&] {
    return !bodies("PUT", "/media-generation/native/readiness").empty();
  })) << child->stderr_text();
  const json readiness = bodies("PUT", "/media-generation/native/readiness")[0]["readiness"];
  for (const char* provider : {"google", "openai", "together", "higgsfield"})
    EXPECT_EQ(readiness["credentials"][provider]["status"], "missing") << provider;
  // The single credential member repeats the entry for google.
  EXPECT_EQ(readiness["credential"], readiness["credentials"]["google"]);
  EXPECT_EQ(readiness["models"].size(), 8u);
}

// No provider key is set up, so the attempt ends before anything is submitted. It must still be
// claimed and reported as failed, with submitted false and no provider cleanup due.
TEST_F(MediaInApp, AnAttemptWithoutAKeyIsClaimedSettledAndAnswered) {
  line({{"type", "media.generation.requested"}, {"attemptId", kAttempt}});
  const std::string result = "/media-generation/native/" + kAttempt + "/result";
  ASSERT_TRUE(test_support::eventually([&] { return !bodies("POST", result).empty(); }))
      << child->stderr_text();
  EXPECT_EQ(bodies("POST", result)[0], (json{{"status", "failed"},
                                             {"failureCode", "media_credential_missing"},
                                             {"submitted", false},
                                             {"providerCleanup", "not_applicable"}}));
  // Both marks stay in the directory after the failure: the lease from taking the attempt and the
  // settled mark from ending it. No output may be left beside them.
  EXPECT_TRUE(std::filesystem::exists(attempt_dir() / "native.lease"));
  EXPECT_TRUE(std::filesystem::exists(attempt_dir() / "native.settled"));
  EXPECT_FALSE(std::filesystem::exists(attempt_dir() / "output.mp3"));
}

TEST_F(MediaInApp, TheMediaCommandsAnswerOverTheBridge) {
  const json listed =
      bridge->call("list_media_generations", {{"projectId", "p-1"}, {"taskId", "t_2"}});
  // The id is taken from the reply itself, so the comparison covers the other members and rules
  // out extra ones.
  EXPECT_EQ(
      listed,
      (json{{"id", listed["id"]}, {"ok", true}, {"result", {{"generations", json::array()}}}}));
  const json refused =
      bridge->call("list_media_generations", {{"projectId", "p 1"}, {"taskId", "t_2"}});
  // The space in "p 1" makes the identifier invalid, and the text reaches the caller as the
  // reply's error.
  EXPECT_EQ(refused["error"], "Choose a valid project task.");
  const json states = bridge->call("manage_local_speech", {{"request", {{"action", "status"}}}});
  EXPECT_EQ(states["result"].size(), 2u);
}

}  // namespace
}  // namespace caldermoss
