// The GitHub link through the real `app` over the headless window bridge, with the development
// agent service answering as scripted and a stand-in `xdg-open` recording what it is asked to
// open.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// A file that cannot be opened reads as an empty string, so the log can be polled before the
// opener has created it.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The url is on another host than the pull request that the first test expects to open, so a match
// cannot rest on this member.
json status(const std::string& mode) {
  return {{"projectId", "p-1"},   {"projectName", "Site"}, {"mode", mode},
          {"owner", "Octo-Org"},  {"repository", "Site"},  {"url", "https://elsewhere.example/"},
          {"syncState", "synced"}};
}

json publication(const std::string& task_id, const std::string& pr_url) {
  return {{"projectId", "p-1"}, {"taskId", task_id}, {"branch", "task/" + task_id},
          {"commitSha", "c0"},  {"state", "ready"},  {"prUrl", pr_url},
          {"qaAccepted", true}};
}

class GithubLinkOverTheBridge : public AgentServiceTest {
 protected:
  // The opener and the routes file are put in place before the child starts, because it is given
  // both through its environment at launch. A failed ASSERT here returns from this method only,
  // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start(const json& routes) {
    opened_log = install_recording_opener(box);
    write_file_atomically(box.root() / "routes.json", routes.dump());
    auto env = box.env(true, {"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string()});
    // Putting the sandbox's bin directory first lets the recording `xdg-open` be found ahead of
    // the system's.
    put_sandbox_bin_first(box, env);
    child.emplace(std::vector<std::string>{}, env);
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    wait_healthy(*bridge);
  }
  std::string opened() const { return read_text(opened_log); }
  // The requests of the GitHub link; the application's own start-up reads aside.
  std::vector<json> asked() const {
    // A request without a path counts as an empty one and is dropped. The slash after /projects
    // matters: a read of the bare project list is dropped too.
    auto requests = test_support::application_requests(box.requests());
    std::erase_if(requests, [](const json& r) {
      const std::string path = r.value("path", "");
      return !path.starts_with("/github") && !path.starts_with("/projects/");
    });
    return requests;
  }

  // Members are destroyed in reverse order: the bridge goes first, then the child, and the sandbox
  // whose files and socket they use goes last.
  Sandbox box;
  std::filesystem::path opened_log;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(GithubLinkOverTheBridge, APullRequestOpensOnlyWhenItIsTheLinkedRepositorys) {
  const std::string pr = "https://github.com/Octo-Org/Site/pull/7";
  ASSERT_NO_FATAL_FAILURE(start(json::array({
      test_support::scripted_route("GET", "/projects/p-1/github/tasks/t-1", 200,
                                   publication("t-1", pr)),
      test_support::scripted_route("GET", "/projects/p-1/github/tasks/t-2", 200,
                                   publication("t-2", "https://github.com/Other/Site/pull/7")),
      test_support::scripted_route("GET", "/projects/p-1/github", 200, status("connected")),
  })));

  json answer = bridge->call("open_github_task_pull_request",
                             {{"projectId", "p-1"}, {"taskId", "t-1"}, {"expectedUrl", pr}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(answer["result"].is_null());
  // The opener is a separate process and may write its log after the command has answered, hence
  // the polling.
  EXPECT_TRUE(test_support::eventually([&] { return opened() == pr + "\n"; })) << opened();

  // Task t-2's link has the same repository name and number but the owner Other, so the owner
  // alone decides the refusal.
  answer = bridge->call("open_github_task_pull_request", {{"projectId", "p-1"}, {"taskId", "t-2"}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "A verified GitHub pull request is not available for this task.");
  EXPECT_EQ(opened(), pr + "\n");
  stop_cleanly(*child);
}

TEST_F(GithubLinkOverTheBridge, APushPostsNullAndABadIdSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start(json::array({
      test_support::scripted_route("POST", "/projects/p-1/github/push", 200, status("connected")),
  })));
  const json pushed = bridge->call("push_github_project", {{"projectId", "p-1"}});
  ASSERT_EQ(pushed["ok"], true) << pushed.dump();
  EXPECT_EQ(pushed["result"]["syncState"], "synced");
  auto requests = asked();
  ASSERT_EQ(requests.size(), 1u) << json(requests).dump();
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/projects/p-1/github/push");
  // The body is the four characters of the JSON literal null, not an empty body.
  EXPECT_EQ(requests[0]["body"], "null");

  // "a%2Fb" shows that an already encoded slash is refused as well. The retry gets a good project
  // id so that its error can only concern the task.
  for (const char* bad : {"", ".", "..", "a/b", "a%2Fb"}) {
    EXPECT_EQ(bridge->call("push_github_project", {{"projectId", bad}})["error"],
              "Invalid project id.")
        << bad;
    EXPECT_EQ(bridge->call("stop_github_auth", {{"sessionId", bad}})["error"],
              "Invalid GitHub sign-in session id.")
        << bad;
    EXPECT_EQ(bridge->call("retry_github_task_publication",
                           {{"projectId", "p-1"}, {"taskId", bad}})["error"],
              "Invalid task id.")
        << bad;
  }
  // The fifteen refused calls, five ids by three commands, leave the one push as the sole request.
  EXPECT_EQ(asked().size(), 1u);
  stop_cleanly(*child);
}

}  // namespace
}  // namespace caldermoss::app_harness
