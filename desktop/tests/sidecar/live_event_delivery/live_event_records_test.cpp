/*
 * Feeds JSON lines for project-creation steps, workspace changes and deletion confirmations to
 * their parsers, and checks what is accepted, what is written back and what reaches the page. The
 * table tests start from a valid line, change it through line_of() and compare whether the parser
 * gives a value with what the row says. The delivery tests pass a parsed event to a RecordingSink,
 * once accepting and once refusing, and read the emits back in order. Base lines are built afresh
 * for each row and sinks are local, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "event_line_fakes.hpp"
#include "sidecar/deletion_confirmation_events/deletion_confirmation_events.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/project_creation_events/project_creation_events.hpp"
#include "sidecar/workspace_change_events/workspace_change_events.hpp"

namespace caldermoss::sidecar {
namespace {

using nlohmann::ordered_json;

using live_event_delivery::testing::RecordingSink;

// Applies `edit` to a copy of `base` and gives the line.
template <class F>
std::string line_of(ordered_json base, F&& edit) {
  edit(base);
  // ordered_json dumps members in insertion order, so a member that an edit adds, such as
  // projectId, lands at the end of the line.
  return base.dump();
}

// One table row: an edit to a valid line and whether the parser should still give a value. Keep an
// edit to the rule under test, since a row that breaks two rules would still pass if one of them
// were dropped.
struct Case {
  const char* name;
  std::function<void(ordered_json&)> edit;
  bool valid;
};

// ---- project-creation user steps ----

ordered_json creation_line() {
  // A pending required step may leave out projectId, as this base does. Rows that move to another
  // eventType have to add it themselves.
  return ordered_json{{"type", "project.creation_user_step"},
                      {"eventType", "required"},
                      {"requestId", "req-1"},
                      {"requiredStep", "forvale_workspace_root"},
                      {"status", "pending"},
                      {"source", "pm_chat"},
                      {"scope", "chat_thread"},
                      {"scopeId", "thread-1"},
                      {"projectName", "Atlas"},
                      {"occurredAt", "2024-05-01T10:00:00Z"}};
}

// Besides the shape of the record, the rows fix rules between members: required goes with pending,
// resolved with completed and a projectId, failed with failed and no projectId.
TEST(ProjectCreationUserStep, ReaderAndConsistencyRules) {
  const std::vector<Case> cases = {
      {"plain required step", [](auto&) {}, true},
      {"projectId null", [](auto& j) { j["projectId"] = nullptr; }, true},
      {"extra member", [](auto& j) { j["extra"] = 1; }, false},
      {"missing scopeId", [](auto& j) { j.erase("scopeId"); }, false},
      {"null requestId", [](auto& j) { j["requestId"] = nullptr; }, false},
      {"unknown source", [](auto& j) { j["source"] = "email"; }, false},
      {"status in capitals", [](auto& j) { j["status"] = "Pending"; }, false},
      {"other required step", [](auto& j) { j["requiredStep"] = "pick_folder"; }, false},
      {"number as text", [](auto& j) { j["projectName"] = 7; }, false},
      {"blank requestId", [](auto& j) { j["requestId"] = " \t\u3000"; }, false},
      {"padded requestId", [](auto& j) { j["requestId"] = "  r  "; }, true},
      {"resolved without projectId",
       [](auto& j) {
         // eventType and status change together so that the pair itself is valid and the absent
         // projectId is the only reason left to refuse.
         j["eventType"] = "resolved";
         j["status"] = "completed";
       },
       false},
      {"resolved with projectId",
       [](auto& j) {
         j["eventType"] = "resolved";
         j["status"] = "completed";
         j["projectId"] = "p-1";
       },
       true},
      {"resolved with blank projectId",
       [](auto& j) {
         // Presence is not enough: two spaces count as blank. The requestId row above shows that
         // blankness also covers a tab and U+3000, so an ASCII-only check would not do.
         j["eventType"] = "resolved";
         j["status"] = "completed";
         j["projectId"] = "  ";
       },
       false},
      {"failed paired with canceled",
       [](auto& j) {
         // No projectId is present, so the refusal comes from status canceled beside eventType
         // failed.
         j["eventType"] = "failed";
         j["status"] = "canceled";
       },
       false},
      {"failed with projectId",
       [](auto& j) {
         // The pair matches here; the projectId is what makes the record invalid, the reverse of a
         // resolved step.
         j["eventType"] = "failed";
         j["status"] = "failed";
         j["projectId"] = "p-1";
       },
       false},
      {"pm_chat in a voice session", [](auto& j) { j["scope"] = "voice_session"; }, false},
      {"voice in a chat thread", [](auto& j) { j["source"] = "voice"; }, true},
  };
  for (const auto& c : cases) {
    const auto line = line_of(creation_line(), c.edit);
    // Only has_value() is compared, so a failing row shows its name but not which rule the parser
    // applied.
    EXPECT_EQ(project_creation_events::parse_project_creation_user_step_event(line).has_value(),
              c.valid)
        << c.name;
    // A line of the type declares it whatever its record.
    EXPECT_TRUE(project_creation_events::declares_project_creation_user_step_event(line)) << c.name;
  }
}

// The line has to be one JSON object whose type equals the expected text in full. A single
// trailing space is enough to miss, and text after the closing brace spoils the line even though
// the type inside it is right.
TEST(ProjectCreationUserStep, DeclarationLooksAtTheWholeTypeOnly) {
  using project_creation_events::declares_project_creation_user_step_event;
  EXPECT_FALSE(declares_project_creation_user_step_event(
      line_of(creation_line(), [](auto& j) { j["type"] = "project.creation_user_step "; })));
  EXPECT_FALSE(declares_project_creation_user_step_event("[1,2]"));
  EXPECT_FALSE(declares_project_creation_user_step_event(R"({"eventType":"required"})"));
  EXPECT_FALSE(declares_project_creation_user_step_event(R"({"type":""})"));
  EXPECT_FALSE(declares_project_creation_user_step_event(
      R"({"type":"project.creation_user_step"} trailing)"));
}

// The type member is not written out, and projectId comes back as null though the line never had
// it. Both spaces of " r " return, so trimming may serve the blank test but must not alter the
// stored value.
TEST(ProjectCreationUserStep, WritesAllTenMembersInOrderAndKeepsSpaces) {
  auto event = project_creation_events::parse_project_creation_user_step_event(
      line_of(creation_line(), [](auto& j) { j["requestId"] = " r "; }));
  ASSERT_TRUE(event);
  EXPECT_EQ(project_creation_events::to_json(*event).dump(),
            R"({"eventType":"required","requestId":" r ","requiredStep":"forvale_workspace_root",)"
            R"("status":"pending","source":"pm_chat","scope":"chat_thread","scopeId":"thread-1",)"
            R"("projectName":"Atlas","projectId":null,"occurredAt":"2024-05-01T10:00:00Z"})");
}

TEST(ProjectCreationUserStep, AFailedEmitIsFollowedByTheStatus) {
  auto event =
      project_creation_events::parse_project_creation_user_step_event(creation_line().dump());
  ASSERT_TRUE(event);
  RecordingSink sink;
  // One sink serves for both the event and the delivery status, so a single list shows the order
  // of the two emits.
  EXPECT_TRUE(project_creation_events::deliver_project_creation_event(*event, sink, sink));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "caldermoss://project-creation-user-step");

  RecordingSink refusing;
  // Only the event's own name is refused, so the status gets through. RecordingSink records before
  // it refuses, which puts the refused event at index 0 and the status at index 1.
  refusing.refuse = {"caldermoss://project-creation-user-step"};
  EXPECT_FALSE(project_creation_events::deliver_project_creation_event(*event, refusing, refusing));
  ASSERT_EQ(refusing.events.size(), 2u);
  EXPECT_EQ(refusing.events[1].first, "caldermoss://project-creation-delivery-status");
  EXPECT_EQ(refusing.events[1].second,
            R"({"code":"native_emit_failed","message":"Caldermoss could not deliver a project )"
            R"(creation update."})");
}

// ---- workspace changes ----

ordered_json data_change() {
  // In an nlohmann initializer the inner {"tasks"} is an array of one string. The domain is the
  // plural tasks and the entityType the singular task; rows below show that neither word is
  // accepted in the other's place.
  return ordered_json{{"type", "workspace.change.event"},
                      {"id", "c-1"},
                      {"kind", "data"},
                      {"projectId", "p-1"},
                      {"domains", {"tasks"}},
                      {"entityType", "task"},
                      {"entityId", "t-1"},
                      {"projectDeleted", false},
                      {"occurredAt", "2024-05-01T10:00:00Z"}};
}

// Valid base for the active_project kind, which may leave out projectId where a data change may
// not.
ordered_json active_change() {
  return ordered_json{{"type", "workspace.change.event"},
                      {"id", "c-2"},
                      {"kind", "active_project"},
                      {"domains", {"active_project"}},
                      {"entityType", "active_project_context"},
                      {"entityId", "app"},
                      {"projectDeleted", false},
                      {"occurredAt", "t"}};
}

// projectId and resourceId are left out, and metadata lists z before a; the writing test below
// relies on both.
ordered_json activity() {
  return ordered_json{{"id", "a-1"},
                      {"type", "task.updated"},
                      {"category", "task"},
                      {"severity", "info"},
                      {"actor", {{"type", "agent"}, {"id", nullptr}, {"displayName", "Builder"}}},
                      {"action", "updated"},
                      {"target", {{"type", "task"}, {"id", "t-1"}, {"displayName", "Task"}}},
                      {"summary", "Task updated"},
                      {"timestamp", "t"},
                      {"metadata", {{"z", 1}, {"a", 2}}}};
}

// A data change needs a projectId that is not blank, may not carry the active_project domain, and
// has entityType and entityId together or not at all. The top level refuses unknown members, while
// the nested activity tolerates them.
TEST(WorkspaceChange, ReaderAndConsistencyRules) {
  using workspace_change_events::parse_workspace_change_event;
  const std::vector<Case> data_cases = {
      {"plain data change", [](auto&) {}, true},
      {"no projectId", [](auto& j) { j.erase("projectId"); }, false},
      {"blank projectId", [](auto& j) { j["projectId"] = "   "; }, false},
      {"active_project domain", [](auto& j) { j["domains"].push_back("active_project"); }, false},
      {"deleted project",
       [](auto& j) {
         j["projectDeleted"] = true;
         // Plain strings in braces make an array; nlohmann builds an object only when every
         // element is itself a pair that starts with a string.
         j["domains"] = {"project", "tasks"};
       },
       true},
      {"entityType without entityId", [](auto& j) { j.erase("entityId"); }, false},
      {"entityId without entityType", [](auto& j) { j["entityType"] = nullptr; }, false},
      {"no entity at all",
       [](auto& j) {
         // null and a missing member both count as absent, so this mix is a record without an
         // entity, not half of one.
         j["entityType"] = nullptr;
         j.erase("entityId");
       },
       true},
      {"empty domains", [](auto& j) { j["domains"] = ordered_json::array(); }, false},
      {"repeated domain",
       [](auto& j) {
         j["domains"] = {"tasks", "tasks"};
       },
       true},
      {"entity word as domain", [](auto& j) { j["domains"] = {"task"}; }, false},
      {"domain word as entity type", [](auto& j) { j["entityType"] = "tasks"; }, false},
      {"kind in capitals", [](auto& j) { j["kind"] = "Data"; }, false},
      {"domains not an array", [](auto& j) { j["domains"] = "tasks"; }, false},
      {"projectDeleted as text", [](auto& j) { j["projectDeleted"] = "false"; }, false},
      {"extra top-level member", [](auto& j) { j["extra"] = true; }, false},
      {"blank id", [](auto& j) { j["id"] = ""; }, false},
      {"activity null", [](auto& j) { j["activity"] = nullptr; }, true},
      {"activity valid", [](auto& j) { j["activity"] = activity(); }, true},
      {"extra member inside activity",
       [](auto& j) {
         j["activity"] = activity();
         j["activity"]["extra"] = 1;
       },
       true},
      {"activity without metadata",
       [](auto& j) {
         // An invalid activity makes the whole change invalid; it is not dropped to save the rest.
         j["activity"] = activity();
         j["activity"].erase("metadata");
       },
       false},
      {"activity category in capitals",
       [](auto& j) {
         j["activity"] = activity();
         j["activity"]["category"] = "Task";
       },
       false},
      {"activity actor of unknown type",
       [](auto& j) {
         // unknown is no actor type, yet the array-form test below accepts it as a target type, so
         // the two lists of types must stay separate.
         j["activity"] = activity();
         j["activity"]["actor"]["type"] = "unknown";
       },
       false},
      {"activity as a number", [](auto& j) { j["activity"] = 3; }, false},
  };
  for (const auto& c : data_cases) {
    EXPECT_EQ(parse_workspace_change_event(line_of(data_change(), c.edit)).has_value(), c.valid)
        << c.name;
  }
  // An active-project change may name a project but not a blank one, cannot be a deletion, and
  // carries active_project as its sole domain. Its entityId is compared exactly, so App does not
  // match app.
  const std::vector<Case> active_cases = {
      {"plain active-project change", [](auto&) {}, true},
      {"with projectId", [](auto& j) { j["projectId"] = "p-1"; }, true},
      {"blank projectId", [](auto& j) { j["projectId"] = " "; }, false},
      {"deleted", [](auto& j) { j["projectDeleted"] = true; }, false},
      {"second domain", [](auto& j) { j["domains"].push_back("tasks"); }, false},
      {"entityId in capitals", [](auto& j) { j["entityId"] = "App"; }, false},
      {"no entityType", [](auto& j) { j.erase("entityType"); }, false},
  };
  for (const auto& c : active_cases) {
    EXPECT_EQ(parse_workspace_change_event(line_of(active_change(), c.edit)).has_value(), c.valid)
        << c.name;
  }
}

// Members come out in a fixed order without the line's type, and an absent projectId is written as
// null. Inside activity the unknown member is gone and the metadata keys are sorted, a before z.
TEST(WorkspaceChange, WritesNineMembersWithActivityInItsOwnForm) {
  auto event =
      workspace_change_events::parse_workspace_change_event(line_of(active_change(), [](auto& j) {
        auto a = activity();
        // The doubled braces make the object {"task":null}; single braces would give the array
        // ["task",null].
        a["category"] = {{"task", nullptr}};  // the one-key form reads as the plain name
        a["unknown"] = "dropped";
        j["activity"] = a;
      }));
  ASSERT_TRUE(event);
  EXPECT_EQ(workspace_change_events::to_json(*event).dump(),
            R"({"id":"c-2","kind":"active_project","projectId":null,"domains":["active_project"],)"
            R"("entityType":"active_project_context","entityId":"app","projectDeleted":false,)"
            R"("occurredAt":"t","activity":{"id":"a-1","projectId":null,"resourceId":null,)"
            R"("type":"task.updated","category":"task","severity":"info","actor":{"type":"agent",)"
            R"("id":null,"displayName":"Builder"},"action":"updated","target":{"type":"task",)"
            R"("id":"t-1","displayName":"Task"},"summary":"Task updated","timestamp":"t",)"
            R"("metadata":{"a":2,"z":1}}})");
}

TEST(WorkspaceChange, ActivityAlsoReadsFromTheArrayForm) {
  using workspace_change_events::detail::read_activity_record;
  // The positions are id, projectId, resourceId, type, category, severity, actor, action, target,
  // summary, timestamp and metadata. Actor and target are arrays as well, holding type, id and
  // displayName.
  json::Value twelve = json::Value::array(
      {"a-1", nullptr, nullptr, "x", "run", "info", json::Value::array({"tool", nullptr, "Shell"}),
       "ran", json::Value::array({"unknown", nullptr, "?"}), "s", "t", nullptr});
  auto record = read_activity_record(twelve);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["target"]["type"], "unknown");
  EXPECT_TRUE((*record)["metadata"].is_null());
  // Drops metadata, the last element. It was null, yet eleven elements are refused: a position
  // cannot be left out because its value is null.
  twelve.erase(twelve.size() - 1);
  EXPECT_FALSE(read_activity_record(twelve));
}

// ---- deletion confirmations ----

ordered_json deletion_line() {
  return ordered_json{{"type", "deletion.confirmation_requested"},
                      {"requestId", "d-1"},
                      {"entityKind", "project"},
                      {"entityId", "p-1"},
                      {"projectId", "p-1"},
                      {"occurredAt", "t"}};
}

TEST(DeletionConfirmation, ReaderAndConsistencyRules) {
  // For a project, entityId and projectId must be equal byte for byte, so "P-1" and "p-1 " both
  // fail against "p-1". For a task the ids may be equal or differ.
  const std::vector<Case> cases = {
      {"project naming itself", [](auto&) {}, true},
      {"project id differs in case", [](auto& j) { j["entityId"] = "P-1"; }, false},
      {"project id with trailing space", [](auto& j) { j["entityId"] = "p-1 "; }, false},
      {"task equal to its project", [](auto& j) { j["entityKind"] = "task"; }, true},
      {"task of a project",
       [](auto& j) {
         j["entityKind"] = "task";
         j["entityId"] = "t-9";
       },
       true},
      {"projectId null", [](auto& j) { j["projectId"] = nullptr; }, false},
      {"projectId missing", [](auto& j) { j.erase("projectId"); }, false},
      {"plural kind", [](auto& j) { j["entityKind"] = "projects"; }, false},
      {"capitalised kind", [](auto& j) { j["entityKind"] = "Project"; }, false},
      {"extra member", [](auto& j) { j["reason"] = "cleanup"; }, false},
      {"blank occurredAt", [](auto& j) { j["occurredAt"] = "\n"; }, false},
  };
  for (const auto& c : cases) {
    const auto line = line_of(deletion_line(), c.edit);
    EXPECT_EQ(deletion_confirmation_events::parse_deletion_confirmation_event(line).has_value(),
              c.valid)
        << c.name;
    // Holds for the refused rows too, so a caller can tell a broken deletion line from a line of
    // another type.
    EXPECT_TRUE(deletion_confirmation_events::declares_deletion_confirmation_event(line)) << c.name;
  }
}

TEST(DeletionConfirmation, DeliversOrReportsTheLostRequest) {
  auto event =
      deletion_confirmation_events::parse_deletion_confirmation_event(deletion_line().dump());
  ASSERT_TRUE(event);
  RecordingSink sink;
  EXPECT_TRUE(
      deletion_confirmation_events::deliver_deletion_confirmation_event(*event, sink, sink));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].second,
            R"({"requestId":"d-1","entityKind":"project","entityId":"p-1","projectId":"p-1",)"
            R"("occurredAt":"t"})");

  RecordingSink refusing;
  refusing.refuse = {"caldermoss://deletion-confirmation-requested"};
  EXPECT_FALSE(deletion_confirmation_events::deliver_deletion_confirmation_event(*event, refusing,
                                                                                 refusing));
  // The refused request is recorded first, then the status. Its text is fixed and does not repeat
  // the sink's own error, "the page is gone".
  ASSERT_EQ(refusing.events.size(), 2u);
  EXPECT_EQ(refusing.events[1].first, "caldermoss://deletion-confirmation-delivery-status");
  EXPECT_EQ(refusing.events[1].second,
            R"({"code":"native_emit_failed","message":"Caldermoss could not deliver a deletion )"
            R"(confirmation request."})");
}

}  // namespace
}  // namespace caldermoss::sidecar
