// The environment client against the development agent service: which replies reach a caller,
// and which become one of the fixed texts.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "../../../vault/project_secrets/sidecar_fixture.hpp"
#include "fixture.hpp"
#include "imports/environment/http/environment_http.hpp"

namespace caldermoss::imports::environment_http {
namespace {

using environment_flow_fixture::ref;
using Json = nlohmann::json;

// The three tests below compare these texts in full, so a change of wording in the client shows up
// here as a failure.
constexpr const char* kEnvironment =
    "Environment information could not be confirmed. Review the request and try again.";
constexpr const char* kUnreachableText = "The import service could not be reached.";
constexpr const char* kNoResponseText = "The import service did not respond.";
constexpr const char* kUnconfirmedText = "Import information could not be confirmed.";

// Only the import reference varies. A view of another import therefore differs from an accepted
// one in that field alone, and a refusal can have no other cause.
Json view_of(const std::string& import_ref) {
  return Json{{"importRef", import_ref},
              {"revision", 7},
              {"sourceRevision", 4},
              {"baselineSha", std::string(40, 'a')},
              {"proposal", {{"ref", ref(900)}, {"revision", 2}, {"digest", std::string(64, 'a')}}},
              {"environmentRevision", 0},
              {"workflowUpdate", nullptr},
              {"state", "needs_review"},
              {"leads", Json::array()},
              {"environmentFileCandidates", nullptr},
              {"inspection", nullptr},
              {"configuration", nullptr},
              {"request", nullptr},
              {"receipt", nullptr},
              {"pendingSaveOperationId", nullptr},
              {"blocker", nullptr},
              {"canReview", true},
              {"canRequest", false},
              {"canResume", false},
              {"canReconcile", false}};
}

// Only the native generation varies. ref(803) matches what the fixture's selections report, and
// any other value stands for a different run of the application.
Json authority(const std::string& native_generation) {
  return Json{{"authorityRef", ref(800)},
              {"importRef", ref(1)},
              {"projectId", ref(801)},
              {"importRevision", 7},
              {"sourceRevision", 4},
              {"baselineSha", std::string(40, 'a')},
              {"proposal", {{"ref", ref(900)}, {"revision", 2}, {"digest", std::string(64, 'a')}}},
              {"configurationRef", nullptr},
              {"environmentRevision", 0},
              {"requestRef", nullptr},
              {"requestRevision", nullptr},
              {"expectedVaultRevision", 0},
              {"sidecarGeneration", ref(802)},
              {"nativeGeneration", native_generation}};
}

Json success(Json result) {
  return Json{{"ok", true}, {"result", std::move(result)}};
}

// The message is a parameter so that a test can set its exact length; the other fields stay well
// formed.
Json refusal(std::string message) {
  return Json{{"ok", false},
              {"error",
               {{"code", "not_found"},
                {"message", std::move(message)},
                {"nextAction", "review_environment"}}}};
}

// Each test queues scripted replies with routes(), starts the sidecar, makes a client and then
// calls it. The client is built from the supervisor and the selections below, so both must exist
// before client() is called.
class EnvironmentHttpTest : public testing::SidecarFixture {
 protected:
  EnvironmentHttp client(std::chrono::milliseconds timeout = kDefaultTimeout) {
    auto made = EnvironmentHttp::create(*supervisor, selections, timeout);
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // One use per reply lets a test put many replies on the same path and have request n answered by
  // case n. Without the limit, the first reply could go on answering later requests.
  static Json script(const char* path, const Json& body, int status = 200) {
    Json r = route("POST", path, status, body);
    r["times"] = 1;
    return r;
  }

  // The callback supplies the native generation of this run. ContextChecks accepts an authority
  // carrying ref(803) and refuses one carrying ref(804).
  source_registry::SourceSelections selections{[] { return std::optional(ref(803)); }};
};

TEST_F(EnvironmentHttpTest, ViewReplies) {
  struct Case {
    const char* what;
    Json route;
    const char* error;  // nullptr: the envelope reaches the caller
  };
  // The body keeps the shape of a success and only the flag is flipped, so the contradiction
  // between the two is the only thing wrong with it. The lying failure below is the mirror image.
  Json lying_success = success(view_of(ref(1)));
  lying_success["ok"] = false;
  Json lying_failure = refusal("No view.");
  lying_failure["ok"] = true;
  Json slow = script("/project-imports/environment", success(view_of(ref(1))));
  // The delay is five times the 300 ms the client is given below, which leaves a wide margin on a
  // slow machine. The case stands last in the table, so no later request can run into the late
  // reply.
  slow["delayMs"] = 1500;
  Json dropped = script("/project-imports/environment", Json::object());
  dropped["drop"] = true;
  // The order of the rows matters: replies are queued in this order and the loop below asks in the
  // same order. The 500 and 501 character refusals sit on either side of the longest message that
  // is passed on.
  const Case cases[] = {
      {"the view", script("/project-imports/environment", success(view_of(ref(1)))), nullptr},
      {"another import's view", script("/project-imports/environment", success(view_of(ref(2)))),
       kEnvironment},
      {"a success that says not ok", script("/project-imports/environment", lying_success),
       kUnconfirmedText},
      {"a failure that says ok", script("/project-imports/environment", lying_failure),
       kUnconfirmedText},
      {"a refusal of 500 characters",
       script("/project-imports/environment", refusal(std::string(500, 'm'))), nullptr},
      {"a refusal of 501 characters",
       script("/project-imports/environment", refusal(std::string(501, 'm'))), kUnconfirmedText},
      {"a server error", script("/project-imports/environment", Json::object(), 500),
       kUnreachableText},
      {"a dropped connection", dropped, kUnreachableText},
      {"no answer in time", slow, kNoResponseText},
  };
  Json all = Json::array();
  for (const auto& c : cases)
    all.push_back(c.route);
  routes(all);
  start_sidecar();
  const EnvironmentHttp http = client(std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    auto reply = http.view(ref(1));
    // A null error means only that an envelope arrived. The refusal of 500 characters takes this
    // branch too, because a well-formed refusal is a reply and not a transport error.
    if (c.error == nullptr) {
      EXPECT_TRUE(reply) << c.what << ": " << reply.error();
    } else {
      // The assertion ends the test here, because error() may not be read from a reply that holds
      // a value.
      ASSERT_FALSE(reply) << c.what;
      EXPECT_EQ(reply.error(), c.error) << c.what;
    }
  }
  // Each was asked for once, with the import's reference only.
  const auto asked = received();
  // Nine cases must give exactly nine requests, so a server error, a dropped connection or a
  // timeout is not followed by a retry. It also guards the index into the list below.
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(Json::parse(asked[0]["body"].get<std::string>()), (Json{{"importRef", ref(1)}}));
}

TEST_F(EnvironmentHttpTest, ContextChecks) {
  // The two bodies differ only in their kind, so the replay cases show that the same reply is
  // judged by what was asked.
  const Json body_inspect{{"kind", "inspect"}, {"input", {{"importRef", ref(1)}}}};
  const Json body_resume{{"kind", "resume"}, {"input", {{"importRef", ref(1)}}}};
  auto context = [](Json a) {
    return Json{{"authority", std::move(a)},
                {"saveIntent", nullptr},
                {"replayView", nullptr},
                {"unissuedOperationId", nullptr}};
  };
  // The authority is the accepted one, so the operation id alone causes the refusal.
  Json unissued = context(authority(ref(803)));
  unissued["unissuedOperationId"] = ref(600);
  Json replay = context(authority(ref(803)));
  replay["replayView"] = view_of(ref(1));
  const char* path = "/project-imports/environment-native-authority";
  struct Case {
    const char* what;
    Json reply;
    // A reference is enough, since both bodies are declared before the table and outlive it.
    const Json& body;
    const char* error;
  };
  const Case cases[] = {
      {"this run's authority", success(context(authority(ref(803)))), body_inspect, nullptr},
      {"another native generation", success(context(authority(ref(804)))), body_inspect,
       kEnvironment},
      {"an unissued operation", success(unissued), body_inspect, kEnvironment},
      {"a replay for an inspection", success(replay), body_inspect, kEnvironment},
      {"a replay for a resume of the import", success(replay), body_resume, nullptr},
      {"a refusal", refusal("The import was not found."), body_inspect, nullptr},
  };
  Json all = Json::array();
  for (const auto& c : cases)
    all.push_back(script(path, c.reply));
  routes(all);
  start_sidecar();
  const EnvironmentHttp http = client();
  for (const auto& c : cases) {
    auto reply = http.context(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(reply) << c.what << ": " << reply.error();
    } else {
      ASSERT_FALSE(reply) << c.what;
      EXPECT_EQ(reply.error(), c.error) << c.what;
    }
  }
}

TEST_F(EnvironmentHttpTest, NoNativeGenerationNoClient) {
  // The callback returns an empty optional, which stands for a run without a native generation.
  source_registry::SourceSelections without{[] { return std::optional<std::string>(); }};
  start_sidecar();
  // The sidecar is already running, so the failure comes from the absent generation and is
  // reported when the client is made, before any request.
  auto made = EnvironmentHttp::create(*supervisor, without);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), kEnvironment);
}

}  // namespace
}  // namespace caldermoss::imports::environment_http
