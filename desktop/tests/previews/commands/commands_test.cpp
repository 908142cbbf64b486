// The forwarding preview commands and the stops, as the page calls them, against the development
// agent service.

#include <gtest/gtest.h>

#include "previews_fixture.hpp"

namespace caldermoss::previews::testing {
namespace {

// Expected when a reply's bytes are refused, even with status 200. Service refusals carry their
// own text instead, so comparing with this constant tells the two apart.
constexpr const char* kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

class PreviewCommands : public PreviewsFixture {};

// The ids hold a slash and a space because both would change the path if sent raw: "a/b c" must
// arrive as the single segment a%2Fb%20c, and "x y" as x%20y. An unescaped slash would split the
// project id into two segments and address another resource.
TEST_F(PreviewCommands, EveryIdentifierIsOneEncodedPathSegment) {
  start();
  const std::string p = "/projects/a%2Fb%20c";
  // Only the first request is fixed here, since a command may go on to send more once it has read
  // a reply; a start, for example, begins with its prepareStart GET.
  struct Case {
    const char* command;
    ordered_json args;
    std::string first_request;
  };
  const ordered_json both = {{"projectId", "a/b c"}, {"previewId", "x y"}};
  const ordered_json project = {{"projectId", "a/b c"}};
  // A previewId that is null or left out selects the singular /preview path, while a named one
  // goes under /previews/. The stop cases also show that the confirmSetupCleanup query appears
  // when the flag is true and is absent when the argument is not given.
  const Case cases[] = {
      {"list_project_previews", project, "GET " + p + "/previews"},
      {"get_project_preview", both, "GET " + p + "/previews/x%20y"},
      {"get_project_preview",
       {{"projectId", "a/b c"}, {"previewId", nullptr}},
       "GET " + p + "/preview"},
      {"upsert_project_preview",
       {{"projectId", "a/b c"}, {"spec", {{"displayName", "Web"}}}},
       "POST " + p + "/previews"},
      {"delete_project_preview_spec", both, "DELETE " + p + "/previews/x%20y/spec"},
      {"start_project_preview", both, "GET " + p + "/previews/x%20y?prepareStart=true"},
      {"start_project_preview", project, "GET " + p + "/preview?prepareStart=true"},
      {"start_project_preview_stack", project, "GET " + p + "/previews?prepareStart=true"},
      {"refresh_project_preview", both, "GET " + p + "/previews/x%20y"},
      {"stop_project_preview", both, "DELETE " + p + "/previews/x%20y"},
      {"stop_project_preview",
       {{"projectId", "a/b c"}, {"previewId", "x y"}, {"confirmSetupCleanup", true}},
       "DELETE " + p + "/previews/x%20y?confirmSetupCleanup=true"},
      {"stop_project_preview_stack", project, "DELETE " + p + "/previews"},
      {"open_project_preview_url", both, "GET " + p + "/previews/x%20y"},
  };
  for (const auto& c : cases) {
    // The request log grows over the whole loop, so its length before the call is the index of the
    // first request that call makes.
    const std::size_t before = requests().size();
    (void)call(c.command, c.args);
    // One copy serves both checks below. The size assertion must come first, because a command
    // that sent nothing would leave after[before] past the end.
    const auto after = requests();
    ASSERT_GT(after.size(), before) << c.command;
    EXPECT_EQ(after[before], c.first_request) << c.command << " " << c.args.dump();
  }
}

TEST_F(PreviewCommands, RepliesAreReadWholeAndRefusalsGiveTheServiceText) {
  // Three answers share one method and path, and each is limited to one use, so the three calls
  // below meet them in this order: 200, 409, 500.
  routes(json::array({
      {{"method", "GET"},
       {"path", "/projects/p/previews"},
       {"status", 200},
       {"times", 1},
       {"raw",
        R"({"projectId":"p","previews":[],"pendingChanges":[],"summary":{"total":0,"idle":0,"installing":0,"starting":0,"ready":0,"stopping":0,"stopped":0,"failed":0}} x)"}},
      {{"method", "GET"},
       {"path", "/projects/p/previews"},
       {"status", 409},
       {"times", 1},
       {"body", {{"error", "busy"}, {"message", "The preview is busy."}}}},
      {{"method", "GET"},
       {"path", "/projects/p/previews"},
       {"status", 500},
       {"times", 1},
       {"body", {{"message", "  "}}}},
  }));
  start();
  // The body is a complete, well-formed stack followed by " x". Stopping at the end of the object
  // would accept it; the reader has to reach the end of the bytes and refuse the rest.
  EXPECT_EQ(error_text(call("list_project_previews", {{"projectId", "p"}})), kUnreadable);
  EXPECT_EQ(error_text(call("list_project_previews", {{"projectId", "p"}})),
            "The preview is busy.");
  // The message in this reply is two spaces. A blank message counts as none, so the text falls
  // back to the status line instead of showing the user an empty error.
  EXPECT_EQ(error_text(call("list_project_previews", {{"projectId", "p"}})),
            "sidecar request returned 500 Internal Server Error");
}

// The input is reduced to the members the reader knows before it is sent, and the same reader
// refuses a bad spec locally. The test therefore looks at both the body that left and the number
// of requests.
TEST_F(PreviewCommands, SavesASpecAsTheInputReadsAndDeletesIt) {
  start();
  auto saved =
      call("upsert_project_preview",
           {{"projectId", "p"},
            {"spec", {{"displayName", "Docs"}, {"previewId", "docs"}, {"port", 4173}, {"x", 1}}}});
  ASSERT_TRUE(saved) << error_text(saved);
  EXPECT_EQ((*saved)["previewId"], "docs");
  EXPECT_TRUE((*saved)["launchSpec"].is_null());
  const json sent = body_of("POST", "/projects/p/previews");
  // Four members went in and fourteen come out: the unknown x is dropped, and known members that
  // were not given are still written, as kind is with null. A new spec field would change this
  // count.
  EXPECT_EQ(sent.size(), 14u);
  EXPECT_FALSE(sent.contains("x"));
  EXPECT_TRUE(sent["kind"].is_null());
  EXPECT_EQ(sent["port"], 4173);

  auto deleted = call("delete_project_preview_spec", {{"projectId", "p"}, {"previewId", "docs"}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  // Comparing the dumped text also rules out extra members in the reply.
  EXPECT_EQ(deleted->dump(), R"({"deleted":true})");
  // A spec input the reader refuses never leaves.
  const std::size_t before = requests().size();
  EXPECT_FALSE(call("upsert_project_preview", {{"projectId", "p"}, {"spec", {{"port", 1}}}}));
  EXPECT_EQ(requests().size(), before);
}

TEST_F(PreviewCommands, StopsCancelThisMachinesWorkFirstAndKeepItCancelled) {
  start();
  // Three starts of one project are registered at the same time under different scopes: a named
  // preview, the default preview and the whole project. Each stop below may end only the one it
  // names.
  auto web = starts->begin("p", start_ownership::StartScope::preview("web"));
  auto unnamed = starts->begin("p", start_ownership::StartScope::default_preview());
  auto stack = starts->begin("p", start_ownership::StartScope::project());
  // The registrations are dereferenced from here on, so a refused one has to end the test first.
  ASSERT_TRUE(web && unnamed && stack);

  // The agent service knows no such preview; what was cancelled stays cancelled.
  EXPECT_FALSE(call("stop_project_preview", {{"projectId", "p"}, {"previewId", "web"}}));
  // The command fails, yet the start is cancelled. Cancelling therefore cannot depend on the
  // service's answer, or a start could go on after the user had stopped it.
  EXPECT_TRUE(web->cancelled());
  EXPECT_FALSE(unnamed->cancelled() || stack->cancelled());

  (void)call("stop_project_preview", {{"projectId", "p"}, {"confirmSetupCleanup", false}});
  // Without a previewId the stop addresses the default preview, not the whole project, so the
  // stack start survives. A confirmSetupCleanup of false behaves as an ordinary stop and still
  // cancels.
  EXPECT_TRUE(unnamed->cancelled());
  EXPECT_FALSE(stack->cancelled());
  // The recorder writes "*" where no preview was named. The first entry is there although the
  // service refused that stop.
  EXPECT_EQ(docker_jobs->seen(), (std::vector<std::string>{"p web", "p *"}));

  // With the agent service shut down, the stack stop cannot reach it. The wait lets the run loop
  // end first, for at most 30 seconds, so that the call does not race with the shutdown.
  supervisor->request_shutdown();
  supervisor->wait_for_run_loop_end(
      async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(30)));
  auto unreachable = call("stop_project_preview_stack", {{"projectId", "p"}});
  ASSERT_FALSE(unreachable);
  // Which of the two texts appears depends on the connection state the call meets, so both are
  // accepted. The check that matters comes after it: the stack start is cancelled without any
  // service to answer.
  EXPECT_TRUE(error_text(unreachable) == "Sidecar connection is not ready." ||
              error_text(unreachable) == "Caldermoss is reconnecting automatically.")
      << error_text(unreachable);
  EXPECT_TRUE(stack->cancelled());
  EXPECT_EQ(docker_jobs->seen().back(), "p *");
}

TEST_F(PreviewCommands, ConfirmingACleanupNeedsAPreviewAndCancelsNothing) {
  // The route's path includes the query, so this answer is only given to a stop that carries the
  // confirmation.
  routes(json::array({route("DELETE", "/projects/p/previews/web?confirmSetupCleanup=true", 200,
                            record("p", "web", "stopped"))}));
  start();
  auto pending = starts->begin("p", start_ownership::StartScope::preview("web"));
  ASSERT_TRUE(pending);

  const std::size_t before = requests().size();
  // A confirmation applies to one named preview. Without a previewId it is refused before anything
  // is sent, which the unchanged request count proves.
  EXPECT_EQ(
      error_text(call("stop_project_preview", {{"projectId", "p"}, {"confirmSetupCleanup", true}})),
      "Choose a Preview to confirm cleanup.");
  EXPECT_EQ(requests().size(), before);

  auto confirmed = call("stop_project_preview",
                        {{"projectId", "p"}, {"previewId", "web"}, {"confirmSetupCleanup", true}});
  ASSERT_TRUE(confirmed) << error_text(confirmed);
  EXPECT_EQ((*confirmed)["status"], "stopped");
  // Unlike an ordinary stop of "web", the confirmed cleanup leaves the registered start running
  // and asks the Docker job owner for nothing.
  EXPECT_FALSE(pending->cancelled());
  EXPECT_TRUE(docker_jobs->seen().empty());
}

TEST_F(PreviewCommands, OpensOnlyTheCheckedAddress) {
  json local = record("p", "web", "ready");
  local["url"] = "  http://127.1:5173  ";
  local["port"] = 5173;
  json other = record("p", "api", "ready");
  // The port matches the record, so the host name alone causes the refusal: localhost is not
  // accepted in place of the loopback address.
  other["url"] = "http://localhost:5173/";
  other["port"] = 5173;
  routes(json::array({route("GET", "/projects/p/previews/web", 200, local),
                      route("GET", "/projects/p/previews/api", 200, other)}));
  start();
  auto opened_web = call("open_project_preview_url", {{"projectId", "p"}, {"previewId", "web"}});
  ASSERT_TRUE(opened_web) << error_text(opened_web);
  EXPECT_EQ(opened_web->dump(), R"({"opened":true,"url":"http://127.0.0.1:5173/"})");
  EXPECT_EQ(
      error_text(call("open_project_preview_url", {{"projectId", "p"}, {"previewId", "api"}})),
      "Preview URL must be a registered local preview URL.");
  // The opener appends to this list under the same mutex.
  std::lock_guard lock(opened_mutex);
  // One entry for two calls shows that the refused address never reached the opener. The address
  // is the last argument of the recorded command line.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].back(), "http://127.0.0.1:5173/");
}

}  // namespace
}  // namespace caldermoss::previews::testing
