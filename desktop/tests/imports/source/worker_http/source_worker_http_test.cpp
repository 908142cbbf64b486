/*
 * Runs the import HTTP client against a scripted agent service and checks what reaches the caller.
 * A post decodes the reply envelope, checks it, and reports one of two fixed failures:
 * kUnreachable when no usable envelope came back, kUnconfirmed when one decoded but does not hold
 * up. Each client is tied to one launch of the service through its generation. The tests also
 * cover reading the workflow again after a lost action reply, and the deadlines chosen by route
 * and action name.
 */
#include "imports/source/worker_http/source_worker_http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"

namespace http = caldermoss::imports::source_worker_http;
using caldermoss::json::Value;
using caldermoss::sidecar::testing::ScriptedAgentService;

namespace {

// Keeps the order of the requests, so back() on the result is the latest import call and a count
// covers import calls alone.
std::vector<std::string> import_paths(const ScriptedAgentService& service) {
  std::vector<std::string> out;
  for (const auto& path : caldermoss::test_support::application_request_paths(service.requests()))
    if (path.starts_with("/project-imports/"))
      out.push_back(path);
  return out;
}

class ImportHttpTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a
  // service that did not start.
  void SetUp() override { ASSERT_TRUE(service_.start_connected()); }

  // Reads the generation afresh on each call, so this client belongs to the launch that is
  // running.
  http::NativeImportHttp client() const {
    return {service_.supervisor(), service_.supervisor()->generation()};
  }

  // Serves the raw text with status 200, which means a failure in the tests using it comes from
  // the body and not from the HTTP status.
  void answer(const std::string& path, const std::string& raw) {
    nlohmann::json route = {{"method", "POST"}, {"path", path}, {"status", 200}, {"raw", raw}};
    service_.routes(nlohmann::json::array({route}).dump());
  }

  ScriptedAgentService service_;
};

TEST_F(ImportHttpTest, EnvelopesAreCheckedBeforeTheCallerSeesThem) {
  struct Case {
    std::string path;
    std::string raw;
    std::string failure;  // empty: the envelope passes
  };
  // One character over the 500 that an error message may have, so the envelope decodes but is not
  // valid.
  const std::string long_message(501, 'm');
  // Text that is not JSON, an extra key or an absent result cannot be decoded and gives
  // kUnreachable. An envelope whose ok contradicts its arm, or whose message is too long, decodes
  // and then gives kUnconfirmed. A false accepted is a proper answer and passes, as does a
  // well-formed error.
  const std::vector<Case> cases = {
      {"/project-imports/workflow/copy-complete", R"({"ok":true,"result":{"accepted":false}})", ""},
      {"/project-imports/workflow/copy-complete",
       R"({"ok":true,"result":{"accepted":true,"more":1}})", std::string(http::kUnreachable)},
      {"/project-imports/workflow/copy-complete", R"({"ok":false,"result":{"accepted":true}})",
       std::string(http::kUnconfirmed)},
      {"/project-imports/workflow/copy-complete", R"({"ok":true})",
       std::string(http::kUnreachable)},
      {"/project-imports/workflow/copy-complete",
       R"({"ok":false,"error":{"code":"cancelled","message":")" + long_message +
           R"(","nextAction":"none"}})",
       std::string(http::kUnconfirmed)},
      {"/project-imports/workflow/copy-complete",
       R"({"ok":false,"error":{"code":"cancelled","message":"Stopped.","nextAction":"none"}})", ""},
      {"/project-imports/workflow/copy-complete", "not json", std::string(http::kUnreachable)},
  };
  for (const auto& c : cases) {
    answer(c.path, c.raw);
    auto reply = client().post<http::AcceptedForm>(c.path, Value::object());
    if (c.failure.empty()) {
      // The streamed error() is evaluated only when the check fails, which is when the reply holds
      // an error.
      EXPECT_TRUE(reply.has_value()) << c.raw << ": " << reply.error();
    } else {
      ASSERT_FALSE(reply.has_value()) << c.raw;
      EXPECT_EQ(reply.error(), c.failure) << c.raw;
    }
  }
}

TEST_F(ImportHttpTest, HistoryReplyPassesOnlyWithAConfirmedStop) {
  // This envelope is well formed and says ok. The false flag inside the result is what turns it
  // into kUnconfirmed for a git reply.
  answer("/project-imports/workflow/copy-git",
         R"({"ok":true,"result":{"shutdownConfirmed":false}})");
  EXPECT_EQ(client().post<http::GitReplyForm>(http::kCopyGit, Value::object()).error(),
            http::kUnconfirmed);
  // The settlement leaves that judgement to its caller.
  answer("/project-imports/workflow/copy-settlement",
         R"({"ok":true,"result":{"shutdownConfirmed":false}})");
  auto settled = client().post<http::SettlementForm>(http::kCopySettlement, Value::object());
  ASSERT_TRUE(settled.has_value());
  EXPECT_FALSE(settled->result()->shutdown_confirmed);
}

TEST_F(ImportHttpTest, AnotherLaunchIsNeverSentTo) {
  // A generation one higher than the running one stands for a different launch. The scripted reply
  // is a good one, so the failure can only come from the client's own check.
  http::NativeImportHttp stale(service_.supervisor(), service_.supervisor()->generation() + 1);
  answer("/project-imports/workflow/copy-complete", R"({"ok":true,"result":{"accepted":true}})");
  EXPECT_EQ(stale.post<http::AcceptedForm>(http::kCopyComplete, Value::object()).error(),
            http::kUnreachable);
  // The empty list proves that the request was held back, not sent and then refused.
  EXPECT_TRUE(import_paths(service_).empty());
}

TEST_F(ImportHttpTest, LostActionReplyIsRecoveredOnlyForActionsThatCanBeObserved) {
  // The action route drops the connection, so the client cannot know whether the action took
  // effect. The get route then answers with a record that can show it.
  nlohmann::json routes = nlohmann::json::array(
      {{{"method", "POST"}, {"path", "/project-imports/workflow/action"}, {"drop", true}},
       {{"method", "POST"},
        {"path", "/project-imports/workflow/get"},
        {"status", 200},
        {"raw", R"({"ok":true,"result":{"accepted":true}})"}}});
  service_.routes(routes.dump());
  Value action = {{"importRef", "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10"}, {"action", "finish"}};
  // Decides from the record read again whether the action's effect is visible.
  auto observes = [](const http::Accepted& r) { return r.accepted; };

  // The reply to finish is lost, the workflow is read again, the predicate accepts the record, and
  // the caller gets that record as a success.
  auto finished = client().workflow_action<http::AcceptedForm>(
      action, "finish", "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10", observes);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_TRUE(finished->is_success());

  // The same loss and the same predicate, but retry is not recovered: the error stands, and the
  // last request is still the action with no read after it.
  auto retried = client().workflow_action<http::AcceptedForm>(
      action, "retry", "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10", observes);
  EXPECT_EQ(retried.error(), http::kUnreachable);
  EXPECT_EQ(import_paths(service_).back(), "/project-imports/workflow/action");

  // A re-read that does not show the effect leaves the first failure standing.
  auto unseen = client().workflow_action<http::AcceptedForm>(
      action, "finish", "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10",
      [](const http::Accepted&) { return false; });
  EXPECT_EQ(unseen.error(), http::kUnreachable);

  // Only the two failed "finish" actions read the workflow again.
  const auto paths = import_paths(service_);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/project-imports/workflow/get"), 2);
  EXPECT_EQ(paths.back(), "/project-imports/workflow/get");
}

TEST(ImportDeadlines, OnlyExactNamesGetLongerDeadlines) {
  using std::chrono::seconds;
  // The long limit belongs to the exact path. A trailing slash, other case or a query string each
  // drop it to the ordinary 5 seconds.
  EXPECT_EQ(http::post_deadline("/project-imports/workflow/copy-git"), seconds(910));
  for (const char* other :
       {"/project-imports/workflow/copy-git/", "/PROJECT-IMPORTS/workflow/copy-git",
        "/project-imports/workflow/copy-git?x=1"})
    EXPECT_EQ(http::post_deadline(other), seconds(5)) << other;

  // The last four rows are near misses and unlisted names: a capital, a trailing space, an empty
  // name and an unknown action all get 5 seconds.
  const std::pair<const char*, int> actions[] = {
      {"retry", 15},
      {"finish", 90},
      {"cancel", 15},
      {"reconcile", 15},
      {"stop_exploration", 15},
      {"retry_exploration", 15},
      {"review_suggestions", 910},
      {"authorize_publication", 240},
      {"Finish", 5},
      {"finish ", 5},
      {"", 5},
      {"inspect", 5},
  };
  for (const auto& [name, secs] : actions)
    EXPECT_EQ(http::action_deadline(name), seconds(secs)) << '"' << name << '"';
}

}  // namespace
