// The worktree, change, checkpoint and snapshot commands called as the page calls them, against
// the development agent service: what reaches it, and what the page gets back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "scripted_agent_service.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "tasks/changes/task_changes.hpp"
#include "tasks/checkpoints/workspace_checkpoints.hpp"
#include "tasks/workspace_snapshot/task_workspace_snapshot.hpp"
#include "tasks/worktrees/commands/bindings.hpp"

namespace caldermoss::task_worktrees {
namespace {

using Json = json::Value;

// Tests put quotes around this text by hand and compare it with dumped JSON. That works because it
// holds no character JSON would escape; an apostrophe stays as it is.
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// Joins the binding tables of four features, so a test can call a command by name without knowing
// which feature owns it. The list is built on the first call and then shared, so the reference
// stays valid for the whole run.
const std::vector<command_binding::Binding>& all_bindings() {
  static const std::vector<command_binding::Binding> all = [] {
    std::vector<command_binding::Binding> out;
    for (auto feature : {bindings(), task_changes::bindings(), workspace_checkpoints::bindings(),
                         task_workspace_snapshot::bindings()})
      out.insert(out.end(), feature.begin(), feature.end());
    return out;
  }();
  return all;
}

// An application that manages the supervisor, as the page's calls need it.
platform::App app_with(const std::shared_ptr<sidecar::SidecarSupervisor>& supervisor) {
  auto context = generated_context::create_context();
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns an App;
  // this is why EXPECT_TRUE records the failure here.
  EXPECT_TRUE(context.has_value());
  platform::Builder builder;
  // The supervisor has to be registered before build, since the app that build returns is the one
  // the commands run against.
  builder.manage(supervisor);
  auto app = builder.build(std::move(*context));
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

// GoogleTest makes a new fixture object for each test, so each one has its own service, app and
// request history. Counts of sent requests therefore start from zero and routes do not carry over.
class WorktreeCommands : public ::testing::Test {
 protected:
  // The app is already built when this runs, because member initializers come first; the service
  // becomes healthy under an existing app. A failed assertion here keeps the test body from
  // running.
  void SetUp() override { ASSERT_TRUE(service.start_healthy()); }

  command_binding::Reply call(std::string_view command, const std::string& args) {
    return test_support::call_bound(*app_, all_bindings(), command, Json::parse(args));
  }
  // The reply as the page would see it: the result, or the error value.
  std::string answer(std::string_view command, const std::string& args) {
    // The "error " prefix keeps the two outcomes apart when both are strings: a result x reads "x"
    // with its quotes, a failure reads error "x". Since the text of the dump is compared, member
    // order counts as well as content.
    auto r = call(command, args);
    return r ? r->dump() : "error " + r.error().dump();
  }
  // Takes a JSON array of routes, each with a method, path, status and either a body or a raw
  // text. Raw is for replies whose exact text matters, such as repeated members, an empty reply or
  // one that is not JSON.
  void routes(const std::string& json) { service.routes(json); }
  // What reached the agent service, /health aside.
  std::vector<nlohmann::json> sent() const {
    // Returns a new list of everything sent so far, not just the latest call, so callers compare
    // counts or look at the last entry.
    return test_support::application_requests(service.requests());
  }

  // Must stay declared above app_, whose initializer calls service.supervisor(). Members are
  // destroyed in reverse order, so the app also goes before the service it uses.
  sidecar::testing::ScriptedAgentService service;
  std::optional<platform::App> app_{app_with(service.supervisor())};
};

// One call and the exact request it must cause. The path includes the query with its
// percent-encoding, and the body is compared as text, so a change in the order of parameters or
// members fails a row.
struct Sent {
  const char* command;
  const char* args;
  const char* method;
  const char* path;
  const char* body;  // "" for none
};

// No routes are set, and the replies are ignored: only the outgoing request counts. Body members
// keep an order fixed per command, while objects inside metadata are sorted by name at every
// level. Missing or null metadata goes out as {}, and missing or null evidence lists as []. Other
// absent values differ by command: discard sends branchName as null, whereas checkpoints leave
// taskId or status out.
TEST_F(WorktreeCommands, EachCommandSendsItsRouteAndBody) {
  // Query parameters also have a fixed order: status given before taskId still yields
  // taskId=&status=dirty. That listing keeps an empty taskId and drops a null one, while the
  // snapshot command trims its filters, no-break spaces included, and drops those left empty. For
  // changes, limit is brought into 1 to 1000: 0 goes out as 1, 5000 as 1000, and null or missing
  // as 500. Ids are encoded as a single path segment, so a/b becomes a%2Fb.
  const std::vector<Sent> cases = {
      {"get_task_worktree", R"({"worktreeId":"a/b?c"})", "GET", "/task-worktrees/a%2Fb%3Fc", ""},
      {"get_task_worktree_for_run", R"({"runId":"a&b=c"})", "GET",
       "/task-worktrees?runId=a%26b%3Dc", ""},
      {"get_task_worktree_for_run", R"({"runId":"é"})", "GET", "/task-worktrees?runId=%C3%A9", ""},
      {"list_project_task_worktrees", R"({"projectId":"p 1"})", "GET",
       "/projects/p%201/task-worktrees", ""},
      {"list_project_task_worktrees", R"({"projectId":"p1","taskId":null,"status":"merged"})",
       "GET", "/projects/p1/task-worktrees?status=merged", ""},
      {"list_project_task_worktrees", R"({"projectId":"p1","status":"dirty","taskId":""})", "GET",
       "/projects/p1/task-worktrees?taskId=&status=dirty", ""},
      {"create_task_worktree", R"({"projectId":"p1","runId":"","taskId":"t1"})", "POST",
       "/projects/p1/task-worktrees", R"({"runId":"","taskId":"t1","metadata":{}})"},
      {"refresh_task_worktree", R"({"worktreeId":"w1"})", "POST", "/task-worktrees/w1/refresh",
       "{}"},
      {"park_task_worktree",
       R"({"worktreeId":"w1","metadata":{"b":1,"a":{"d":[{"z":0,"y":1}],"c":2}}})", "POST",
       "/task-worktrees/w1/park", R"({"metadata":{"a":{"c":2,"d":[{"y":1,"z":0}]},"b":1}})"},
      {"park_task_worktree", R"({"worktreeId":"w1","metadata":[1,2]})", "POST",
       "/task-worktrees/w1/park", R"({"metadata":[1,2]})"},
      {"park_task_worktree", R"({"worktreeId":"w1","metadata":null})", "POST",
       "/task-worktrees/w1/park", R"({"metadata":{}})"},
      {"reveal_task_worktree", R"({"projectId":"p","taskId":"t","runId":"r","worktreeId":"w"})",
       "POST", "/task-worktrees/w/reveal", R"({"projectId":"p","runId":"r","taskId":"t"})"},
      {"merge_task_worktree", R"({"worktreeId":"w"})", "POST", "/task-worktrees/w/merge",
       R"({"metadata":{}})"},
      {"discard_task_worktree", R"({"worktreeId":"w x","taskId":"t"})", "POST",
       "/task-worktrees/w%20x/discard", R"({"taskId":"t","branchName":null,"metadata":{}})"},
      {"discard_task_worktree",
       R"({"worktreeId":"w","taskId":"t","branchName":"task/t","metadata":["m"]})", "POST",
       "/task-worktrees/w/discard", R"({"taskId":"t","branchName":"task/t","metadata":["m"]})"},
      {"cleanup_task_worktree", R"({"worktreeId":"a/b","metadata":"x"})", "POST",
       "/task-worktrees/a%2Fb/cleanup", R"({"metadata":"x"})"},
      {"complete_task_worktree", R"({"worktreeId":"a/b"})", "POST",
       "/task-worktrees/a%2Fb/complete",
       R"({"completionEvidence":[],"qaEvidence":[],"agentReportedSetupChanges":[],)"
       R"("agentReportedCommandChanges":[],"agentReportedEnvironmentChanges":[],)"
       R"("agentReportedDependencyChanges":[],"metadata":{}})"},
      {"complete_task_worktree",
       R"({"worktreeId":"w","metadata":{"k":1},"qaEvidence":["lint ok"],"qaPassed":true,
           "providerSucceeded":false,"completionEvidence":null,
           "agentReportedDependencyChanges":["fmt"]})",
       "POST", "/task-worktrees/w/complete",
       R"({"providerSucceeded":false,"completionEvidence":[],"qaPassed":true,)"
       R"("qaEvidence":["lint ok"],"agentReportedSetupChanges":[],)"
       R"("agentReportedCommandChanges":[],"agentReportedEnvironmentChanges":[],)"
       R"("agentReportedDependencyChanges":["fmt"],"metadata":{"k":1}})"},
      {"resume_task_completion",
       R"({"worktreeId":"w","expectedRunId":"r","expectedResultId":"s","expectedVersion":"7"})",
       "POST", "/task-worktrees/w/resume-completion",
       R"({"expectedRunId":"r","expectedResultId":"s","expectedVersion":"7"})"},
      {"resume_task_completion",
       R"({"worktreeId":"w","expectedRunId":"r","expectedResultId":"s","expectedVersion":"7",
           "action":"combine_changes"})",
       "POST", "/task-worktrees/w/resume-completion",
       R"({"expectedRunId":"r","expectedResultId":"s","expectedVersion":"7",)"
       R"("action":"combine_changes"})"},
      {"get_task_changes", R"({"worktreeId":"w_1","runId":"r-1_x"})", "GET",
       "/task-changes/w_1?runId=r-1_x&offset=0&limit=500&countOnly=false", ""},
      {"get_task_changes", R"({"worktreeId":"w","runId":"r","limit":0,"countOnly":true})", "GET",
       "/task-changes/w?runId=r&offset=0&limit=1&countOnly=true", ""},
      {"get_task_changes", R"({"worktreeId":"w","runId":"r","offset":7,"limit":5000})", "GET",
       "/task-changes/w?runId=r&offset=7&limit=1000&countOnly=false", ""},
      {"get_task_changes", R"({"worktreeId":"w","runId":"r","limit":null,"offset":null})", "GET",
       "/task-changes/w?runId=r&offset=0&limit=500&countOnly=false", ""},
      {"read_task_change_file",
       R"({"worktreeId":"w","runId":"r","path":"src/a b/../x.txt","revision":"HEAD-1"})", "GET",
       "/task-changes/w/file?runId=r&path=src%2Fa%20b%2F..%2Fx.txt&revision=HEAD-1", ""},
      {"create_workspace_checkpoint", R"({"projectId":"p1","runId":"r1"})", "POST",
       "/projects/p1/workspace/checkpoints", R"({"runId":"r1","metadata":{}})"},
      {"create_workspace_checkpoint",
       R"({"projectId":"p1","runId":"r1","taskId":"t1","metadata":{"source":"agent"}})", "POST",
       "/projects/p1/workspace/checkpoints",
       R"({"runId":"r1","taskId":"t1","metadata":{"source":"agent"}})"},
      {"complete_workspace_checkpoint", R"({"checkpointId":"a/b","status":"done"})", "POST",
       "/workspace/checkpoints/a%2Fb/complete", R"({"status":"done","metadata":{}})"},
      {"complete_workspace_checkpoint", R"({"checkpointId":"c1","status":null})", "POST",
       "/workspace/checkpoints/c1/complete", R"({"metadata":{}})"},
      {"get_workspace_checkpoint", R"({"checkpointId":"c1"})", "GET", "/workspace/checkpoints/c1",
       ""},
      {"get_workspace_checkpoint_for_run", R"({"runId":"run 1/2"})", "GET",
       "/workspace/checkpoints?runId=run%201%2F2", ""},
      {"get_project_task_workspace_snapshot",
       R"({"projectId":"p1","query":" fix ","recoveryEntityId":"r/1"})", "GET",
       "/projects/p1/task-workspace-snapshot?query=fix&recoveryEntityId=r%2F1", ""},
      {"get_project_task_workspace_snapshot",
       R"({"projectId":"a/b","query":"  ","status":null,"recoveryEntityId":""})", "GET",
       "/projects/a%2Fb/task-workspace-snapshot", ""},
      {"get_project_task_workspace_snapshot",
       "{\"projectId\":\"p\",\"query\":\"open tasks\",\"status\":\"\u00a0ready\u00a0\"}", "GET",
       "/projects/p/task-workspace-snapshot?query=open%20tasks&status=ready", ""},
      {"get_project_workspace_git_readiness", R"({"projectId":"a/b"})", "GET",
       "/projects/a%2Fb/workspace/git-readiness", ""},
  };
  for (const auto& c : cases) {
    // The service's history grows across the rows, so the count before the call shows what this
    // row added.
    const std::size_t before = sent().size();
    (void)call(c.command, c.args);
    // Kept in a local because sent() returns by value; the reference to the last request below
    // would otherwise outlive its list.
    const auto requests = sent();
    // Exactly one request per call, so a retry or an extra lookup fails too. This has to stop the
    // test: with nothing sent, back() would be the previous row's request, or undefined on an
    // empty list.
    ASSERT_EQ(requests.size(), before + 1) << c.command << " " << c.args;
    const auto& r = requests.back();
    EXPECT_EQ(r["method"], c.method) << c.command << " " << c.args;
    EXPECT_EQ(r["path"], c.path) << c.command << " " << c.args;
    EXPECT_EQ(r["body"], c.body) << c.command << " " << c.args;
    // Wrapped in string_view so that the text is compared; two const char pointers would compare
    // by address.
    if (std::string_view(c.method) == "POST") {
      // A missing header reads as "" and so fails the comparison with its row named, instead of
      // throwing.
      EXPECT_EQ(r["headers"].value("Content-Type", ""), "application/json") << c.command;
    }
  }
}

// A call and the whole error value it must give, compared as a JSON string and not by a fragment.
struct Refused {
  const char* command;
  const char* args;
  const char* error;
};

// Two layers refuse here. The argument layer names the key and the command, for a missing key, a
// wrong type or an id that cannot be a path segment. The change commands then check the values
// themselves and give one sentence that does not say which value was wrong: "a.b" is a string and
// a usable segment, yet fails as a change's worktreeId.
TEST_F(WorktreeCommands, ArgumentsThatCannotBeSentAreRefusedBeforeAnyRequest) {
  // The ids "." and ".." are refused because percent-encoding leaves dots alone, and as path
  // segments they mean the current and the parent level. An offset of -1 or a limit of 2.5 is an
  // error, not something to clamp; only whole numbers from 0 to 4294967295 get as far as the
  // clamp. Revisions are narrower than ids: w_1 passes as an id, but v_1 is refused as a revision.
  const std::vector<Refused> cases = {
      {"get_task_worktree", "{}",
       "invalid args `worktreeId` for command `get_task_worktree`: missing required key "
       "`worktreeId`"},
      {"get_task_worktree", R"({"worktreeId":5})",
       "invalid args `worktreeId` for command `get_task_worktree`: expected a string"},
      {"get_task_worktree", R"({"worktreeId":""})",
       "invalid args `worktreeId` for command `get_task_worktree`: expected an id that is not "
       "empty, \".\" or \"..\""},
      {"merge_task_worktree", R"({"worktreeId":".."})",
       "invalid args `worktreeId` for command `merge_task_worktree`: expected an id that is not "
       "empty, \".\" or \"..\""},
      {"create_workspace_checkpoint", R"({"projectId":".","runId":"r"})",
       "invalid args `projectId` for command `create_workspace_checkpoint`: expected an id that "
       "is not empty, \".\" or \"..\""},
      {"list_project_task_worktrees", R"({"projectId":"p","status":3})",
       "invalid args `status` for command `list_project_task_worktrees`: expected a string"},
      {"reveal_task_worktree", R"({"projectId":"p","taskId":"t","worktreeId":"w"})",
       "invalid args `runId` for command `reveal_task_worktree`: missing required key `runId`"},
      {"park_task_worktree", R"({"metadata":{}})",
       "invalid args `worktreeId` for command `park_task_worktree`: missing required key "
       "`worktreeId`"},
      {"resume_task_completion",
       R"({"worktreeId":"w","expectedRunId":"r","expectedResultId":"s","expectedVersion":"7",
           "action":"merge"})",
       "invalid args `action` for command `resume_task_completion`: expected \"combine_changes\""},
      {"complete_task_worktree", R"({"worktreeId":"w","qaEvidence":["a",1]})",
       "invalid args `qaEvidence` for command `complete_task_worktree`: expected an array of "
       "strings"},
      {"complete_task_worktree", R"({"worktreeId":"w","agentReportedSetupChanges":"npm i"})",
       "invalid args `agentReportedSetupChanges` for command `complete_task_worktree`: expected "
       "an array of strings"},
      {"complete_task_worktree", R"({"worktreeId":"w","providerSucceeded":"yes"})",
       "invalid args `providerSucceeded` for command `complete_task_worktree`: expected a "
       "boolean"},
      {"get_task_changes", R"({"worktreeId":"w","runId":"r","offset":-1})",
       "invalid args `offset` for command `get_task_changes`: expected an integer from 0 to "
       "4294967295"},
      {"get_task_changes", R"({"worktreeId":"w","runId":"r","limit":2.5})",
       "invalid args `limit` for command `get_task_changes`: expected an integer from 0 to "
       "4294967295"},
      {"get_task_changes", R"({"worktreeId":"w","runId":"r","countOnly":"true"})",
       "invalid args `countOnly` for command `get_task_changes`: expected a boolean"},
      {"get_task_changes", R"({"worktreeId":"a.b","runId":"r"})",
       "Choose a valid change in this task."},
      {"get_task_changes", R"({"worktreeId":"w","runId":"r 1"})",
       "Choose a valid change in this task."},
      {"read_task_change_file", R"({"worktreeId":"w","runId":"r","path":"a\tb","revision":"x"})",
       "Choose a valid change in this task."},
      {"read_task_change_file", R"({"worktreeId":"w","runId":"r","path":"a","revision":"v_1"})",
       "Choose a valid change in this task."},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    // Stops the test on a success, because error() may only be read from a reply that holds an
    // error.
    ASSERT_FALSE(reply.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(reply.error(), Json(c.error)) << c.command << " " << c.args;
  }
  // Checked once after the loop: the history is new for this test, so an empty list covers all
  // rows together.
  EXPECT_TRUE(sent().empty());
}

// Calls the checks directly, without app or service, to test both sides of each limit.
TEST(TaskChangeChecks, IdentifiersPathsAndRevisionsAtTheirBounds) {
  using namespace task_changes;
  // An id may have 200 characters but not 201, and must not be empty. Letters outside ASCII are
  // refused, although file paths accept them.
  EXPECT_TRUE(valid_id(std::string(200, 'a')));
  EXPECT_FALSE(valid_id(std::string(201, 'a')));
  EXPECT_FALSE(valid_id(""));
  EXPECT_FALSE(valid_id("caf\u00e9"));
  // The limit is 1024, inclusive. The filler is ASCII, so these two lines do not tell whether
  // bytes or characters are counted.
  EXPECT_TRUE(valid_file_path(std::string(1024, 'p')));
  EXPECT_FALSE(valid_file_path(std::string(1025, 'p')));
  EXPECT_FALSE(valid_file_path(""));
  // Newline, DEL, and two C1 controls, U+0085 and U+009F. In UTF-8 the C1 controls are C2 80 to C2
  // 9F, so neither byte decides alone: the no-break space accepted below is C2 A0, and U+00C2 is
  // C3 82, whose second byte lies in the control range. The DEL case ends its string because a
  // following b would be read as part of the hex escape.
  for (const char* control : {"a\nb", "a\x7f", "a\u0085b", "a\u009f"})
    EXPECT_FALSE(valid_file_path(control)) << control;
  // Next to the C1 controls, but printable: a no-break space and an accented letter.
  EXPECT_TRUE(valid_file_path("a\u00a0b/\u00c2x/\u00e9"));
  // Revisions stop at 64 characters, inclusive, and a dot is refused.
  EXPECT_TRUE(valid_revision(std::string(64, 'f')));
  EXPECT_FALSE(valid_revision(std::string(65, 'f')));
  EXPECT_FALSE(valid_revision(""));
  EXPECT_FALSE(valid_revision("v1.2"));
}

TEST_F(WorktreeCommands, RepliesArePassedOnWithTheirMembersInNameOrder) {
  // The replies are given mostly as raw text, since a parsed body could not hold the repeated
  // status of r1 or the empty reply of r5.
  routes(R"([
    {"method":"GET","path":"/task-worktrees/r1","status":200,
     "raw":"{\"worktreeId\":\"w\",\"status\":\"a\",\"branchName\":null,\"status\":\"b\",\"z\":[{\"b\":1,\"a\":2}]}"},
    {"method":"GET","path":"/task-worktrees/r2","status":200,"raw":"null"},
    {"method":"GET","path":"/task-worktrees/r3","status":200,"raw":"[]"},
    {"method":"GET","path":"/task-worktrees/r4","status":200,"raw":"\"x\""},
    {"method":"GET","path":"/task-worktrees/r5","status":200,"raw":""},
    {"method":"GET","path":"/task-worktrees/r6","status":404,"body":{"error":"missing","message":"No such worktree."}},
    {"method":"GET","path":"/task-worktrees/r7","status":404,"raw":""},
    {"method":"GET","path":"/task-worktrees/r8","status":404,"body":{"message":"   "}},
    {"method":"POST","path":"/task-worktrees/r9/park","status":200,"raw":"{\"z\":1,\"a\":2}"}
  ])");
  // The reply has status twice, "a" and then "b", and the later one wins. Sorting reaches the
  // object inside the array too, where b before a comes back as a before b.
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"r1"})"),
            R"({"branchName":null,"status":"b","worktreeId":"w","z":[{"a":2,"b":1}]})");
  // Null, an array and a bare string are all valid replies: this command asks for JSON but not for
  // an object.
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"r2"})"), "null");
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"r3"})"), "[]");
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"r4"})"), R"("x")");
  // An empty reply with status 200 is unreadable, while the empty 404 of r7 is reported by its
  // status.
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"r5"})"),
            "error \"" + std::string(kUnreadable) + "\"");
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"r6"})"), R"(error "No such worktree.")");
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"r7"})"),
            R"(error "sidecar request returned 404 Not Found")");
  // A message of spaces counts as no message, so the status text takes its place.
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"r8"})"),
            R"(error "sidecar request returned 404 Not Found")");
  EXPECT_EQ(answer("park_task_worktree", R"({"worktreeId":"r9"})"), R"({"a":2,"z":1})");
}

// A reply the app does not read passes on however deep it nests, a repeat inside it keeping its
// last value; only a depth no reply is expected to reach is refused, without harm.
TEST_F(WorktreeCommands, ARepliedValueOfAnyDepthPassesUnchanged) {
  // The inner value counts as one level, which is why both loops start at 1: nested(1, "[]") is
  // "[]" and nested(3, "[]") is {"a":{"a":[]}}.
  const auto nested = [](std::size_t levels, const std::string& inner) {
    std::string out;
    for (std::size_t i = 1; i < levels; ++i)
      out += R"({"a":)";
    out += inner;
    for (std::size_t i = 1; i < levels; ++i)
      out += "}";
    return out;
  };
  const std::string deep = nested(100, R"({"b":1,"b":2})");
  // Exactly at the limit, which must still pass; d3 is one level deeper and must not.
  const std::string deepest = nested(sidecar::loopback_client::kPassThroughMaxDepth, "[]");
  Json route_list = Json::array();
  // Each body travels as a string inside the route list, so the list itself stays shallow however
  // deep a body nests. The 200000 brackets of d4 are well formed, so depth is the reason for
  // refusing them and not syntax.
  const std::pair<const char*, std::string> bodies[] = {
      {"d1", deep},
      {"d2", deepest},
      {"d3", nested(sidecar::loopback_client::kPassThroughMaxDepth + 1, "[]")},
      {"d4", std::string(200000, '[') + std::string(200000, ']')},
  };
  for (const auto& [id, body] : bodies)
    route_list.push_back({{"method", "GET"},
                          {"path", std::string("/task-worktrees/") + id},
                          {"status", 200},
                          {"raw", body}});
  routes(route_list.dump());
  // The innermost object held b twice, so only its last value, 2, comes back.
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"d1"})"), nested(100, R"({"b":2})"));
  EXPECT_EQ(answer("get_task_worktree", R"({"worktreeId":"d2"})"), deepest);
  for (const char* id : {"d3", "d4"})
    EXPECT_EQ(answer("get_task_worktree", std::string(R"({"worktreeId":")") + id + "\"}"),
              "error \"" + std::string(kUnreadable) + "\"")
        << id;
}

// Unlike the replies that are passed on, this one must have exactly one member, opened, and it
// must be a boolean.
TEST_F(WorktreeCommands, ARevealAnswersOnlyWhetherTheFolderWasOpened) {
  routes(R"([
    {"method":"POST","path":"/task-worktrees/w1/reveal","status":200,"body":{"opened":true}},
    {"method":"POST","path":"/task-worktrees/w2/reveal","status":200,"body":{"opened":false}},
    {"method":"POST","path":"/task-worktrees/w3/reveal","status":200,"body":{}},
    {"method":"POST","path":"/task-worktrees/w4/reveal","status":200,"body":{"opened":"yes"}},
    {"method":"POST","path":"/task-worktrees/w5/reveal","status":200,"body":{"opened":true,"path":"/x"}}
  ])");
  const auto reveal = [&](const char* id) {
    return answer(
        "reveal_task_worktree",
        std::string(R"({"projectId":"p","taskId":"t","runId":"r","worktreeId":")") + id + "\"}");
  };
  EXPECT_EQ(reveal("w1"), R"({"opened":true})");
  EXPECT_EQ(reveal("w2"), R"({"opened":false})");
  // In turn: opened is missing, opened is a string, and an additional path stands beside a valid
  // opened. The last is refused outright, not trimmed, so the path does not reach the page.
  for (const char* id : {"w3", "w4", "w5"})
    EXPECT_EQ(reveal(id), "error \"" + std::string(kUnreadable) + "\"") << id;
}

// A record that agrees with itself: status and mergeApplyState both say merged. It has no
// lastCheckedAt or cleanedAt, which lets the merge test see how absent values are filled in. The
// one-letter times show that they are not checked as dates.
constexpr const char* kMergedWorktree =
    R"({"worktreeId":"w","projectId":"p","taskId":"t","runId":"r","baseRef":"main",)"
    R"("displayPath":"p/t","status":"merged","dirtySummary":{"clean":true,"fileCounts":)"
    R"([0,0,0,0,0,0,0,0,0],"files":[],"truncated":false},"completionPolicy":"review_before_merge",)"
    R"("mergeApplyState":"merged","cleanupState":"eligible","completedWithoutFileChanges":false,)"
    R"("launchFailedBeforeProviderSpawn":false,"createdAt":"c","updatedAt":"u"})";

TEST_F(WorktreeCommands, AMergeAnswersTheCheckedRecordOrTheUnreadableText) {
  const std::string merged = kMergedWorktree;
  std::string applied = merged;
  // 26 is the length of the text found: 17 for the quoted name, 1 for the colon and 8 for "merged"
  // with its quotes. Searching with the name matters, as status has the value merged too and comes
  // earlier. If the record changes so that nothing is found, replace throws.
  applied.replace(applied.find(R"("mergeApplyState":"merged")"), 26,
                  R"("mergeApplyState":"applied")");
  // In m2 the outcome says merged but the record says applied, and this contradiction makes the
  // reply unreadable. m3 repeats outcome and has no worktree at all.
  routes(R"([{"method":"POST","path":"/task-worktrees/m1/merge","status":200,"body":{"worktree":)" +
         merged + R"(,"outcome":"merged"}},
             {"method":"POST","path":"/task-worktrees/m2/merge","status":200,"body":{"outcome":"merged","worktree":)" +
         applied + R"(}},
             {"method":"POST","path":"/task-worktrees/m3/merge","status":200,
              "raw":"{\"outcome\":\"merged\",\"outcome\":\"merged\"}"},
             {"method":"POST","path":"/task-worktrees/m4/merge","status":409,
              "body":{"error":"task_checkout_worktree_missing","message":"Held."}}])");
  const std::string result = answer("merge_task_worktree", R"({"worktreeId":"m1"})");
  // The service sent worktree first, yet outcome leads the answer, and the record starts with
  // worktreeId and not with baseRef. The merge reply is thus written out again in an order of its
  // own, not sorted by name like the replies passed on.
  EXPECT_TRUE(result.starts_with(R"({"outcome":"merged","worktree":{"worktreeId":"w",)")) << result;
  // Neither member was in the reply; absent values are written as null.
  EXPECT_TRUE(result.ends_with(R"("lastCheckedAt":null,"cleanedAt":null}})")) << result;
  for (const char* id : {"m2", "m3"}) {
    EXPECT_EQ(answer("merge_task_worktree", std::string(R"({"worktreeId":")") + id + "\"}"),
              "error \"" + std::string(kUnreadable) + "\"")
        << id;
  }
  // A merge has no held form: the code is dropped.
  EXPECT_EQ(answer("merge_task_worktree", R"({"worktreeId":"m4"})"), R"(error "Held.")");
}

TEST_F(WorktreeCommands, AHeldDiscardIsAnObjectAndEveryOtherFailureItsText) {
  // A discard is held only when the service gives one of certain codes. d3 has the same status and
  // the same letters as d1 but in capitals, so it shows that the code is compared exactly and that
  // a 409 alone is not enough.
  routes(R"([
    {"method":"POST","path":"/task-worktrees/d1/discard","status":409,
     "body":{"error":"task_checkout_worktree_missing","message":"The checkout is gone."}},
    {"method":"POST","path":"/task-worktrees/d1/cleanup","status":409,
     "body":{"error":"task_checkout_worktree_missing","message":"The checkout is gone."}},
    {"method":"POST","path":"/task-worktrees/d2/discard","status":409,
     "body":{"error":"task_change_capture_nested_repository","message":" "}},
    {"method":"POST","path":"/task-worktrees/d3/discard","status":409,
     "body":{"error":"TASK_CHECKOUT_WORKTREE_MISSING","message":"Refused."}},
    {"method":"POST","path":"/task-worktrees/d4/discard","status":500,
     "body":{"error":"internal","message":"Refused."}},
    {"method":"POST","path":"/task-worktrees/d5/discard","status":200,"raw":"[{\"b\":1,\"a\":0}]"},
    {"method":"POST","path":"/task-worktrees/d6/discard","status":200,"raw":"not json"}
  ])");
  const auto discard = [&](const char* id) {
    return answer("discard_task_worktree",
                  std::string(R"({"taskId":"t","worktreeId":")") + id + "\"}");
  };
  EXPECT_EQ(discard("d1"), R"(error {"discardHeld":true,"message":"The checkout is gone."})");
  // The same code and status as d1, but cleanup gives the plain text: the held form belongs to the
  // discard command.
  EXPECT_EQ(answer("cleanup_task_worktree", R"({"worktreeId":"d1"})"),
            R"(error "The checkout is gone.")");
  // The blank message is replaced by the status text, but the code still decides the form, so the
  // answer remains a held object.
  EXPECT_EQ(discard("d2"),
            R"(error {"discardHeld":true,"message":"sidecar request returned 409 Conflict"})");
  EXPECT_EQ(discard("d3"), R"(error "Refused.")");
  EXPECT_EQ(discard("d4"), R"(error "Refused.")");
  // A successful discard is passed on like other replies, here an array whose object gets its
  // members sorted.
  EXPECT_EQ(discard("d5"), R"([{"a":0,"b":1}])");
  EXPECT_EQ(discard("d6"), "error \"" + std::string(kUnreadable) + "\"");
}

// Uses no fixture, because the fixture's SetUp would start the service; here start_healthy is not
// called.
TEST(WorktreeCommandsOffline, WithoutAConnectionEveryCommandSaysSoAndSendsNothing) {
  sidecar::testing::ScriptedAgentService service;
  const platform::App app = app_with(service.supervisor());
  // The arguments in each row are valid, so the error can only come from the missing connection
  // and not from the argument checks. A discard fails with plain text here as well, not with the
  // held object.
  for (const auto& [command, args] : std::vector<std::pair<const char*, const char*>>{
           {"get_task_worktree", R"({"worktreeId":"w"})"},
           {"merge_task_worktree", R"({"worktreeId":"w"})"},
           {"discard_task_worktree", R"({"worktreeId":"w","taskId":"t"})"},
           {"reveal_task_worktree",
            R"({"projectId":"p","taskId":"t","runId":"r","worktreeId":"w"})"},
           {"get_task_changes", R"({"worktreeId":"w","runId":"r"})"},
           {"get_workspace_checkpoint", R"({"checkpointId":"c"})"},
           {"get_project_workspace_git_readiness", R"({"projectId":"p"})"}}) {
    auto reply = test_support::call_bound(app, all_bindings(), command, Json::parse(args));
    ASSERT_FALSE(reply.has_value()) << command;
    EXPECT_EQ(reply.error(), Json("Sidecar connection is not ready.")) << command;
  }
  // Looks at the unfiltered history, so even a /health request would fail this.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace caldermoss::task_worktrees
