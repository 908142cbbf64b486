// Project-creation requests and action outcomes as read from the agent service, written for the
// page, and judged before the page sees them.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "edited.hpp"
#include "projects/creation/requests/types.hpp"

namespace caldermoss::project_creation::requests {
namespace {

using Json = json::Value;

// A pending chat-thread request in the wire form, members deliberately out of view order.
Json wire_request() {
  // This request is both readable and valid, and later tests break it one member at a time. It has
  // no projectId, which is fine while the status is pending. The name sits inside intent and
  // becomes projectName in the view.
  return Json::parse(R"({
    "canceledAt": null, "requestId": "r1", "status": "pending", "source": "pm_chat",
    "scope": "chat_thread", "scopeId": "thread-1", "intent": {"name": "Atlas"},
    "requiredStep": "forvale_workspace_root", "workspaceRootState": "not_configured",
    "continuationStatus": "pending", "createdAt": "2026-01-01T00:00:00Z",
    "updatedAt": "2026-01-01T00:00:01Z"})");
}

using testing::with;

// The expected text fixes the view's member order and shows each absent optional member written as
// null.
TEST(ProjectCreationRequestRecord, ReadsTheWireFormAndWritesTheViewInItsOwnOrder) {
  Json wire = wire_request();
  wire["extra"] = Json::parse(R"({"nested": [1, {"deep": true}]})");
  // Unknown members are ignored inside intent as well as at the top level; only the name is taken
  // from it.
  wire["intent"]["colour"] = "blue";
  // An explicit null for an optional member reads the same as leaving it out.
  wire["projectId"] = nullptr;
  auto view = read_request(wire);
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_EQ(to_json(*view).dump(),
            R"({"requestId":"r1","status":"pending","source":"pm_chat","scope":"chat_thread",)"
            R"("scopeId":"thread-1","projectName":"Atlas","requiredStep":"forvale_workspace_root",)"
            R"("workspaceRootState":"not_configured","continuationStatus":"pending",)"
            R"("continuationError":null,"continuationUpdatedAt":null,"projectId":null,)"
            R"("errorCode":null,"errorMessage":null,"createdAt":"2026-01-01T00:00:00Z",)"
            R"("updatedAt":"2026-01-01T00:00:01Z","resolvedAt":null,"canceledAt":null})");

  // The first half leaves the optional members empty; this half fills several of them to show that
  // their values are carried through.
  Json full = with(wire_request(), [](Json& w) {
    w["status"] = "completed";
    w["projectId"] = "p1";
    w["continuationError"] = "e";
    w["resolvedAt"] = "later";
    // Reading keeps the spaces round the name. Blankness is judged later by is_valid, so the page
    // gets the text exactly as it was sent.
    w["intent"]["name"] = "  Atlas  ";
  });
  auto completed = read_request(full);
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->project_id, "p1");
  EXPECT_EQ(completed->continuation_error, "e");
  EXPECT_EQ(completed->resolved_at, "later");
  EXPECT_EQ(completed->project_name, "  Atlas  ") << "nothing is trimmed";
}

TEST(ProjectCreationRequestRecord, RefusesAWrongOrMissingMember) {
  // These are faults of shape, which the reader itself refuses: missing members, wrong types and
  // unknown words. Blank text is not among them, because it reads well and fails only in is_valid.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"no requiredStep", [](Json& w) { w.erase("requiredStep"); }},
      {"another required step", [](Json& w) { w["requiredStep"] = "project_folder"; }},
      {"empty intent", [](Json& w) { w["intent"] = Json::object(); }},
      {"intent as text", [](Json& w) { w["intent"] = "Atlas"; }},
      {"capitalised word", [](Json& w) { w["workspaceRootState"] = "Not_configured"; }},
      {"unknown status", [](Json& w) { w["status"] = "archived"; }},
      {"unknown continuation", [](Json& w) { w["continuationStatus"] = "paused"; }},
      {"null required text", [](Json& w) { w["requestId"] = nullptr; }},
      {"no updatedAt", [](Json& w) { w.erase("updatedAt"); }},
      {"number as optional text", [](Json& w) { w["projectId"] = 7; }},
      {"not an object", [](Json& w) { w = Json::array({"r1"}); }},
  };
  // The fixture is built anew for each case, so no change carries over into the next. The last
  // case replaces the whole value, which works because the change receives it by reference.
  for (const auto& [name, change] : cases)
    EXPECT_FALSE(read_request(with(wire_request(), change)).has_value()) << name;
}

// Reading and validity are separate steps. Each request here must read successfully, and only
// is_valid tells the good from the bad.
TEST(ProjectCreationRequestRecord, ValidityFollowsBlanknessScopeAndCompletion) {
  // Blank covers the empty string, tabs, and Unicode spaces such as U+00A0 and U+3000. An absent
  // projectId is fine on a pending request, a blank one is not, and a completed request must have
  // one. The source pm_chat doesn't go with a voice session, while http does and voice may also
  // come from a chat thread.
  const std::vector<std::tuple<const char*, std::function<void(Json&)>, bool>> cases = {
      {"as it comes", [](Json&) {}, true},
      {"name of spaces", [](Json& w) { w["intent"]["name"] = "   "; }, false},
      {"name of no-break spaces", [](Json& w) { w["intent"]["name"] = "\u00a0\u3000"; }, false},
      {"name with a letter", [](Json& w) { w["intent"]["name"] = " a "; }, true},
      {"blank request id", [](Json& w) { w["requestId"] = "\t"; }, false},
      {"blank scope id", [](Json& w) { w["scopeId"] = ""; }, false},
      {"blank created", [](Json& w) { w["createdAt"] = " "; }, false},
      {"blank project id", [](Json& w) { w["projectId"] = "  "; }, false},
      {"completed without project", [](Json& w) { w["status"] = "completed"; }, false},
      {"completed with project",
       [](Json& w) {
         // Both changes are needed: the status alone is the case just above, which is invalid for
         // want of a project id.
         w["status"] = "completed";
         w["projectId"] = "p1";
       },
       true},
      {"pm_chat in a voice session", [](Json& w) { w["scope"] = "voice_session"; }, false},
      {"voice in a chat thread", [](Json& w) { w["source"] = "voice"; }, true},
      {"http in a voice session",
       [](Json& w) {
         // The source has to change along with the scope, because the fixture's pm_chat is refused
         // in a voice session.
         w["source"] = "http";
         w["scope"] = "voice_session";
       },
       true},
      {"forvale in a chat thread", [](Json& w) { w["source"] = "forvale"; }, true},
  };
  // The ASSERT keeps a request that fails to read from passing as merely invalid, and guards the
  // dereference after it.
  for (const auto& [name, change, valid] : cases) {
    auto view = read_request(with(wire_request(), change));
    ASSERT_TRUE(view.has_value()) << name;
    EXPECT_EQ(is_valid(*view), valid) << name;
  }
}

// A list is checked in two stages: the reader refuses malformed data, and is_consistent then
// compares the count with the requests and judges each of them.
TEST(ProjectCreationRequestList, ReadsWhollyOrNotAtAllAndChecksItsCount) {
  // The count parsed from text, as it arrives.
  auto list = [](const Json& requests, const char* count, const char* status = "listed") {
    // Builds the reply without checking it, so a test can pass a count that disagrees with the
    // requests.
    Json out = Json::object();
    out["status"] = status;
    out["requests"] = requests;
    out["count"] = Json::parse(count);
    return out;
  };
  // An empty list with count 0 is a proper answer, not an error.
  auto empty = read_list_result(list(Json::array(), "0"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(to_json(*empty).dump(), R"({"status":"listed","requests":[],"count":0})");
  EXPECT_TRUE(is_consistent(*empty));

  // The status word is case-sensitive, and the count must be present, whole and non-negative.
  EXPECT_FALSE(read_list_result(list(Json::array(), "0", "Listed")).has_value());
  EXPECT_FALSE(read_list_result(list(Json::array(), "-1")).has_value());
  EXPECT_FALSE(read_list_result(list(Json::array(), "1.5")).has_value());
  EXPECT_FALSE(read_list_result(with(list(Json::array(), "0"), [](Json& l) {
                 l.erase("count");
               })).has_value());
  // The good request comes first and the count of 2 is right, so only the unknown status in the
  // second can cause the refusal.
  Json bad = with(wire_request(), [](Json& w) { w["status"] = "unknown"; });
  EXPECT_FALSE(read_list_result(list(Json::array({wire_request(), bad}), "2")).has_value());

  // A count that disagrees with the array still reads; the mismatch is left to is_consistent.
  auto two = read_list_result(list(Json::array({wire_request(), wire_request()}), "3"));
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(is_consistent(*two)) << "two requests said to be three";
  // With the count put right, the same list passes, although both requests have the id r1:
  // repeated ids are not refused.
  two->count = 2;
  EXPECT_TRUE(is_consistent(*two));
  // The count is still correct here, so the blank name alone makes the list inconsistent.
  two->requests[1].project_name = " ";
  EXPECT_FALSE(is_consistent(*two)) << "one invalid request refuses the list";
}

// JSON members have no fixed order, so the reader must find the status first, wherever it is, and
// then read the members of that variant.
TEST(ProjectCreationToolResult, TheTagChoosesTheVariantWhereverItStands) {
  // Pairs of input and expected output. In the first the tag comes after other members, and
  // errorCode, which belongs to the rejected variant, is dropped from a created result. The last
  // two show that a missing repairAction and a null one are both written as null.
  const std::vector<std::pair<const char*, const char*>> reads = {
      {R"({"projectId":"p","displayName":"Atlas","message":"m","status":"created",
           "errorCode":"ignored","extra":{"a":[1]}})",
       R"({"status":"created","projectId":"p","displayName":"Atlas","message":"m"})"},
      {R"({"status":"requires_user_step","message":"m","requestId":"r","projectName":"A",
           "requiredStep":{"actionLabel":"Choose","kind":"forvale_workspace_root","title":"t",
           "message":"s"}})",
       R"({"status":"requires_user_step","requestId":"r","projectName":"A","requiredStep":)"
       R"({"kind":"forvale_workspace_root","title":"t","message":"s","actionLabel":"Choose"},)"
       R"("message":"m"})"},
      {R"({"status":"rejected","errorCode":"e","message":"m"})",
       R"({"status":"rejected","errorCode":"e","message":"m","repairAction":null})"},
      {R"({"status":"rejected","errorCode":"e","message":"m","repairAction":null})",
       R"({"status":"rejected","errorCode":"e","message":"m","repairAction":null})"},
  };
  // Comparing text also proves that status is written first, whatever its place in the input.
  for (const auto& [in, out] : reads) {
    auto read = read_tool_result(Json::parse(in));
    ASSERT_TRUE(read.has_value()) << in;
    EXPECT_EQ(to_json(*read).dump(), out);
  }
  // Refused in turn: created without displayName, a capitalised tag, an unknown tag, no tag, a
  // step of another kind, a step without actionLabel, and a repairAction that is a number.
  for (const char* in : {
           R"({"status":"created","projectId":"p","message":"m"})",
           R"({"status":"Created","projectId":"p","displayName":"A","message":"m"})",
           R"({"status":"done","projectId":"p","displayName":"A","message":"m"})",
           R"({"projectId":"p","displayName":"A","message":"m"})",
           R"({"status":"requires_user_step","requestId":"r","projectName":"A","message":"m",
               "requiredStep":{"kind":"folder","title":"t","message":"s","actionLabel":"a"}})",
           R"({"status":"requires_user_step","requestId":"r","projectName":"A","message":"m",
               "requiredStep":{"kind":"forvale_workspace_root","title":"t","message":"s"}})",
           R"({"status":"rejected","errorCode":"e","message":"m","repairAction":3})",
       }) {
    EXPECT_FALSE(read_tool_result(Json::parse(in)).has_value()) << in;
  }
}

// An action reply around the wire request, changed by `change`.
Json reply(
    const char* status, const std::function<void(Json&)>& change = [](Json&) {}) {
  // The embedded request is pending, so many outcomes read well but are not consistent until
  // request_state adjusts it.
  Json out = Json::object();
  out["status"] = status;
  out["request"] = wire_request();
  out["message"] = "Done.";
  // Runs last, so a change can overwrite, add or erase any member set above.
  change(out);
  return out;
}

void request_state(Json& r, const char* status, const char* continuation = "pending") {
  // Sets both states together, because consistency depends on the pair. The continuation stays
  // pending unless a caller passes another.
  r["request"]["status"] = status;
  r["request"]["continuationStatus"] = continuation;
  // A completed request without a project id is invalid, which would fail the consistency check
  // for the wrong reason. The string_view makes this a comparison of characters and not of
  // pointers.
  if (std::string_view(status) == "completed")
    r["request"]["projectId"] = "p1";
}

// The three readers accept different tags, and some variants have members of their own, such as
// retryable or projectCreation.
TEST(ProjectCreationActionResults, ReadByTagWithTheVariantsOwnMembers) {
  // not_found with the request missing or null, and the tag after the other members.
  auto missing = read_cancel_result(Json::parse(R"({"message":"Gone.","status":"not_found"})"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->request.has_value());
  EXPECT_TRUE(is_consistent(*missing));
  EXPECT_EQ(to_json(*missing).dump(), R"({"status":"not_found","request":null,"message":"Gone."})");
  // A null request must read the same as a missing one, which the first reply covered.
  auto null_request =
      read_cancel_result(reply("not_found", [](Json& r) { r["request"] = nullptr; }));
  ASSERT_TRUE(null_request.has_value());
  EXPECT_TRUE(is_consistent(*null_request));
  // The reader accepts not_found with a request attached; is_consistent is what refuses the
  // combination.
  auto carried = read_cancel_result(reply("not_found"));
  ASSERT_TRUE(carried.has_value());
  EXPECT_FALSE(is_consistent(*carried)) << "not_found carrying a request";

  // The extra retryable is ignored on reading and must not reappear in the output, since it
  // belongs to failed.
  auto busy = read_continue_result(reply("busy", [](Json& r) { r["retryable"] = true; }));
  ASSERT_TRUE(busy.has_value()) << "retryable is not a member of busy";
  EXPECT_EQ(to_json(*busy).dump().find("retryable"), std::string::npos);
  // Uses false on purpose: a writer that left out false values would fail the check on the ending.
  auto failed = read_continue_result(reply("failed", [](Json& r) { r["retryable"] = false; }));
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(to_json(*failed).dump().ends_with(R"("message":"Done.","retryable":false})"));

  // The reply has no projectCreation, which a canceled outcome allows; it is written as null
  // below.
  auto canceled =
      read_resolve_result(reply("canceled", [](Json& r) { request_state(r, "canceled"); }));
  ASSERT_TRUE(canceled.has_value());
  EXPECT_TRUE(is_consistent(*canceled));
  // Only the start and end are compared, because the request in the middle has its own test for
  // its full text.
  const std::string written = to_json(*canceled).dump();
  EXPECT_TRUE(written.starts_with(R"({"status":"canceled","request":{"requestId":"r1",)"));
  EXPECT_TRUE(written.ends_with(R"("projectCreation":null,"message":"Done."})")) << written;

  // Each entry does its own read and returns whether it succeeded, so replies for different
  // readers can share one table.
  const std::vector<std::pair<const char*, std::function<bool()>>> refused = {
      {"a cancel tag in another case",
       [] { return read_cancel_result(reply("Canceled")).has_value(); }},
      {"a continue word in a cancel reply",
       [] { return read_cancel_result(reply("busy")).has_value(); }},
      {"failed continue without retryable",
       [] { return read_continue_result(reply("failed")).has_value(); }},
      {"a null message",
       [] {
         // A message is required in each reply, so null is refused here while reading. A blank
         // message does read and is refused by is_consistent.
         return read_cancel_result(reply("canceled", [](Json& r) { r["message"] = nullptr; }))
             .has_value();
       }},
      {"a null request outside not_found",
       [] {
         // Only not_found may come without a request; a canceled reply must carry one.
         return read_cancel_result(reply("canceled", [](Json& r) { r["request"] = nullptr; }))
             .has_value();
       }},
      {"resolved without its tool result",
       [] { return read_resolve_result(reply("resolved")).has_value(); }},
      {"no status",
       [] {
         return read_cancel_result(reply("canceled", [](Json& r) { r.erase("status"); }))
             .has_value();
       }},
      {"an unreadable embedded request",
       [] {
         // A fault inside the embedded request makes the whole reply unreadable, just as it would
         // if the request were read alone.
         return read_continue_result(reply("busy", [](Json& r) { r["request"].erase("intent"); }))
             .has_value();
       }},
  };
  for (const auto& [name, read] : refused)
    EXPECT_FALSE(read()) << name;
}

// The project id is a parameter so that cases can match or miss the "p1" that request_state gives
// a completed request.
Json created(const char* project_id) {
  Json out = Json::object();
  out["status"] = "created";
  out["projectId"] = project_id;
  out["displayName"] = "Atlas";
  out["message"] = "Created.";
  return out;
}

// The replies here are all readable. What varies is whether the outcome agrees with the request's
// status, its continuation and the tool result.
TEST(ProjectCreationActionResults, ConsistencyTiesTheOutcomeToTheRequestsState) {
  // Its requestId is r1, the same as the fixture's, as a consistent requires_user_step outcome
  // needs.
  const Json user_step = Json::parse(
      R"({"status":"requires_user_step","requestId":"r1","projectName":"Atlas","message":"m",
          "requiredStep":{"kind":"forvale_workspace_root","title":"t","message":"s",
          "actionLabel":"a"}})");
  const Json rejected = Json::parse(R"({"status":"rejected","errorCode":"e","message":"m"})");

  // The check is stored as a function and runs in the loop at the end, so the table can mix
  // cancel, resolve and continue replies.
  struct Case {
    const char* name;
    std::function<bool()> consistent;
    bool expected;
  };
  auto cancel = [](const char* outcome, const char* status) {
    // The returned function runs after this call has ended, so it captures by copy. The inner
    // lambda may capture by reference because reply calls it before returning.
    return [=] {
      // The result is dereferenced directly, so each case must describe a reply that can be read;
      // only its consistency may be in doubt.
      return is_consistent(
          *read_cancel_result(reply(outcome, [&](Json& r) { request_state(r, status); })));
    };
  };
  auto resolve = [](const char* outcome, const char* status, const Json& tool) {
    // Copying matters most here: tool is a reference, often to a temporary such as created("p1"),
    // and capturing by copy stores the JSON value itself.
    return [=] {
      return is_consistent(*read_resolve_result(reply(outcome, [&](Json& r) {
        request_state(r, status);
        r["projectCreation"] = tool;
      })));
    };
  };
  auto continued = [](const char* outcome, const char* status, const char* continuation) {
    return [=] {
      return is_consistent(*read_continue_result(reply(outcome, [&](Json& r) {
        request_state(r, status, continuation);
        // Set for every outcome because failed can't be read without it, while the other outcomes
        // ignore it.
        r["retryable"] = true;
      })));
    };
  };
  // The outcome must fit the request. A resolved outcome needs a created result with exactly the
  // request's project id, so "P1" does not match "p1". A requires_user_step outcome needs a
  // pending request and a step with the same request id. For busy, a pending continuation passes
  // with either a completed or a pending request, but pending with started fails. For failed, it
  // is enough that either the request or its continuation failed: failed with completed passes,
  // completed with completed does not.
  const std::vector<Case> cases = {
      {"cancel canceled", cancel("canceled", "canceled"), true},
      {"cancel canceled on a pending request", cancel("canceled", "pending"), false},
      {"cancel resolved", cancel("resolved", "completed"), true},
      {"cancel failed", cancel("failed", "failed"), true},
      {"resolve resolved", resolve("resolved", "completed", created("p1")), true},
      {"resolve resolved, project id in another case",
       resolve("resolved", "completed", created("P1")), false},
      {"resolve resolved with a user step", resolve("resolved", "completed", user_step), false},
      {"resolve requires_user_step", resolve("requires_user_step", "pending", user_step), true},
      {"resolve requires_user_step on a completed request",
       resolve("requires_user_step", "completed", user_step), false},
      {"resolve requires_user_step for another request",
       resolve("requires_user_step", "pending",
               with(user_step, [](Json& t) { t["requestId"] = "r2"; })),
       false},
      {"resolve failed", resolve("failed", "failed", rejected), true},
      {"resolve failed with a created result", resolve("failed", "failed", created("p1")), false},
      {"resolve canceled with null", resolve("canceled", "canceled", nullptr), true},
      {"resolve canceled with a created result", resolve("canceled", "canceled", created("p1")),
       false},
      {"continue started", continued("started", "completed", "started"), true},
      {"continue completed", continued("completed", "completed", "completed"), true},
      {"continue voice_resume_required", continued("voice_resume_required", "completed", "started"),
       true},
      {"continue voice_resume_required, continuation pending",
       continued("voice_resume_required", "completed", "pending"), false},
      {"continue busy, completed and pending", continued("busy", "completed", "pending"), true},
      {"continue busy, pending and pending", continued("busy", "pending", "pending"), true},
      {"continue busy, pending and started", continued("busy", "pending", "started"), false},
      {"continue failed, failed and completed", continued("failed", "failed", "completed"), true},
      {"continue failed, completed and failed", continued("failed", "completed", "failed"), true},
      {"continue failed, completed and completed", continued("failed", "completed", "completed"),
       false},
      {"continue not_required", continued("not_required", "completed", "not_required"), true},
      {"continue canceled", continued("canceled", "canceled", "started"), true},
      {"continue canceled on a failed request", continued("canceled", "failed", "started"), false},
  };
  // The case name is the only clue to which row failed, since the values compared are plain
  // booleans.
  for (const auto& c : cases)
    EXPECT_EQ(c.consistent(), c.expected) << c.name;

  // A blank message or an invalid request refuses every outcome.
  for (const char* message : {"", "  \t", "\u00a0"}) {
    // The request is put in the canceled state, which is consistent with the outcome, so the blank
    // message is the only reason left to refuse it.
    auto r = read_cancel_result(reply("canceled", [&](Json& j) {
      request_state(j, "canceled");
      j["message"] = message;
    }));
    EXPECT_FALSE(is_consistent(*r));
    // not_found without a request is otherwise consistent, so this shows that the message is
    // checked even when there is no request to judge.
    Json not_found = Json::object();
    not_found["status"] = "not_found";
    not_found["message"] = message;
    auto gone = read_continue_result(not_found);
    EXPECT_FALSE(is_consistent(*gone));
  }
  // The message and the state both fit here. The blank scopeId makes the request itself invalid,
  // and that alone must refuse the reply.
  auto invalid = read_cancel_result(reply("canceled", [](Json& r) {
    request_state(r, "canceled");
    r["request"]["scopeId"] = " ";
  }));
  EXPECT_FALSE(is_consistent(*invalid));
}

}  // namespace
}  // namespace caldermoss::project_creation::requests
