// Starting, listing and tracing imports through the real `app` over the headless window bridge,
// with the development agent service answering as scripted.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::app_harness {
namespace {

using Json = nlohmann::ordered_json;

// The answer to arguments that are turned down before any request goes to the agent service.
constexpr const char* kNotAccepted = "The import input was not accepted.";
// The answer to a 500 or 404 status, to a body that is no envelope at all, and to a reply that
// comes after the deadline.
constexpr const char* kUnreachable = "The import service could not be reached.";
// The answer when an envelope did arrive but something in it fails a check, such as a revision of
// 0 or a thread id that is too short.
constexpr const char* kUnconfirmed = "Import information could not be confirmed.";

constexpr const char* kImport = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOther = "7a2b3c4d-5e6f-4a70-9b8c-0d1e2f3a4b5c";
constexpr const char* kUi = "8b3c4d5e-6f70-4b81-a9c0-1e2f3a4b5c6d";
constexpr const char* kOperation = "9c4d5e6f-7081-4c92-b0d1-2f3a4b5c6d7e";
constexpr const char* kThread = "0d5e6f70-8192-4da3-81e2-3a4b5c6d7e8f";

// With `times` at 0 the member is left out of the script. With 1, several routes for the same path
// answer successive calls in the order they are listed.
Json route(const char* path, const Json& body, int times = 0, int status = 200) {
  Json r{{"method", "POST"}, {"path", path}, {"status", status}, {"body", body}};
  if (times > 0)
    r["times"] = times;
  return r;
}

Json success(Json result) {
  return Json{{"ok", true}, {"result", std::move(result)}};
}

// The agent service's own envelope for a no. Only the message varies, because the tests are about
// whether that text is passed on.
Json refusal(std::string message) {
  return Json{
      {"ok", false},
      {"error",
       {{"code", "not_found"}, {"message", std::move(message)}, {"nextAction", "choose_source"}}}};
}

// Member order matters here: ordered_json keeps it, and the list test compares it with the order
// in the answered line.
Json status_view(const char* import_ref, const char* status) {
  return Json{{"importRef", import_ref},
              {"revision", 3},
              {"label", "Widget"},
              {"sourceLabel", nullptr},
              {"stage", "review"},
              {"status", status},
              {"summary", "The import is at review."},
              {"nextAction", "review_project"},
              {"blocker", nullptr},
              {"capabilities", Json::array()},
              {"report", nullptr},
              {"continuationStatus", "not_required"},
              {"uiRef", kUi}};
}

class ImportsOverTheBridge : public BridgedAppTest {
 protected:
  // Call it through ASSERT_NO_FATAL_FAILURE: a failed start leaves no bridge.
  void start(const Json& routes) {
    // The file has to be complete before the app starts, since the agent service is told of it
    // only through the environment given at launch.
    write_file_atomically(routes_file(), routes.dump());
    start_bridged({"DEV_SIDECAR_ROUTES=" + routes_file().string()});
  }

  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }
  // "path body" of every import request the agent service received, in order.
  std::vector<std::string> import_requests() const {
    std::vector<std::string> out;
    for (const auto& r : box.requests()) {
      // Requests for other paths are left out, so the tests can compare the whole list. The
      // contains check comes first because operator[] on a const object must not be given a
      // missing key.
      if (r.contains("path") && r["path"].get<std::string>().starts_with("/project-imports"))
        out.push_back(r["path"].get<std::string>() + " " + r.value("body", std::string()));
    }
    return out;
  }
  // The answer with its members in the order they came.
  Json call(const char* command, const Json& args) {
    return Json::parse(bridge_->call_line(command, args));
  }
  // Looks at the outer envelope, the bridge's own, whose error is a plain text. A refusal by the
  // agent service is no error at this level: it comes inside `result` with the outer ok true.
  std::string error_of(const char* command, const Json& args) {
    const Json answer = call(command, args);
    EXPECT_EQ(answer["ok"], false) << command << " " << args.dump() << ": " << answer.dump();
    return answer.value("error", std::string());
  }
};

TEST_F(ImportsOverTheBridge, ListAnswersTheAgentServicesListOrOneOfItsTexts) {
  const Json list =
      success(Json::array({status_view(kImport, "activated"), status_view(kOther, "failed")}));
  Json bad = list;
  // Only the second of two rows is wrong, yet the whole list has to be refused, not shortened to
  // the good row.
  bad["result"][1]["revision"] = 0;
  // Each route serves one call, so the calls below must keep this order: the list, a 500, a body
  // without an envelope, the bad row, a refusal, and a refusal with a control character in its
  // text.
  ASSERT_NO_FATAL_FAILURE(start(Json::array({
      route("/project-imports/list", list, 1),
      route("/project-imports/list", Json::object(), 1, 500),
      route("/project-imports/list", Json{{"unexpected", true}}, 1),
      route("/project-imports/list", bad, 1),
      route("/project-imports/list", refusal("The imports are not available yet."), 1),
      route("/project-imports/list", refusal(std::string("Broken\x01text")), 1),
  })));

  EXPECT_EQ(error_of("list_project_imports", {{"extra", true}}), kNotAccepted);
  // Shows that the refused arguments caused no request, which also means the first route is still
  // unused for the next call.
  EXPECT_TRUE(import_requests().empty());

  // The raw line is kept because the order of members is checked on the text itself.
  const std::string line = bridge_->call_line("list_project_imports", Json::object());
  const Json answer = Json::parse(line);
  ASSERT_EQ(answer["ok"], true) << line;
  EXPECT_EQ(answer["result"], list);
  // In the path, the first "result" is the bridge's, the second is the agent service's, and 0 is
  // the first row.
  EXPECT_EQ(member_order(line, "/result/result/0"),
            (std::vector<std::string>{"importRef", "revision", "label", "sourceLabel", "stage",
                                      "status", "summary", "nextAction", "blocker", "capabilities",
                                      "report", "continuationStatus", "uiRef"}));
  EXPECT_EQ(import_requests(), std::vector<std::string>{"/project-imports/list {}"});

  EXPECT_EQ(error_of("list_project_imports", Json::object()), kUnreachable);
  // This reply had status 200, but {"unexpected":true} is not an envelope, so it counts as
  // unreachable just like the 500 before it.
  EXPECT_EQ(error_of("list_project_imports", Json::object()), kUnreachable);
  EXPECT_EQ(error_of("list_project_imports", Json::object()), kUnconfirmed);

  // A well-formed refusal is handed on whole as a successful answer, so the caller gets its code
  // and next action as well as its message.
  const Json refused = call("list_project_imports", Json::object());
  ASSERT_EQ(refused["ok"], true) << refused.dump();
  EXPECT_EQ(refused["result"], refusal("The imports are not available yet."));
  EXPECT_EQ(error_of("list_project_imports", Json::object()), kUnconfirmed);
}

TEST_F(ImportsOverTheBridge, RequestSendsTheRecordItReadAndChecksTheReceipt) {
  const Json receipt{{"importRef", kImport}, {"revision", 1},     {"created", true},
                     {"status", "waiting"},  {"stage", "source"}, {"nextAction", "choose_source"},
                     {"uiRef", kUi}};
  Json revision_zero = receipt;
  revision_zero["revision"] = 0;
  // An envelope that says ok but carries an error is not an answer.
  Json mixed = refusal("The import was not found.");
  mixed["ok"] = true;
  ASSERT_NO_FATAL_FAILURE(start(Json::array({
      route("/project-imports/request", success(receipt), 1),
      route("/project-imports/request", success(revision_zero), 1),
      route("/project-imports/request", mixed, 1),
  })));

  // The members are deliberately out of order, with operationId before input and goal before kind,
  // so the body expected below can only come from writing the record again.
  const Json request{{"operationId", kOperation},
                     {"input",
                      {{"followUp", {{"goal", "Add a settings page"}, {"kind", "plan_change"}}},
                       {"projectLabel", "widget"},
                       {"githubLocator", "https://github.com/acme/widget"},
                       {"sourceKind", "github"}}}};
  Json wrong_kind = request;
  wrong_kind["input"]["sourceKind"] = "local_git";
  Json extra = request;
  extra["input"]["branch"] = "main";
  // Four ways to be refused: no members, a source kind that does not go with the GitHub locator,
  // an unknown member inside input, and a malformed operation id.
  for (const Json& args : {Json::object(), wrong_kind, extra,
                           Json{{"input", Json::object()}, {"operationId", "not-an-id"}}})
    EXPECT_EQ(error_of("request_project_import", args), kNotAccepted) << args.dump();
  EXPECT_TRUE(import_requests().empty());

  const Json answer = call("request_project_import", request);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"], success(receipt));
  // Written again from the record: its members in their own order.
  EXPECT_EQ(
      import_requests(),
      std::vector<std::string>{
          "/project-imports/request "
          R"({"input":{"sourceKind":"github","githubLocator":"https://github.com/acme/widget",)"
          R"("projectLabel":"widget","followUp":{"kind":"plan_change","goal":"Add a settings )"
          R"(page"}},"operationId":")" +
          std::string(kOperation) + R"("})"});

  // These two calls meet the receipt with revision 0 and then the mixed envelope. Both come with
  // status 200, so the content alone decides.
  EXPECT_EQ(error_of("request_project_import", request), kUnconfirmed);
  EXPECT_EQ(error_of("request_project_import", request), kUnconfirmed);
}

TEST_F(ImportsOverTheBridge, ConversationIsAThreadOrNothing) {
  // The third route's std::string(kThread, 35) takes the first 35 of the id's 36 characters. The
  // fourth has a good body under a 404, so the status must win over the body.
  ASSERT_NO_FATAL_FAILURE(start(Json::array({
      route("/project-imports/conversation", success({{"threadRef", kThread}}), 1),
      route("/project-imports/conversation", success(nullptr), 1),
      route("/project-imports/conversation", success({{"threadRef", std::string(kThread, 35)}}), 1),
      route("/project-imports/conversation", success({{"threadRef", kThread}}), 1, 404),
  })));

  EXPECT_EQ(error_of("resolve_project_import_conversation", {{"importRef", "6f1c2a3b"}}),
            kNotAccepted);
  EXPECT_TRUE(import_requests().empty());

  const Json args{{"importRef", kImport}};
  EXPECT_EQ(call("resolve_project_import_conversation", args)["result"],
            success({{"threadRef", kThread}}));
  // A null result is a valid answer, meaning there is no conversation, and is kept apart from an
  // error.
  EXPECT_EQ(call("resolve_project_import_conversation", args)["result"], success(nullptr));
  EXPECT_EQ(error_of("resolve_project_import_conversation", args), kUnconfirmed);
  EXPECT_EQ(error_of("resolve_project_import_conversation", args), kUnreachable);
  // Four accepted calls give exactly four requests: the malformed reference sent none, and neither
  // failure was tried again, which would have added a fifth.
  EXPECT_EQ(import_requests(),
            std::vector<std::string>(4, "/project-imports/conversation " + args.dump()));
}

TEST_F(ImportsOverTheBridge, AnAnswerLaterThanTheDeadlineIsNotWaitedFor) {
  // A minute past the 5 s deadline, so no slow runner sees the answer first: had it been waited
  // for, the list would be its answer.
  Json slow = route("/project-imports/list", success(Json::array()));
  slow["delayMs"] = 60000;
  ASSERT_NO_FATAL_FAILURE(start(Json::array({slow})));
  // Taken after the app has started, so launch time does not count. The 30 s limit lies between
  // the 5 s deadline and the 60 s delay, leaving room for a slow machine on one side and a clear
  // failure on the other.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of("list_project_imports", Json::object()), kUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Without a script the development agent service keeps the imports it was asked to start.
TEST_F(ImportsOverTheBridge, AStartedImportIsListed) {
  ASSERT_NO_FATAL_FAILURE(start(Json::array()));
  const Json request{{"input", {{"sourceKind", "local_folder"}, {"projectLabel", "widget"}}},
                     {"operationId", kOperation}};
  const Json first = call("request_project_import", request);
  ASSERT_EQ(first["ok"], true) << first.dump();
  // The same operation id again must find the first import, not make another: created is false and
  // the importRef is unchanged.
  const Json again = call("request_project_import", request);
  EXPECT_EQ(again["result"]["result"]["created"], false);
  EXPECT_EQ(again["result"]["result"]["importRef"], first["result"]["result"]["importRef"]);

  const Json list = call("list_project_imports", Json::object());
  ASSERT_EQ(list["ok"], true) << list.dump();
  // Two requests with one operation id leave one row. ASSERT is needed because the next lines
  // index row 0.
  ASSERT_EQ(list["result"]["result"].size(), 1u);
  EXPECT_EQ(list["result"]["result"][0]["importRef"], first["result"]["result"]["importRef"]);
  EXPECT_EQ(list["result"]["result"][0]["label"], "widget");
}

}  // namespace
}  // namespace caldermoss::app_harness
