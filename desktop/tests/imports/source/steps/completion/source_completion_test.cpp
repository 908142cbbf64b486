// A completion read back from a journal decides whether it may be delivered again: it must be
// readable in the stored form, and still close the operation the service shows open.

#include "imports/source/steps/completion/source_completion.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../../workflow_commands/fixture.hpp"

namespace caldermoss::imports::source_completion {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kImport = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
constexpr const char* kOperation = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
constexpr const char* kInspection = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Also serves as the id of a different operation in the matching cases below.
constexpr const char* kSelection = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A blocked result has complete set to false, a blocker, and null for what an inspection would
// otherwise have found. Its import and source revision agree with stored(), which embeds it.
Json blocked_inspection() {
  return {{"status", "blocked"},
          {"importRef", kImport},
          {"revision", 3},
          {"inspectionRef", kInspection},
          {"selectionRef", kSelection},
          {"sourceRevision", 2},
          {"inspectedAt", "2026-03-10T08:15:30Z"},
          {"complete", false},
          {"boundary", nullptr},
          {"identity", nullptr},
          {"changes", nullptr},
          {"totals", nullptr},
          {"inventory", nullptr},
          {"blocker",
           {{"code", "source_changed"},
            {"message", "The selected source changed. Review it again."},
            {"nextAction", "refresh_source"}}}};
}

// Names the same import, source revision and inspection as blocked_inspection(), so a completion
// holding both agrees with itself. The matching cases then turn on whether a destination comes
// with it.
Json receipt() {
  return {{"importRef", kImport},
          {"revision", 4},
          {"sourceRevision", 2},
          {"inspectionRef", kInspection},
          {"reviewRef", "8b1c2d3e-4b5a-4c6d-8e7f-000000000001"},
          {"manifest",
           {{"ref", "8b1c2d3e-4b5a-4c6d-8e7f-000000000002"},
            {"revision", 1},
            {"digest", std::string(64, 'a')}}},
          {"prBase", nullptr},
          {"prBaseSha", nullptr},
          {"contentChoice", "selected_files"},
          {"selected", {{"entries", 1}, {"bytes", 2}, {"historyBytes", 0}}},
          {"reviewedAt", "2026-03-10T08:15:31Z"}};
}

// A stored completion as the journal keeps it, without the two nullable members.
Json stored() {
  // The expectedRevision of 3 is what the service revisions in the matching cases are measured
  // against.
  return {{"importRef", kImport},
          {"expectedRevision", 3},
          {"operationId", kOperation},
          {"sourceRevision", 2},
          {"inspection", blocked_inspection()},
          {"shutdownConfirmed", true},
          {"environmentFileCandidates", "unknown"}};
}

// The source revision is fixed at 2, the value in stored(), so that the service revision is the
// one thing a caller varies.
WorkflowState open_workflow(std::uint64_t revision) {
  WorkflowState s;
  s.source.import_ref = kImport;
  s.source.revision = revision;
  s.source.source_revision = 2;
  return s;
}

// Goes through text, as a journal entry does, so the parser is exercised together with the checks
// on members.
std::expected<SourceCompletion, json::ReadError> read(const Json& value) {
  return SourceCompletion::read(value.dump());
}

TEST(SourceCompletionRecord, ReadsTheStoredFormAndWritesAllNineMembers) {
  auto completion = read(stored());
  ASSERT_TRUE(completion) << completion.error().message;
  // Both members are absent from the stored text and read as empty. Writing the completion out
  // again names them with null, which is how seven members become nine.
  EXPECT_FALSE(completion->review);
  EXPECT_FALSE(completion->destination);
  const std::string written = completion->compact().value();
  // ordered_json keeps members in the order they were written, so the comparison below checks
  // their order as well as their names.
  const Json back = Json::parse(written);
  std::vector<std::string> names;
  for (const auto& [name, _] : back.items())
    names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"importRef", "expectedRevision", "operationId",
                                      "sourceRevision", "inspection", "review", "shutdownConfirmed",
                                      "destination", "environmentFileCandidates"}));
  EXPECT_TRUE(back["review"].is_null());
  EXPECT_TRUE(back["destination"].is_null());
  // What was written reads back to the same bytes.
  EXPECT_EQ(read(back)->compact().value(), written);

  Json extra = stored();
  extra["note"] = "x";
  EXPECT_FALSE(read(extra));
  // The duplicate name is inserted as text just after the opening brace, because a Json object
  // keeps a name once and could not express it.
  EXPECT_FALSE(SourceCompletion::read(stored().dump().insert(1, "\"importRef\":\"x\",")));
  Json missing = stored();
  // Unlike review and destination, this member may not be left out.
  missing.erase("shutdownConfirmed");
  EXPECT_FALSE(read(missing));
}

TEST(SourceCompletionRecord, MatchesOnlyTheOpenOperationItClosesWithEveryProcessStopped) {
  const SourceOperation open{kOperation, std::nullopt, std::nullopt};
  // Each case edits a fresh stored() through change, then asks whether the result closes the open
  // operation at the given service revision.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::uint64_t service_revision;
    bool matches;
  };
  // With an expected revision of 3, a service at 3 or 5 matches and one at 2 does not: the service
  // may be ahead but not behind. A receipt and its destination must come together or both be
  // absent.
  const std::vector<Case> cases = {
      {"as stored", [](Json&) {}, 3, true},
      {"the service moved on", [](Json&) {}, 5, true},
      {"the service is behind it", [](Json&) {}, 2, false},
      {"processes not confirmed stopped", [](Json& c) { c["shutdownConfirmed"] = false; }, 3,
       false},
      {"another operation", [](Json& c) { c["operationId"] = kSelection; }, 3, false},
      {"another source revision", [](Json& c) { c["sourceRevision"] = 3; }, 3, false},
      {"a receipt without its destination", [](Json& c) { c["review"] = receipt(); }, 3, false},
      {"a destination without its receipt",
       [](Json& c) {
         c["destination"] = {{"projectName", "app"},
                             {"workspaceRootId", "3a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"}};
       },
       3, false},
      {"a receipt and its destination",
       [](Json& c) {
         c["review"] = receipt();
         c["destination"] = {{"projectName", "app"},
                             {"workspaceRootId", "3a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"}};
       },
       3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = stored();
    c.change(value);
    auto completion = read(value);
    // Every altered completion must still be readable, so a false result below comes from
    // matches_check and not from the reader.
    ASSERT_TRUE(completion) << completion.error().message;
    EXPECT_EQ(completion->matches_check(open_workflow(c.service_revision), open), c.matches);
  }
}

TEST(SourceCompletionReply, ReadsTheWorkflowInTheCommandsFormAsInTheBareOne) {
  namespace fx = workflow_fixture;
  // As the service sends it: every member named, null where there is nothing.
  Json commands = fx::reply(4);
  // These three are set on top of the fixture's reply, so that each is named even where its value
  // is null.
  commands["sourceOperation"] = nullptr;
  commands["sourceCompletionId"] = kOperation;
  commands["suggestionReviewOperationId"] = nullptr;
  // Hides the helper of the same name above: within this test, read parses a reply and not a
  // stored completion.
  const auto read = [](const Json& value) {
    return CompletionReplyForm::read(json::Value::parse(value.dump()));
  };
  auto from_commands = read(commands);
  ASSERT_TRUE(from_commands) << from_commands.error().message;
  EXPECT_TRUE(from_commands->valid());
  // Qualified because the fixture has its own import id; a bare kImport would be the constant of
  // this file.
  EXPECT_EQ(from_commands->state.view.import_ref, fx::kImport);
  EXPECT_EQ(from_commands->state.source_completion_id, kOperation);
  EXPECT_FALSE(from_commands->state.source_operation);
  // The whole reply is kept for whoever shows it.
  EXPECT_EQ(from_commands->raw, json::Value::parse(commands.dump()));

  // In this form view holds directly what the commands form nests under view.status. The source is
  // taken from the same reply, so both forms must produce equal state.
  Json bare = {{"view", commands["view"]["status"]}, {"copy", nullptr},
               {"source", commands["source"]},       {"sourceOperation", nullptr},
               {"sourceCompletionId", kOperation},   {"suggestionReviewOperationId", nullptr}};
  auto from_bare = read(bare);
  ASSERT_TRUE(from_bare) << from_bare.error().message;
  EXPECT_EQ(from_bare->state.view, from_commands->state.view);
  EXPECT_EQ(from_bare->state.source, from_commands->state.source);

  // Either way nothing unknown is taken, and every member is named.
  Json extra = commands;
  extra["note"] = "x";
  EXPECT_FALSE(read(extra));
  // The erased member was null, and its absence is still refused: in a reply, null and missing are
  // not the same, whereas a stored completion may omit its nullable members.
  commands.erase("suggestionReviewOperationId");
  EXPECT_FALSE(read(commands));
  bare.erase("sourceCompletionId");
  EXPECT_FALSE(read(bare));
}

}  // namespace
}  // namespace caldermoss::imports::source_completion
