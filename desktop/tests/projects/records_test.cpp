/*
 * Feeds JSON to the readers of project, note, search and provider launch records and compares what
 * the writers give back as exact text. A test builds a reply, often by altering project_json() or
 * note_view(), reads it into a typed record, and then either dumps that record through to_json or
 * looks at the refusal. The readers differ in strictness: project and workspace records drop
 * members they do not name, while note views, link results and command inputs refuse them. No
 * application or agent service is started, and the tests share no state.
 */
#include "projects/records/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "projects/notes/types.hpp"
#include "projects/provider_recovery/provider_recovery.hpp"
#include "projects/workspace_search/workspace_search.hpp"
#include "projects_fixture.hpp"

namespace caldermoss::projects {
namespace {

using testing::json;
using testing::ordered_json;
using testing::project_json;

// Goes through text because the two JSON types store objects differently. The source keeps its
// keys sorted, so the result arrives in alphabetical order, not in the order a writer uses. Number
// kinds survive the trip: 1.0 is dumped as "1.0" and parsed as a float again, which the count
// cases below depend on.
ordered_json ordered(const json& j) {
  return ordered_json::parse(j.dump());
}

// An error here comes from the reader, since writing a record that was read has no failure path.
// Tests can therefore use has_value() to mean that the project was readable.
std::expected<ordered_json, caldermoss::json::ReadError> project_round_trip(const ordered_json& v) {
  auto p = records::read_project(v);
  if (!p)
    return std::unexpected(p.error());
  return records::to_json(*p);
}

TEST(ProjectRecord, WritesEveryMemberInOrderAndDropsWhatItDoesNotName) {
  // The text starts with the last member, adds an unnamed `status` and puts guideline key `b`
  // before `a`, so a writer that merely echoed its input would fail the comparison.
  ordered_json reply = ordered_json::parse(
      R"({"updatedAt":"u","status":"gone","guidelines":{"b":1,"a":{"d":2,"c":3}}})");
  // items() keeps a reference to the object it is called on, so the filled-in project needs a
  // named variable that outlives the loop.
  const auto base = ordered(project_json());
  // Adds just the members the text above lacks. Without the contains() check, `updatedAt` would go
  // from "u" back to the default time and `guidelines` back to null.
  for (const auto& [k, v] : base.items())
    if (!reply.contains(k))
      reply[k] = v;
  const auto written = project_round_trip(reply);
  ASSERT_TRUE(written) << written.error().message;
  // Comparing text pins the member order as well as the values. `status` is gone, the guideline
  // keys are sorted at both depths, and the absent `description`, `archivedAt`, `workspace` and
  // `latestCreatedAt` are written as null.
  EXPECT_EQ(written->dump(),
            R"({"projectId":"p1","name":"Tax app","description":null,)"
            R"("taskCompletionPolicy":"review_before_merge","taskProgress":{"total":1,"pending":1,)"
            R"("queued":0,"running":0,"paused":0,"waiting_for_human":0,"blocked":0,"completed":0,)"
            R"("failed":0,"cancelled":0},"archivedAt":null,"guidelines":{"a":{"c":3,"d":2},"b":1},)"
            R"("notes":[],"noteSummary":{"count":0,"latestCreatedAt":null},)"
            R"("summaryCounts":{"resources":0,"runs":0,"tasks":1},"workspace":null,)"
            R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"u"})");
}

TEST(ProjectRecord, RefusesWhatDoesNotFit) {
  // `change` edits a complete project in place, and `readable` says whether the reader must still
  // accept it afterwards.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool readable;
  };
  // Policy names must match exactly, with no folding of case and no trimming. Counts are unsigned
  // 32-bit integers: 4294967295 is read, while 4294967296 and -1 are refused, and so is 1.0,
  // because a float does not count as an integer even when it is whole.
  const std::vector<Case> cases = {
      {"policy absent", [](json& p) { p.erase("taskCompletionPolicy"); }, false},
      {"policy null", [](json& p) { p["taskCompletionPolicy"] = nullptr; }, false},
      {"policy in capitals", [](json& p) { p["taskCompletionPolicy"] = "REVIEW_BEFORE_MERGE"; },
       false},
      {"policy with a space", [](json& p) { p["taskCompletionPolicy"] = " review_before_merge"; },
       false},
      {"policy object form",
       [](json& p) {
         // A policy may also come as an object with one member, the policy's name, whose value is
         // null.
         p["taskCompletionPolicy"] = {{"auto_merge_after_qa", nullptr}};
       },
       true},
      {"policy object with a value",
       [](json& p) {
         // The same name with 1 in place of null is refused, so the value is checked and not
         // ignored.
         p["taskCompletionPolicy"] = {{"auto_merge_after_qa", 1}};
       },
       false},
      {"guidelines absent", [](json& p) { p.erase("guidelines"); }, false},
      {"note of an unknown type",
       [](json& p) {
         // json::array makes the one-note list explicit, because nlohmann turns a braced list of
         // pairs that start with strings into an object.
         p["notes"] = json::array({{{"noteId", "n"},
                                    {"content", "c"},
                                    {"type", "assistant"},
                                    {"createdAt", "t"},
                                    {"createdBy", "u"},
                                    {"metadata", {}}}});
       },
       false},
      {"largest task count", [](json& p) { p["summaryCounts"]["tasks"] = 4294967295u; }, true},
      {"task count past 32 bits", [](json& p) { p["summaryCounts"]["tasks"] = 4294967296u; },
       false},
      {"negative count", [](json& p) { p["summaryCounts"]["tasks"] = -1; }, false},
      {"count written as a float", [](json& p) { p["summaryCounts"]["tasks"] = 1.0; }, false},
      {"note summary without count", [](json& p) { p["noteSummary"] = json::object(); }, false},
      {"workspace kind in another case",
       [](json& p) {
         // "Brownfield" is refused although "brownfield" is the spelling that the workspace
         // summary test reads, so workspace kinds are case-sensitive too.
         p["workspace"] = {{"grantId", "g"},
                           {"displayPath", "/w"},
                           {"workspaceKind", "Brownfield"},
                           {"permissionState", "available"},
                           {"gitState", "ready"}};
       },
       false},
      {"workspace without grant",
       [](json& p) {
         // A project may have no workspace at all, but one that is present must name its grant.
         p["workspace"] = {{"displayPath", "/w"},
                           {"workspaceKind", "brownfield"},
                           {"permissionState", "available"},
                           {"gitState", "ready"}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new project, so one change cannot carry over into the next case.
    json p = project_json();
    c.change(p);
    EXPECT_EQ(project_round_trip(ordered(p)).has_value(), c.readable);
  }
}

TEST(ProjectRecord, ArrayFormMustCarryEveryMember) {
  const auto object = ordered(project_json());
  // The array form has no names, so position alone tells the members apart. This list must stay in
  // the order in which to_json writes them, all 13, including the ones project_json() leaves out.
  const std::vector<std::string> order = {
      "projectId",  "name",       "description", "taskCompletionPolicy", "taskProgress",
      "archivedAt", "guidelines", "notes",       "noteSummary",          "summaryCounts",
      "workspace",  "createdAt",  "updatedAt"};
  ordered_json array = ordered_json::array();
  // A null holds the place of an absent member; skipping it would shift the later values into the
  // wrong positions. The contains() check also has to come first, because operator[] on a const
  // object must not be given a missing key.
  for (const auto& name : order)
    array.push_back(object.contains(name) ? object[name] : ordered_json(nullptr));
  const auto read = project_round_trip(array);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["name"], "Tax app");

  // Twelve elements are too few: the end of an array cannot be left off, even though an object may
  // omit its optional members.
  auto shorter = array;
  shorter.erase(shorter.size() - 1);
  EXPECT_FALSE(project_round_trip(shorter));
  // A fourteenth element is refused, whereas an unnamed member in the object form is merely
  // dropped.
  auto longer = array;
  longer.push_back(1);
  EXPECT_FALSE(project_round_trip(longer));
}

TEST(WorkspaceSummary, AbsentOptionalsComeBackAsNull) {
  // `permissionState` comes in its object form and is written back as the plain string
  // "read_only". The unnamed `extra` disappears, and the four optional members the text lacks are
  // written as null.
  const auto summary = records::read_workspace_summary(ordered_json::parse(
      R"({"grantId":"g","displayPath":"/w","workspaceKind":"brownfield",)"
      R"("permissionState":{"read_only":null},"gitState":"dirty","extra":[1]})"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(records::to_json(*summary).dump(),
            R"({"grantId":"g","displayPath":"/w","workspaceKind":"brownfield",)"
            R"("permissionState":"read_only","gitState":"dirty","currentBranch":null,)"
            R"("headRef":null,"repairAction":null,"lastCheckedAt":null})");
}

// Each reply record read and written back: members in table order, null for what has no value.
TEST(ReplyRecords, ReadAndWriteBackInTableOrder) {
  using Reader =
      std::function<std::expected<ordered_json, caldermoss::json::ReadError>(const ordered_json&)>;
  // Wraps a typed reader and its matching writer in one function type, so that readers of
  // different records can stand in the same table.
  const auto via = [](auto read) -> Reader {
    return
        [read](const ordered_json& v) -> std::expected<ordered_json, caldermoss::json::ReadError> {
          // The second argument is passed explicitly because a default argument is lost once a
          // function is held through a pointer, as `read` is here.
          auto record = read(v, {});
          if (!record)
            return std::unexpected(record.error());
          // The unqualified call finds the writer in the record's own namespace, so the same
          // lambda serves both `records` and `notes`.
          return to_json(*record);
        };
  };
  // Already in written form, with its null spelled out, so the same string can stand in both the
  // input and the expected output. `context` below is built the same way.
  const std::string root =
      R"({"rootId":"r","displayPath":"/w","permissionState":"read_only","repairAction":null,)"
      R"("createdAt":"c","updatedAt":"u","lastCheckedAt":"l"})";
  const std::string context =
      R"({"contextId":"x","scope":"chat_thread","scopeId":"t","projectId":"p1",)"
      R"("source":"tool_call","setBy":null,"createdAt":"c","updatedAt":"u"})";
  // `text` is what the service sends and `written` is the exact dump expected after reading it.
  struct Case {
    const char* name;
    Reader read;
    std::string text;
    std::string written;
  };
  // Inputs are deliberately out of order, in array form or short of optional members. In the
  // guidelines case the object's keys are sorted from z, a to a, z, while the `guidelineKeys`
  // array keeps z, a, because the order of an array is data.
  const std::vector<Case> cases = {
      {"workspace root", via(records::read_workspace_root),
       R"({"ready":true,"defaultDisplayPath":"/d","root":)" + root + "}",
       R"({"root":)" + root + R"(,"defaultDisplayPath":"/d","ready":true})"},
      {"workspace root as an array", via(records::read_workspace_root), R"([null,"/d",false])",
       R"({"root":null,"defaultDisplayPath":"/d","ready":false})"},
      {"active context", via(records::read_active_context),
       R"({"context":)" + context + R"(,"extra":1})",
       R"({"context":)" + context + R"(,"project":null})"},
      {"set active", via(records::read_set_active),
       R"({"set":true,"context":{"contextId":"x","scope":{"app":null},"scopeId":"t",)"
       R"("projectId":"p1","source":"user_selection","createdAt":"c","updatedAt":"u"}})",
       R"({"set":true,"context":{"contextId":"x","scope":"app","scopeId":"t","projectId":"p1",)"
       R"("source":"user_selection","setBy":null,"createdAt":"c","updatedAt":"u"},"project":null})"},
      {"clear active", via(records::read_clear_active), R"([true,"local_run","s"])",
       R"({"cleared":true,"scope":"local_run","scopeId":"s"})"},
      {"open workspace", via(records::read_open_workspace),
       R"({"displayPath":"/w","opened":false})", R"({"opened":false,"displayPath":"/w"})"},
      {"guidelines", via(records::read_guidelines),
       R"({"projectId":"p1","guidelines":{"z":1,"a":null},"guidelineKeys":["z","a"],"count":2,)"
       R"("updatedAt":"u"})",
       R"({"projectId":"p1","guidelines":{"a":null,"z":1},"guidelineKeys":["z","a"],"count":2,)"
       R"("updatedAt":"u","project":null})"},
      {"project list", via(records::read_project_list), R"({"projects":[]})", R"({"projects":[]})"},
      {"note revisions", via(notes::read_revision_list),
       R"({"projectId":"p1","noteId":"n","currentRevision":2,"revisions":[{"revision":1,)"
       R"("content":"a","decision":{"status":"current","recordedBy":"user"},"savedAt":"s",)"
       R"("replacedAt":"r","replacedBy":"agent"}]})",
       R"({"projectId":"p1","noteId":"n","currentRevision":2,"revisions":[{"revision":1,)"
       R"("content":"a","decision":{"status":"current","scope":null,"approver":null,)"
       R"("approvedAt":null,"evidence":null,"supersededByNoteId":null,"recordedBy":"user"},)"
       R"("savedAt":"s","replacedAt":"r","replacedBy":"agent"}]})"},
      {"note deleted", via(notes::read_delete_result), R"(["p1","n",true])",
       R"({"projectId":"p1","noteId":"n","deleted":true})"},
      {"note list", via(notes::read_note_list),
       R"({"projectId":"p1","projectArchived":false,"notes":[]})",
       R"({"projectId":"p1","projectArchived":false,"notes":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = c.read(ordered_json::parse(c.text));
    // The record is dereferenced next, so a refusal must stop the test here; the message and path
    // show which member was at fault.
    ASSERT_TRUE(written) << written.error().message << " at " << written.error().path;
    EXPECT_EQ(written->dump(), c.written);
    // Reads the written form once more. It must be accepted and come out unchanged, which also
    // shows that the nulls put in for absent members are readable.
    const auto again = c.read(*written);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dump(), c.written);
  }
}

// Where a reply record is refused: the whole path of the member and the strict reader's words.
TEST(ReplyRecords, NameTheWholePathOfAFault) {
  json p = project_json();
  // `content` is a number where a string is needed, which places the fault inside a note, inside a
  // project, inside a list.
  p["notes"] = json::array({{{"noteId", "n"},
                             {"content", 1},
                             {"type", "user"},
                             {"createdAt", "t"},
                             {"createdBy", "u"},
                             {"metadata", nullptr}}});
  const auto list = records::read_project_list(ordered(json{{"projects", json::array({p})}}));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().path, "projects[0].notes[0].content");
  // The message carries the full path in quotes, not just the name `content`, so it can be
  // understood without the separate path field.
  EXPECT_EQ(list.error().message, R"("projects[0].notes[0].content" must be a string)");

  // A link result is read strictly: `more` is refused by name, where a project reply would drop
  // it.
  const auto link = notes::read_link_result(ordered_json::parse(R"({"url":"u","more":1})"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, R"(unknown member "more")");
  // Command arguments report a plain string instead of an error with separate fields, so the
  // message and the path are joined with "at".
  EXPECT_EQ(notes::ProjectNoteDecisionInput::from_json_arg(ordered_json::parse(R"({"scope":"s"})"))
                .error(),
            R"(member "status" is missing at status)");
}

// Leaves out the optional members, which must come back as null. The file size is the largest
// unsigned 64-bit value; passing through a double would round it up to 18446744073709551616 and
// change the text.
json note_view() {
  return {
      {"noteId", "n1"},
      {"projectId", "p1"},
      {"content", "Use SQLite"},
      {"authorKind", "user"},
      {"origin", "forvale_user"},
      {"revision", 3},
      {"revisionCount", 2},
      {"createdAt", "t"},
      {"linkedTasks", json::array()},
      {"linkedFiles",
       json::array({{{"fileId", "f"}, {"available", true}, {"byteSize", 18446744073709551615u}}})}};
}

TEST(NoteView, RefusesAnyMemberItDoesNotNameAtAnyDepth) {
  const auto read = notes::read_note(ordered(note_view()));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(notes::to_json(*read).dump(),
            R"({"noteId":"n1","projectId":"p1","content":"Use SQLite","authorKind":"user",)"
            R"("origin":"forvale_user","agentId":null,"sourceTask":null,"decision":null,)"
            R"("pinnedAt":null,"archivedAt":null,"revision":3,"revisionCount":2,"createdAt":"t",)"
            R"("editedAt":null,"linkedTasks":[],"linkedFiles":[{"fileId":"f","available":true,)"
            R"("resourceId":null,"name":null,"mimeType":null,"byteSize":18446744073709551615}]})");

  // Each refusal below alters its own copy of the readable note, so the added or changed member is
  // the sole difference.
  auto top = note_view();
  top["extra"] = 1;
  EXPECT_FALSE(notes::read_note(ordered(top)));
  auto nested = note_view();
  nested["linkedFiles"][0]["extra"] = 1;
  EXPECT_FALSE(notes::read_note(ordered(nested)));
  auto decision = note_view();
  // The extra member is null here and still refused: it is the name that counts, not whether it
  // holds a value.
  decision["decision"] = {{"status", "current"}, {"recordedBy", "agent"}, {"extra", nullptr}};
  EXPECT_FALSE(notes::read_note(ordered(decision)));
  auto revision = note_view();
  // 4294967296 is one more than 32 bits can hold, so a revision has a narrower range than
  // `byteSize`.
  revision["revision"] = 4294967296u;
  EXPECT_FALSE(notes::read_note(ordered(revision)));
}

TEST(NoteUpdate, KeepsTheThreeStatesOfItsDecision) {
  // Turns both outcomes into text, so accepted updates can be compared exactly and refused ones
  // recognised by their prefix.
  const auto write = [](const char* text) -> std::string {
    auto u = notes::ProjectNoteUpdate::from_json_arg(ordered_json::parse(text));
    return u ? notes::to_json(*u).dump() : "refused: " + u.error();
  };
  // A decision that is absent stays absent in the output, so it remains distinct from one that is
  // null.
  EXPECT_EQ(write(R"({"expectedRevision":2})"), R"({"expectedRevision":2})");
  // Null means different things for the two members: a null `content` is dropped as if never sent,
  // while a null `decision` is kept and passed on.
  EXPECT_EQ(write(R"({"expectedRevision":2,"content":null,"decision":null})"),
            R"({"expectedRevision":2,"decision":null})");
  // A decision that is present is written in full, with null for each member not given.
  EXPECT_EQ(write(R"({"decision":{"status":"superseded"},"expectedRevision":2,"content":"x"})"),
            R"({"expectedRevision":2,"content":"x","decision":{"status":"superseded","scope":null,)"
            R"("approver":null,"approvedAt":null,"evidence":null,"supersededByNoteId":null}})");
  // Parsed arguments keep the last of a repeated member.
  EXPECT_EQ(write(R"({"expectedRevision":2,"content":"a","content":"b"})"),
            R"({"expectedRevision":2,"content":"b"})");
  EXPECT_TRUE(write(R"({"expectedRevision":2,"extra":1})").starts_with("refused"));
  // `expectedRevision` is required, even when there is new content to store.
  EXPECT_TRUE(write(R"({"content":"x"})").starts_with("refused"));
  // `recordedBy` appears in decisions that the service returns, but a caller may not supply it.
  EXPECT_TRUE(write(R"({"expectedRevision":2,"decision":{"status":"current","recordedBy":"user"}})")
                  .starts_with("refused"));
}

TEST(SearchResult, LeavesOutTheTwoAbsentMembersAndNullsTheRest) {
  // `more` is dropped, and the project members missing from both the result and its one entry are
  // written as null.
  const auto read = workspace_search::read_search_result(ordered_json::parse(
      R"({"query":"q","scope":"all_projects","total":1,"more":true,"results":[)"
      R"({"entityType":"note","entityId":"n","title":"t","snippet":"s","modifiedAt":"m",)"
      R"("routeTarget":"r"}]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(workspace_search::to_json(*read).dump(),
            R"({"projectId":null,"query":"q","scope":"all_projects","results":[)"
            R"({"entityType":"note","entityId":"n","projectId":null,"projectName":null,)"
            R"("title":"t","snippet":"s","modifiedAt":"m","routeTarget":"r"}],"total":1})");
  // The entry has the same members as the accepted one above, but "folder" is not a known entity
  // type. One bad entry refuses the whole result.
  EXPECT_FALSE(workspace_search::read_search_result(ordered_json::parse(
      R"({"query":"q","scope":"all_projects","total":1,"results":[{"entityType":"folder",)"
      R"("entityId":"n","title":"t","snippet":"s","modifiedAt":"m","routeTarget":"r"}]})")));
  EXPECT_FALSE(workspace_search::read_search_result(
      ordered_json::parse(R"({"query":"q","scope":"all_projects","total":1.5,"results":[]})")));
}

TEST(ProviderLaunchInput, ReadsEitherFormAndValidatesInOrder) {
  const std::string hex(64, 'a');
  const auto read = [](const ordered_json& v) {
    return provider_recovery::ReviewProviderLaunchInput::from_json_arg(v);
  };
  // In array form the model comes first, and null means none was chosen. It is then left out of
  // the written object, not written as null.
  auto array = read(ordered_json::array({nullptr, hex, "idem-1"}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(provider_recovery::to_json(*array).dump(),
            R"({"reviewVersion":")" + hex + R"(","idempotencyId":"idem-1"})");
  // Without the leading null there are two elements instead of three, and the input is refused,
  // not read as having no model.
  EXPECT_FALSE(read(ordered_json::array({hex, "idem-1"})));
  EXPECT_FALSE(read(ordered_json{{"reviewVersion", hex}, {"idempotencyId", "i"}, {"x", 1}}));

  struct Case {
    std::optional<std::string> model;
    std::string version;
    std::string idempotency;
    std::optional<std::string_view> text;
  };
  // A model may have 200 characters but not 201. The 199 letters between two spaces also make 201,
  // and are refused although they would fit once trimmed. In the last row both the 63-character
  // version and the id are bad, and the id's text is returned, so the id is checked before the
  // version.
  const std::vector<Case> cases = {
      {std::nullopt, hex, "i", std::nullopt},
      {std::string(200, 'm'), hex, "i", std::nullopt},
      {std::string(201, 'm'), hex, "i", provider_recovery::kReviewChangedText},
      {" " + std::string(199, 'm') + " ", hex, "i", provider_recovery::kReviewChangedText},
      {"   ", hex, "i", provider_recovery::kReviewChangedText},
      {std::nullopt, hex.substr(1), "i", provider_recovery::kReviewChangedText},
      {std::nullopt, hex.substr(1), "bad.id", provider_recovery::kInvalidIdText},
  };
  for (const auto& c : cases) {
    // Built directly, without from_json_arg, so that validate() alone decides the outcome.
    const provider_recovery::ReviewProviderLaunchInput input{c.model, c.version, c.idempotency};
    const auto refused = input.validate();
    EXPECT_EQ(refused ? std::optional<std::string_view>(*refused) : std::nullopt, c.text);
  }
}

}  // namespace
}  // namespace caldermoss::projects
