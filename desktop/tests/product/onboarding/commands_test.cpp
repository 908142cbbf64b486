/*
 * Runs the onboarding commands against a scripted agent service and compares both the answer text
 * and the requests that went out. A test calls `start()`, sets the replies with `routes()`, issues
 * commands through `call()`, then reads `sent()`; leaving out `start()` gives the state before the
 * service is ready. The two reads turn failures into a normal record, while the save reports them
 * as an error. The documentation link test needs no service and passes in its own opener instead.
 */
#include "product/onboarding/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "product/onboarding/commands/bindings.hpp"
#include "sent_requests.hpp"

namespace caldermoss::onboarding::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The full record the preferences read falls back to, both when the service is not ready and when
// its reply cannot be read.
const std::string kUnavailable =
    R"({"status":"unavailable","lastError":"Setup progress is unavailable right now. )"
    R"(Restart Caldermoss, then try again.","skippedItemIds":[],"degradedModeEnteredAt":null,)"
    R"("updatedAt":null,"wizard":{"completedVersion":null,"completedAt":null,)"
    R"("completionSource":null,"deferredStepIds":[],"codingAgentChoice":null}})";

// Holds a member the record does not know (`theme`) and lacks several optional ones, so one reply
// shows both how extras are dropped and how gaps are filled.
const json kStored = {
    {"status", "ready"},
    {"skippedItemIds", {"browser_qa"}},
    {"theme", "dark"},
    {"wizard", {{"deferredStepIds", json::array()}, {"mobilePlatformChoice", "ios"}}}};
// What `kStored` becomes: `theme` is gone and absent members are written as null.
// `mobilePlatformChoice` is here just because the reply had it; `kUnavailable` has no such member.
const std::string kWrittenStored =
    R"({"status":"ready","lastError":null,"skippedItemIds":["browser_qa"],)"
    R"("degradedModeEnteredAt":null,"updatedAt":null,"wizard":{"completedVersion":null,)"
    R"("completedAt":null,"completionSource":null,"deferredStepIds":[],)"
    R"("codingAgentChoice":null,"mobilePlatformChoice":"ios"}})";

json route(const char* method, const char* path, int status, json body) {
  return {{"method", method}, {"path", path}, {"status", status}, {"body", std::move(body)}};
}

class OnboardingCommands : public agent_activity::testing::ActivityService {
 protected:
  OnboardingCommands() : ActivityService(bindings()) {}

  // "METHOD path body" of every request but the health checks.
  std::vector<std::string> sent() const { return onboarding::testing::sent_requests(service); }
};

TEST_F(OnboardingCommands, BeforeTheAgentServiceAnnouncesItselfTheReadsStillAnswer) {
  EXPECT_EQ(call("get_onboarding_preferences", json::object()), kUnavailable);
  EXPECT_EQ(call("get_onboarding_system_check", json::object()),
            R"({"status":"blocked","items":[],"checkedAt":"",)"
            R"("lastError":"Sidecar connection is not ready."})");
  // Unlike the reads, a save has no fallback record, since that would hide that nothing was
  // stored.
  EXPECT_EQ(call("save_onboarding_preferences", json::object()),
            "error: Sidecar connection is not ready.");
}

TEST_F(OnboardingCommands, ABrokenReplyIsHiddenByTheReadButReportedByTheSave) {
  start();
  json broken = kStored;
  // `wizard` is a required member, so a reply with status 200 still counts as unreadable without
  // it.
  broken.erase("wizard");
  routes(json::array({route("GET", "/onboarding/preferences", 200, broken),
                      route("PUT", "/onboarding/preferences", 200, broken),
                      route("POST", "/onboarding/system-check", 503,
                            {{"error", "busy"}, {"message", "Checks are already running."}})}));
  EXPECT_EQ(call("get_onboarding_preferences", json::object()), kUnavailable);
  EXPECT_EQ(
      call("save_onboarding_preferences", json::object()),
      "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  // The reply has both `error` and `message`; the text of `message` is the one that reaches
  // `lastError`, and the 503 does not become a command error.
  EXPECT_EQ(call("get_onboarding_system_check", json::object()),
            R"({"status":"blocked","items":[],"checkedAt":"",)"
            R"("lastError":"Checks are already running."})");
}

TEST_F(OnboardingCommands, SavesSendWhatWasGivenAndAnswerTheStoredRecordWithoutExtras) {
  start();
  routes(json::array({route("GET", "/onboarding/preferences", 200, kStored),
                      route("PUT", "/onboarding/preferences", 200, kStored),
                      route("POST", "/onboarding/system-check", 200,
                            {{"status", "ready"}, {"items", json::array()}, {"checkedAt", "t"}})}));
  EXPECT_EQ(call("get_onboarding_preferences", json::object()), kWrittenStored);
  EXPECT_EQ(call("save_onboarding_preferences", json::object()), kWrittenStored);
  // The answer is the record in the service's reply, not an echo of the arguments: the scripted
  // PUT reply stays the same whatever is sent.
  EXPECT_EQ(call("save_onboarding_preferences",
                 {{"skippedItemIds", json::array()},
                  {"degradedMode", true},
                  {"wizard", {{"complete", true}, {"deferredStepIds", {"coding_agents"}}}}}),
            kWrittenStored);
  // A null argument counts as not given, so this save sends `{}`, just like the one without
  // arguments.
  EXPECT_EQ(call("save_onboarding_preferences",
                 {{"skippedItemIds", nullptr}, {"degradedMode", nullptr}, {"wizard", nullptr}}),
            kWrittenStored);
  EXPECT_EQ(call("get_onboarding_system_check", json::object()),
            R"({"status":"ready","items":[],"checkedAt":"t","lastError":null})");
  // A GET has no body, which leaves the trailing space in its entry. The empty list and `true` are
  // sent as given values, while nulls leave no trace.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /onboarding/preferences ",
                        "PUT /onboarding/preferences {}",
                        R"(PUT /onboarding/preferences {"skippedItemIds":[],"degradedMode":true,)"
                        R"("wizard":{"complete":true,"deferredStepIds":["coding_agents"]}})",
                        "PUT /onboarding/preferences {}",
                        "POST /onboarding/system-check {}",
                    }));
}

TEST_F(OnboardingCommands, AMisshapenArgumentIsRefusedBeforeAnythingIsSent) {
  start();
  // The first case shows that a valid member does not excuse an unknown one beside it. The others
  // are a string for an object, an unknown step, a string for a boolean and a list with one number
  // among its strings.
  const std::vector<ordered_json> cases = {
      {{"wizard", {{"complete", true}, {"completed", true}}}},
      {{"wizard", "complete"}},
      {{"wizard", {{"deferredStepIds", {"soon"}}}}},
      {{"degradedMode", "true"}},
      {{"skippedItemIds", {"git", 1}}},
  };
  for (const auto& args : cases) {
    const std::string reply = call("save_onboarding_preferences", args);
    EXPECT_TRUE(reply.starts_with("error: invalid args `")) << args.dump() << reply;
  }
  EXPECT_EQ(call("save_onboarding_preferences", {{"wizard", {{"completed", true}}}}),
            "error: invalid args `wizard` for command `save_onboarding_preferences`: unknown field "
            "`completed`, expected one of `complete`, `deferredStepIds`, `codingAgentChoice`, "
            "`mobilePlatformChoice`");
  // The service is running here, so an empty list means the refusals came from argument checking
  // and not from a failed exchange.
  EXPECT_TRUE(sent().empty());
}

TEST(OnboardingDocs, AnAllowedPageOpensInTheBrowserAndARefusalIsTold) {
  std::vector<std::vector<std::string>> ran;
  bool refuse = false;
  // The callback holds `ran` and `refuse` by reference, so both are declared before the opener and
  // outlive it. It records the arguments before it decides to refuse, so a failed launch is
  // counted as well.
  platform::Opener opener([&](std::vector<std::string> argv) -> std::expected<void, std::string> {
    ran.push_back(argv);
    if (refuse)
      return std::unexpected(std::string("no handler"));
    return {};
  });
  const std::string git = "https://git-scm.com/download/mac";
  EXPECT_EQ(open_system_dependency_docs(opener, "git", git), ordered_json(nullptr));
  // The address is accepted for `git` one line earlier; a link is tied to its own item.
  EXPECT_EQ(open_system_dependency_docs(opener, "browser_qa", git),
            std::unexpected(std::string("Unsupported system dependency documentation link.")));
  refuse = true;
  // The opener's own reason, `no handler`, is replaced by a fixed text.
  EXPECT_EQ(open_system_dependency_docs(opener, "git", git),
            std::unexpected(std::string("Could not open documentation in your default browser.")));
  // Three calls but two launches: the accepted one and the one the opener refused. The ASSERT also
  // protects the `ran[0]` access below.
  ASSERT_EQ(ran.size(), 2u) << "a refused link never reaches the opener";
  EXPECT_EQ(ran[0].back(), git);
}

}  // namespace
}  // namespace caldermoss::onboarding::commands
