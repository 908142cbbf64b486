// The GitHub link's commands called as the page calls them, against the development agent
// service: what reaches it, what the page gets back, and what the browser is asked to open.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "projects/github/commands/bindings.hpp"
#include "scripted_agent_service.hpp"

namespace caldermoss::github_link {
namespace {

using Json = json::Value;

// Expected when the agent service answers with success but the body does not fit the command: a
// member missing, a name repeated, an unknown state, or null where a value is needed.
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// Links handed to the opener, and whether it is to fail.
struct OpenedLinks {
  // Held by the opener callback and by opened_links() while they touch the list.
  std::mutex mutex;
  std::vector<std::string> links;
  bool fail = false;
};

// The opener keeps a reference to `opened`, so that object has to outlive the returned app.
platform::App app_with(const std::shared_ptr<sidecar::SidecarSupervisor>& supervisor,
                       OpenedLinks& opened) {
  auto context = generated_context::create_context();
  EXPECT_TRUE(context.has_value());
  platform::Builder builder;
  builder.manage(supervisor);
  builder.manage(std::make_shared<platform::Opener>(
      [&opened](std::vector<std::string> argv) -> std::expected<void, std::string> {
        std::lock_guard lock(opened.mutex);
        // A failing opener returns before the link is recorded, so `links` holds successful
        // openings only.
        if (opened.fail)
          return std::unexpected("xdg-open: no handler");
        // The link is the last argument of the command line; what precedes it is not looked at.
        opened.links.push_back(argv.back());
        return {};
      }));
  auto app = builder.build(std::move(*context));
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

// The url names a foreign host on purpose of contrast: a link taken from it would differ from the
// one built out of owner and repository. Doubled braces are fmt's escape for a literal brace.
std::string status_body(std::string_view project_id, std::string_view mode) {
  return fmt::format(
      R"({{"projectId":"{}","projectName":"Site","mode":"{}","owner":"Octo-Org",)"
      R"("repository":"Site.io","url":"https://evil.example/x","syncState":"synced"}})",
      project_id, mode);
}

// `pr_url` goes in without quotes, so it must already be JSON: either a dumped string, which
// brings its own quotes, or the word null.
std::string publication_body(std::string_view pr_url) {
  return fmt::format(R"({{"projectId":"p-1","taskId":"t-1","branch":"task/t-1","commitSha":"abc",)"
                     R"("state":"ready","prUrl":{},"qaAccepted":true}})",
                     pr_url);
}

// The search for "/github" also matches /projects/github/pending, where no project id stands in
// between. A path that is not a string makes get_ref throw.
bool github_route(const nlohmann::json& path) {
  const std::string& p = path.get_ref<const std::string&>();
  return p.starts_with("/github") ||
         (p.starts_with("/projects/") && p.find("/github") != std::string::npos);
}

class GithubLinkCommands : public ::testing::Test {
 protected:
  // The page's reply: the result, or "error " and the error value.
  std::string answer(std::string_view command, const std::string& args) {
    // The error is dumped as JSON too, so a sentence comes back in quotes, as in: error "Invalid
    // project id.". That tells it apart from a plain result.
    auto r = test_support::call_bound(*app_, commands::bindings(), command, Json::parse(args));
    return r ? r->dump() : "error " + r.error().dump();
  }
  void routes(const std::string& json) { service.routes(json); }
  // What reached the agent service's GitHub routes; the supervisor's own requests aside.
  std::vector<nlohmann::json> sent() const {
    auto requests = test_support::application_requests(service.requests());
    std::erase_if(requests, [](const nlohmann::json& r) { return !github_route(r["path"]); });
    return requests;
  }
  std::vector<std::string> opened_links() {
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    std::lock_guard lock(opened.mutex);
    return opened.links;
  }

  sidecar::testing::ScriptedAgentService service;
  OpenedLinks opened;
  // Declared last because its initialiser uses `service` and `opened`. It is therefore also
  // destroyed first, while the opener's reference to `opened` is still good.
  std::optional<platform::App> app_{app_with(service.supervisor(), opened)};
};

struct Sent {
  const char* command;
  const char* args;
  const char* method;
  const char* path;
  const char* body;  // "" for none
};

// No routes are scripted, since just the outgoing request matters here; the replies are thrown
// away.
TEST_F(GithubLinkCommands, EachForwardingCommandSendsItsRouteAndBody) {
  ASSERT_TRUE(service.start_healthy());
  // The repository request arrives as visibility, repository, owner and leaves as owner,
  // repository, visibility, with its blanks kept. The POSTs that have nothing to say send the
  // literal null, while GET and DELETE send no body.
  const std::vector<Sent> cases = {
      {"get_github_project_status", R"({"projectId":"p-1"})", "GET", "/projects/p-1/github", ""},
      {"list_pending_github_projects", "{}", "GET", "/projects/github/pending", ""},
      {"create_github_repository",
       R"({"projectId":"p-1","request":{"visibility":"public","repository":" site ","owner":" me"}})",
       "POST", "/projects/p-1/github/repository",
       R"({"owner":" me","repository":" site ","visibility":"public"})"},
      {"push_github_project", R"({"projectId":"p-1"})", "POST", "/projects/p-1/github/push",
       "null"},
      {"keep_github_project_local", R"({"projectId":"p-1"})", "POST", "/projects/p-1/github/local",
       "null"},
      {"disconnect_github_project", R"({"projectId":"p-1"})", "DELETE", "/projects/p-1/github", ""},
      {"get_github_auth_status", "{}", "GET", "/github/status", ""},
      {"start_github_auth", "{}", "POST", "/github/sessions", "null"},
      {"get_github_auth_session", R"({"sessionId":"S-9"})", "GET", "/github/sessions/S-9", ""},
      {"stop_github_auth", R"({"sessionId":"S-9"})", "DELETE", "/github/sessions/S-9", ""},
      {"get_github_task_publication", R"({"projectId":"p-1","taskId":"t-1"})", "GET",
       "/projects/p-1/github/tasks/t-1", ""},
      {"retry_github_task_publication", R"({"projectId":"p-1","taskId":"t-1"})", "POST",
       "/projects/p-1/github/tasks/t-1/retry", "null"},
  };
  for (const auto& c : cases) {
    // The cases share one service, so each is measured against the count before it. Exactly one
    // more means that the command neither asked twice nor made a side request.
    const std::size_t before = sent().size();
    (void)answer(c.command, c.args);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), before + 1) << c.command;
    const auto& r = requests.back();
    EXPECT_EQ(r["method"], c.method) << c.command;
    EXPECT_EQ(r["path"], c.path) << c.command;
    EXPECT_EQ(r["body"], c.body) << c.command;
    // The content type is compared only where a body is expected.
    if (*c.body != '\0') {
      EXPECT_EQ(r["headers"].value("Content-Type", ""), "application/json") << c.command;
    }
  }
}

// Each bad id is tried on fourteen calls: five project commands, one creation, two session
// commands and three task commands twice over. Nine ids make 126 cases, and the two bad requests
// at the end bring them to 128.
TEST_F(GithubLinkCommands, BadIdsAndArgumentsAreRefusedBeforeAnyRequest) {
  ASSERT_TRUE(service.start_healthy());
  struct Refused {
    std::string command;
    Json args;
    std::string error;
  };
  std::vector<Refused> cases;
  const char* project_commands[] = {"get_github_project_status", "push_github_project",
                                    "keep_github_project_local", "disconnect_github_project",
                                    "open_github_repository"};
  // Underscore, dot, percent sign and the UTF-8 bytes of an accented letter are refused along with
  // slashes and blanks. The empty string is refused too, so no route is built with a gap in it.
  for (const char* bad : {"", ".", "..", "a_b", "a.b", "a/b", "a b", "a%20b", "caf\xC3\xA9"}) {
    for (const char* command : project_commands)
      cases.push_back({command, {{"projectId", bad}}, "Invalid project id."});
    // The request itself is well formed, so that the id is the only thing left to object to.
    cases.push_back({"create_github_repository",
                     {{"projectId", bad},
                      {"request", {{"owner", "o"}, {"repository", "r"}, {"visibility", "public"}}}},
                     "Invalid project id."});
    for (const char* command : {"get_github_auth_session", "stop_github_auth"})
      cases.push_back({command, {{"sessionId", bad}}, "Invalid GitHub sign-in session id."});
    for (const char* command : {"get_github_task_publication", "retry_github_task_publication",
                                "open_github_task_pull_request"}) {
      // With both ids bad the project is named, so it is checked before the task. The next case
      // repairs the project to reach the task check.
      cases.push_back({command, {{"projectId", bad}, {"taskId", bad}}, "Invalid project id."});
      cases.push_back({command, {{"projectId", "p-1"}, {"taskId", bad}}, "Invalid task id."});
    }
  }
  cases.push_back(
      {"create_github_repository",
       {{"projectId", "p-1"}, {"request", {{"owner", "o"}, {"repository", "r"}}}},
       "invalid args `request` for command `create_github_repository`: member \"visibility\" is "
       "missing"});
  // Visibility is matched by exact case: "private" is accepted in a later test, "Private" is not a
  // known value.
  cases.push_back({"create_github_repository",
                   {{"projectId", "p-1"},
                    {"request", {{"owner", "o"}, {"repository", "r"}, {"visibility", "Private"}}}},
                   "invalid args `request` for command `create_github_repository`: not a known "
                   "value"});
  for (const auto& c : cases) {
    // Dumping the expected sentence escapes the quotes around "visibility" the same way answer()
    // does.
    EXPECT_EQ(answer(c.command, c.args.dump()), "error " + Json(c.error).dump())
        << c.command << " " << c.args.dump();
  }
  // Checked once after the loop, so a request from any of the cases would show up here.
  EXPECT_TRUE(sent().empty());
}

TEST_F(GithubLinkCommands, RepliesAreReadStrictlyAndErrorsPassOnUnchanged) {
  ASSERT_TRUE(service.start_healthy());
  const std::string status = status_body("p-1", "connected");
  // Each route has its own flaw or oddity. The repeated projectId is given as raw text, and "gone"
  // is raw because it is not JSON at all.
  routes(R"([
    {"method":"POST","path":"/projects/p-1/github/repository","status":200,
     "body":{"operationId":"o1","state":"failed","status":)" +
         status + R"(}},
    {"method":"POST","path":"/projects/p-2/github/repository","status":200,
     "body":{"operationId":"o1","state":"creating"}},
    {"method":"GET","path":"/projects/p-1/github","status":200,
     "raw":"{\"projectId\":\"p-1\",\"projectId\":\"p-1\",\"projectName\":\"S\",\"mode\":\"local\",\"syncState\":\"idle\"}"},
    {"method":"POST","path":"/projects/p-1/github/push","status":409,
     "body":{"error":"sync_blocked","message":"  Sync is paused. "}},
    {"method":"POST","path":"/projects/p-1/github/local","status":503,
     "body":{"error":"busy","message":"   "}},
    {"method":"GET","path":"/projects/github/pending","status":200,"body":{"projects":[]}},
    {"method":"GET","path":"/github/status","status":200,"body":{"state":"in_progress","x":1}},
    {"method":"GET","path":"/github/sessions/S-1","status":200,"body":{"state":"Signed_in"}},
    {"method":"DELETE","path":"/projects/p-9/github","status":404,"raw":"gone"}
  ])");
  const std::string request =
      R"("request":{"owner":"Octo-Org","repository":"Site.io","visibility":"private"})";
  const std::string created =
      answer("create_github_repository", R"({"projectId":"p-1",)" + request + "}");
  // A state of "failed" is still a valid result and not an error. Only the beginning is compared,
  // since the status inside is written out at length.
  EXPECT_TRUE(created.starts_with(R"({"operationId":"o1","state":"failed","status":{)")) << created;
  // Same request, but the reply for p-2 lacks its status member, which is enough to reject the
  // whole reply.
  EXPECT_EQ(answer("create_github_repository", R"({"projectId":"p-2",)" + request + "}"),
            "error " + Json(kUnreadable).dump());
  // A name given twice is rejected even though both values are the same.
  EXPECT_EQ(answer("get_github_project_status", R"({"projectId":"p-1"})"),
            "error " + Json(kUnreadable).dump());
  // Not trimmed: the agent service's sentence exactly as sent.
  EXPECT_EQ(answer("push_github_project", R"({"projectId":"p-1"})"),
            R"(error "  Sync is paused. ")");
  // A message of nothing but blanks counts as absent, so the sentence is made from the HTTP status
  // instead.
  EXPECT_EQ(answer("keep_github_project_local", R"({"projectId":"p-1"})"),
            R"(error "sidecar request returned 503 Service Unavailable")");
  EXPECT_EQ(answer("list_pending_github_projects", "{}"), R"({"projects":[]})");
  // The unknown member x is dropped, and the members the service left out appear as null, so the
  // page sees the same set of names.
  EXPECT_EQ(answer("get_github_auth_status", "{}"),
            R"({"state":"in_progress","account":null,"sessionId":null,"verificationUrl":null,)"
            R"("oneTimeCode":null,"message":null})");
  // States are matched by exact case, so the capital in "Signed_in" makes it unknown.
  EXPECT_EQ(answer("get_github_auth_session", R"({"sessionId":"S-1"})"),
            "error " + Json(kUnreadable).dump());
  // The body "gone" offers no message to pass on, so the status line is used here as well.
  EXPECT_EQ(answer("disconnect_github_project", R"({"projectId":"p-9"})"),
            R"(error "sidecar request returned 404 Not Found")");
}

TEST_F(GithubLinkCommands, TheRepositoryPageIsRebuiltAndOpenedOnlyForALinkedProject) {
  ASSERT_TRUE(service.start_healthy());
  // Only p-1 passes: p-2 has another mode, p-3 is answered with the status of a different project,
  // and p-4 fails outright.
  routes(R"([
    {"method":"GET","path":"/projects/p-1/github","status":200,"body":)" +
         status_body("p-1", "connected") + R"(},
    {"method":"GET","path":"/projects/p-2/github","status":200,"body":)" +
         status_body("p-2", "legacy_remote") + R"(},
    {"method":"GET","path":"/projects/p-3/github","status":200,"body":)" +
         status_body("p-other", "connected") + R"(},
    {"method":"GET","path":"/projects/p-4/github","status":500,
     "body":{"error":"x","message":"Database is locked."}}
  ])");
  EXPECT_EQ(answer("open_github_repository", R"({"projectId":"p-1"})"), "null");
  // The link is put together from owner and repository; the url in the status body is ignored.
  EXPECT_EQ(opened_links(), std::vector<std::string>{"https://github.com/Octo-Org/Site.io"});

  const std::string unverified =
      R"(error "A verified GitHub repository is not available for this project.")";
  EXPECT_EQ(answer("open_github_repository", R"({"projectId":"p-2"})"), unverified);
  EXPECT_EQ(answer("open_github_repository", R"({"projectId":"p-3"})"), unverified);
  // The service's own sentence, "Database is locked.", is not shown. This command replaces it with
  // one of its own, unlike the forwarding commands, which pass it on.
  EXPECT_EQ(answer("open_github_repository", R"({"projectId":"p-4"})"),
            R"(error "Could not verify this project's GitHub repository.")");
  // Still just p-1's link: the three refusals never reached the opener.
  EXPECT_EQ(opened_links().size(), 1u);

  opened.fail = true;
  EXPECT_EQ(answer("open_github_repository", R"({"projectId":"p-1"})"),
            R"(error "Could not open the repository in your default browser.")");
  // No route is scripted for the sign-in page, so the failure comes from the opener and not from a
  // reply.
  EXPECT_EQ(answer("open_github_auth_page", "{}"),
            R"(error "Could not open GitHub verification in your default browser.")");
  opened.fail = false;
  EXPECT_EQ(answer("open_github_auth_page", "{}"), "null");
  EXPECT_EQ(opened_links().back(), "https://github.com/login/device");
}

TEST_F(GithubLinkCommands, ATaskPullRequestOpensOnlyAfterItsChecks) {
  // The owner is in lower case here but is "Octo-Org" in the status, so the match has to ignore
  // letter case.
  const std::string pr = "https://github.com/octo-org/Site.io/pull/42";
  // The closing brace is left off so that each call can add an expectedUrl before closing the
  // object.
  const std::string args = R"({"projectId":"p-1","taskId":"t-1")";
  // Before the agent service is there, the load fails as a load, not as a connection.
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"),
            R"(error "Could not load the saved GitHub pull request.")");
  ASSERT_TRUE(service.start_healthy());
  // `publication` is a bare JSON value, whereas `status` is a whole `"body":...` member, as
  // `linked` shows.
  auto script = [&](const std::string& publication, const std::string& status) {
    routes(R"([{"method":"GET","path":"/projects/p-1/github/tasks/t-1","status":200,"body":)" +
           publication + R"(},{"method":"GET","path":"/projects/p-1/github","status":200,)" +
           status + "}]");
  };
  const std::string linked = R"("body":)" + status_body("p-1", "connected");

  script(publication_body(Json(pr).dump()), linked);
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"), "null");
  // A null expectedUrl means the same as leaving it out: no comparison is made.
  EXPECT_EQ(answer("open_github_task_pull_request", args + R"(,"expectedUrl":null})"), "null");
  EXPECT_EQ(answer("open_github_task_pull_request", args + R"(,"expectedUrl":")" + pr + "\"}"),
            "null");
  // The saved link is opened in its own spelling, lower-case owner included, and not rebuilt as
  // the repository page is.
  EXPECT_EQ(opened_links(), (std::vector<std::string>{pr, pr, pr}));
  // The added 0 turns pull/42 into pull/420, which is in the same repository, so the difference
  // from the saved link alone causes the refusal.
  EXPECT_EQ(answer("open_github_task_pull_request", args + R"(,"expectedUrl":")" + pr + "0\"}"),
            "error " + Json("This task\u2019s GitHub pull request changed. Refresh GitHub status "
                            "and try again.")
                           .dump());
  // The publication first, then the project's status.
  const auto requests = sent();
  // The last two requests belong to the call with the changed link. Both reads were made even
  // there, so the expected link is judged after the status has been fetched.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2]["path"], "/projects/p-1/github/tasks/t-1");
  EXPECT_EQ(requests.back()["path"], "/projects/p-1/github");

  const std::string unverified =
      R"(error "A verified GitHub pull request is not available for this task.")";
  // A publication without a link, a project in local mode and a link to another repository of the
  // same owner all end in the same sentence.
  script(publication_body("null"), linked);
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"), unverified);
  script(publication_body(Json(pr).dump()), R"("body":)" + status_body("p-1", "local"));
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"), unverified);
  script(publication_body(Json("https://github.com/Octo-Org/Other/pull/42").dump()), linked);
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"), unverified);

  // Here the publication itself is null, which has its own sentence, distinct from a publication
  // whose prUrl is null.
  script("null", linked);
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"),
            R"(error "No GitHub pull request is saved for this task.")");
  // For the plain read, null is a proper answer and not an unreadable reply.
  EXPECT_EQ(answer("get_github_task_publication", args + "}"), "null");
  // A status lacking its other members fails as a verification, and the incomplete publication
  // after it fails as a load, so the error tells which of the two reads went wrong.
  script(publication_body(Json(pr).dump()), R"("body":{"projectId":"p-1"})");
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"),
            R"(error "Could not verify this project's GitHub repository.")");
  script(R"({"projectId":"p-1"})", linked);
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"),
            R"(error "Could not load the saved GitHub pull request.")");
  // The three openings from the start are still all there is; no refusal in between opened
  // anything.
  EXPECT_EQ(opened_links().size(), 3u);

  script(publication_body(Json(pr).dump()), linked);
  opened.fail = true;
  EXPECT_EQ(answer("open_github_task_pull_request", args + "}"),
            R"(error "Could not open the pull request in your default browser.")");
}

TEST_F(GithubLinkCommands, ARetryWantsAPublicationBack) {
  ASSERT_TRUE(service.start_healthy());
  // The first route serves one request, as `times` says, and the second answers from then on. The
  // two identical calls below depend on that order.
  routes(R"([
    {"method":"POST","path":"/projects/p-1/github/tasks/t-1/retry","status":200,"times":1,
     "body":null},
    {"method":"POST","path":"/projects/p-1/github/tasks/t-1/retry","status":200,"body":)" +
         publication_body("null") + R"(}
  ])");
  const std::string args = R"({"projectId":"p-1","taskId":"t-1"})";
  // Null is accepted when a publication is read, but a retry must yield one, so here it counts as
  // unreadable.
  EXPECT_EQ(answer("retry_github_task_publication", args), "error " + Json(kUnreadable).dump());
  // Members missing from the scripted body, such as repairMessage and cleanupState, are filled in
  // as null.
  EXPECT_EQ(answer("retry_github_task_publication", args),
            R"({"projectId":"p-1","taskId":"t-1","branch":"task/t-1","commitSha":"abc",)"
            R"("state":"ready","prUrl":null,"repairMessage":null,"qaAccepted":true,)"
            R"("cleanupState":null,"cleanupMessage":null})");
}

// The service is deliberately never started in this test. The forwarding commands report the
// connection itself, while opening the repository covers the same failure with its own sentence.
TEST_F(GithubLinkCommands, WithoutTheAgentServiceTheCommandsSayItIsNotReady) {
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_github_project_status", R"({"projectId":"p-1"})"},
           {"list_pending_github_projects", "{}"},
           {"start_github_auth", "{}"},
           {"retry_github_task_publication", R"({"projectId":"p-1","taskId":"t-1"})"}})
    EXPECT_EQ(answer(command, args), R"(error "Sidecar connection is not ready.")") << command;
  EXPECT_EQ(answer("open_github_repository", R"({"projectId":"p-1"})"),
            R"(error "Could not verify this project's GitHub repository.")");
}

}  // namespace
}  // namespace caldermoss::github_link
