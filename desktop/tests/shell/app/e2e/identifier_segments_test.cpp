// Identifiers that become one segment of an agent-service route, given as texts that cannot be
// one: each command refuses them with the command layer's argument text and sends nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// Drives commands over the app's bridge with ids that cannot stand as one path segment and checks
// both the error text and that no matching request went out. Both tests start the app once, then
// walk a table of cases through `expect_refused`, which puts the bad id into the arguments, makes
// the call and compares `sent()` before and after. The recorded requests belong to the sandbox and
// build up across the cases, so only the difference between two counts means anything. The second
// table covers commands that trim their id, where a blank one has a different error text.
class IdentifierSegments : public BridgedAppTest {
 protected:
  // What this test's calls could have sent: the application's own requests at start-up and the
  // supervisor's probes are left out.
  std::size_t sent() const {
    std::size_t count = 0;
    for (const auto& request : test_support::application_requests(box.requests())) {
      // A request recorded without a path becomes "", which matches no prefix and adds nothing.
      const std::string path = request.value("path", "");
      // The whole `||` chain is one bool, so a request adds 0 or 1. Only these prefixes count: a
      // command whose route begins otherwise needs its prefix added here, or a request it sends
      // goes unnoticed. "/project-creation-requests" has its own entry because it does not start
      // with "/projects".
      count += path.starts_with("/tasks") || path.starts_with("/projects") ||
               path.starts_with("/agent-activity") || path.starts_with("/pm-chat") ||
               path.starts_with("/file-processor") || path.starts_with("/assistant-execution") ||
               path.starts_with("/hitl") || path.starts_with("/project-creation-requests");
    }
    return count;
  }
  // `key` given as `bad` beside the valid `args`: the argument text, and nothing sent.
  void expect_refused(const char* command, const char* key, json args, const char* bad) {
    // `args` is a copy, so the table row stays as it was for the next bad value.
    args[key] = bad;
    const std::size_t before = sent();
    const json answer = bridge_->call(command, args);
    // The full text is compared and does not carry the bad value: `taskId` of `get_project_task`
    // gives "invalid args `taskId` for command `get_project_task`: expected an id ..." for "", "."
    // and ".." alike.
    EXPECT_EQ(answer["error"], std::string("invalid args `") + key + "` for command `" + command +
                                   "`: expected an id that is not empty, \".\" or \"..\"")
        << command << " " << args.dump();
    EXPECT_EQ(sent(), before) << command << " " << args.dump() << " " << paths();
  }
  // For failure messages only. Unlike `sent()` it does not filter by prefix, so it can list paths
  // that were not counted.
  std::string paths() const {
    std::string out;
    for (const auto& request : test_support::application_requests(box.requests()))
      out += request.value("path", "") + " ";
    return out;
  }
};

TEST_F(IdentifierSegments, AnIdThatCannotBeOneSegmentIsAnArgumentErrorAndNothingIsSent) {
  // A fatal failure inside a helper returns from that helper alone; this wrapper also ends the
  // test, before `bridge_` is used.
  ASSERT_NO_FATAL_FAILURE(start_bridged({}));
  struct Case {
    const char* command;
    const char* key;  // the id under test; the other arguments are valid
    json args;
  };
  // Each row tests one id. A command with two ids can take two rows, as `start_project_preview`
  // does for `projectId` and `previewId`, so that a refusal names the id under test while the
  // other is valid.
  const Case cases[] = {
      {"get_project_task", "taskId", json::object()},
      {"get_project_tasks", "projectId", json::object()},
      {"create_project_task", "projectId", {{"title", "T"}}},
      {"update_project_task", "taskId", {{"title", "T"}}},
      {"cancel_project_task", "taskId", json::object()},
      {"update_project_task_dependencies",
       "taskId",
       {{"blockerTaskIds", json::array()}, {"blockedTaskIds", json::array()}}},
      {"get_project_execution_graph", "projectId", json::object()},
      {"get_project_execution_plan_run", "projectId", json::object()},
      {"start_project_execution_plan_run", "projectId", json::object()},
      {"pause_project_execution_plan_run", "projectId", json::object()},
      {"resume_project_execution_plan_run", "projectId", json::object()},
      {"stop_project_execution_plan_run", "projectId", json::object()},
      {"review_project_execution_plan_additions", "projectId", json::object()},
      {"pause_project_execution_plan_task", "projectId", {{"taskId", "t"}}},
      {"pause_project_execution_plan_task", "taskId", {{"projectId", "p"}}},
      {"resume_project_execution_plan_task", "taskId", {{"projectId", "p"}}},
      {"list_project_previews", "projectId", json::object()},
      {"get_project_preview", "previewId", {{"projectId", "p"}}},
      {"delete_project_preview_spec", "previewId", {{"projectId", "p"}}},
      {"start_project_preview", "projectId", {{"previewId", "web"}}},
      {"start_project_preview", "previewId", {{"projectId", "p"}}},
      {"start_project_preview_stack", "projectId", json::object()},
      {"refresh_project_preview", "previewId", {{"projectId", "p"}}},
      {"stop_project_preview", "previewId", {{"projectId", "p"}}},
      {"stop_project_preview_stack", "projectId", json::object()},
      {"open_project_preview_url", "previewId", {{"projectId", "p"}}},
      {"prepare_phone_test_app", "previewId", {{"projectId", "p"}, {"platform", "android"}}},
      {"start_phone_signing_setup", "projectId", {{"previewId", "v"}}},
      {"get_native_preview", "projectId", json::object()},
      {"start_native_preview", "projectId", {{"platform", "android"}}},
      {"stop_native_preview", "projectId", {{"platform", "android"}}},
      {"get_mobile_qa_screenshot", "artifactId", {{"runId", "r"}}},
      {"get_task_artifact_image", "runId", {{"artifactId", "a"}}},
      {"get_browser_qa_screenshot", "artifactId", {{"runId", "r"}}},
      {"get_file_processor_run_record", "runId", json::object()},
      {"cancel_file_processor_run", "runId", json::object()},
      {"confirm_assistant_execution_request", "requestId", json::object()},
      {"cancel_assistant_execution_request", "requestId", json::object()},
      {"set_pm_chat_thread_project", "threadId", {{"projectId", "p"}}},
      {"send_pm_chat_preview_turn", "threadId", {{"body", "hi"}}},
      {"cancel_pm_chat_turn", "threadId", json::object()},
  };
  for (const auto& c : cases) {
    for (const char* bad : {"", ".", ".."}) {
      expect_refused(c.command, c.key, c.args, bad);
    }
  }
}

// Commands that trim the id keep their own text for a blank one; a dot segment, with or without
// the white space they trim, is the argument text.
TEST_F(IdentifierSegments, ATrimmedIdKeepsTheBlankTextAndRefusesDotSegments) {
  ASSERT_NO_FATAL_FAILURE(start_bridged({}));
  struct Case {
    const char* command;
    const char* key;
    json args;
    // Rows that leave this out get true.
    bool checks_blank = true;  // false: another argument is read before the body's blank check
  };
  const Case cases[] = {
      {"get_human_input_form", "formId", json::object()},
      {"cancel_human_input_form", "formId", json::object()},
      {"submit_human_input_form", "formId", {{"answers", json::object()}}},
      {"open_form_review_file", "formId", {{"resourceId", "r"}}},
      {"preview_form_testing_file", "formId", json::object(), false},
      {"reveal_form_testing_file", "formId", json::object(), false},
      {"cancel_project_creation_request", "requestId", json::object()},
      {"continue_project_creation_request", "requestId", json::object()},
      {"resolve_project_creation_request", "requestId", json::object()},
      {"cancel_secret_capture_request", "requestId", json::object()},
      {"get_secret_capture_request", "requestId", json::object()},
      {"submit_secret_capture_request", "requestId", {{"projectId", "p"}}, false},
  };
  for (const auto& c : cases) {
    // " .. " shows that the check applies to the trimmed id. The empty string is absent because
    // blank ids have their own text, checked below.
    for (const char* bad : {".", "..", " .. "}) {
      expect_refused(c.command, c.key, c.args, bad);
    }
    // Placed after the dot segments, so rows marked false are still tested for those.
    if (!c.checks_blank)
      continue;
    json blank = c.args;
    // One space trims to nothing, so a `formId` row expects "formId is required." Only the text is
    // compared here, not the request count.
    blank[c.key] = " ";
    EXPECT_EQ(bridge_->call(c.command, blank)["error"], std::string(c.key) + " is required.")
        << c.command;
  }
}

}  // namespace
}  // namespace caldermoss::app_harness
