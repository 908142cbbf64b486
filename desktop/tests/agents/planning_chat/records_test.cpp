// The chat's records, event lines and request shapes, read and written without the agent service.

#include "agents/planning_chat/pm_chat/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/planning_chat/assistant_execution/assistant_execution.hpp"
#include "agents/planning_chat/pm_chat/command_access/command_access.hpp"
#include "agents/planning_chat/pm_chat/commands.hpp"
#include "agents/planning_chat/pm_chat/event_line.hpp"
#include "agents/planning_chat/pm_chat/queue/queue.hpp"
#include "agents/planning_chat/pm_chat/turns/turns.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::planning_chat {
namespace {

using Json = json::Value;

// Kept without its braces so that cases can append members to it before detail_written() closes
// the object.
constexpr const char* kSummary =
    R"("threadId":"t1","title":"Plan","provider":"codex_cli","status":"active",)"
    R"("turnCount":2,"createdAt":"c","updatedAt":"u")";
// Has the members a turn must have and leaves out toolName and toolSummary. Its metadata is null
// but present, which matters because a turn without that member is refused.
constexpr const char* kTurn =
    R"({"turnId":"u1","threadId":"t1","sequence":1,"role":"user","status":"completed",)"
    R"("body":"hi","metadata":null,"createdAt":"c"})";

// Reads the members as a thread detail and writes it back. Empty means the detail was refused, so
// one comparison covers both refusal and the exact text written.
std::optional<std::string> detail_written(const std::string& members) {
  auto detail = pm_chat::read_thread_detail(Json::parse("{" + members + "}"));
  if (!detail)
    return std::nullopt;
  return pm_chat::to_json(*detail).dump();
}

TEST(ChatRecords, OptionalMembersAreWrittenInOneFixedFormAndUnknownOnesDropped) {
  // Ends in a comma on purpose, since each case adds its own turns and closing brace.
  const std::string written_summary =
      R"({"threadId":"t1","title":"Plan","provider":"codex_cli","providerSessionId":null,)"
      R"("modelId":null,"projectId":null,"projectName":null,"status":"active","turnCount":2,)"
      R"("lastTurnAt":null,"createdAt":"c","updatedAt":"u",)";
  const std::string turn_written =
      R"({"turnId":"u1","threadId":"t1","sequence":1,"role":"user","status":"completed",)"
      R"("body":"hi","toolName":null,"toolSummary":null,"metadata":null,"createdAt":"c"})";
  // Optional members fall into two groups. Those such as modelId are written as null when absent,
  // while titleSource, hasOlderTurns and hasRunningTurn are left out, even when the input gives
  // the first two as null. The last case shows where all three go when set: titleSource after
  // title, the other two after turns.
  struct Case {
    std::string members;
    std::string written;
  } cases[] = {
      {std::string(kSummary) + R"(,"turns":[],"extra":{"a":1})",
       written_summary + R"("turns":[]})"},
      {std::string(kSummary) + R"(,"titleSource":null,"hasOlderTurns":null,"turns":[)" + kTurn +
           "]",
       written_summary + R"("turns":[)" + turn_written + "]}"},
      {std::string(kSummary) + R"(,"hasRunningTurn":true,"hasOlderTurns":false,"turns":[],)"
                               R"("titleSource":"generated","modelId":"m")",
       R"({"threadId":"t1","title":"Plan","titleSource":"generated","provider":"codex_cli",)"
       R"("providerSessionId":null,"modelId":"m","projectId":null,"projectName":null,)"
       R"("status":"active","turnCount":2,"lastTurnAt":null,"createdAt":"c","updatedAt":"u",)"
       R"("turns":[],"hasOlderTurns":false,"hasRunningTurn":true})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail_written(c.members), c.written) << c.members;
}

TEST(ChatRecords, AValueOutsideItsSetOrRangeFailsTheWholeDetail) {
  const std::string turn = kTurn;
  // Replaces the first match in the turn. The search text must occur in it, since replace throws
  // when find returns npos, so a case that no longer matches kTurn cannot pass unnoticed.
  const auto with_turn = [&](std::string from, std::string to) {
    std::string t = turn;
    t.replace(t.find(from), from.size(), to);
    return std::string(kSummary) + R"(,"turns":[)" + t + "]";
  };
  const auto with_summary = [](std::string from, std::string to) {
    std::string s = kSummary;
    s.replace(s.find(from), from.size(), to);
    return s + R"(,"turns":[])";
  };
  // Each entry spoils one thing in an otherwise readable detail: a value outside its set, a number
  // outside the unsigned 32-bit range, or a required member that is missing. The last two show
  // that turns may be neither absent nor null.
  const std::vector<std::string> refused = {
      with_turn(R"("completed")", R"("cancelled")"),
      with_turn(R"("user")", R"("system")"),
      with_turn(R"("sequence":1)", R"("sequence":4294967296)"),
      with_turn(R"("sequence":1)", R"("sequence":-1)"),
      with_turn(R"("sequence":1)", R"("sequence":1.5)"),
      with_turn(R"("metadata":null,)", ""),
      with_summary(R"("codex_cli")", R"("codex")"),
      with_summary(R"("active")", R"("archived")"),
      with_summary(R"("threadId":"t1",)", ""),
      std::string(kSummary),
      std::string(kSummary) + R"(,"turns":null)",
  };
  for (const auto& members : refused)
    EXPECT_EQ(detail_written(members), std::nullopt) << members;
  // 4294967295 is 2^32 - 1, the largest accepted sequence. With the refused 4294967296 above, it
  // fixes the limit exactly.
  EXPECT_NE(detail_written(with_turn(R"("sequence":1)", R"("sequence":4294967295)")), std::nullopt);
}

// An empty list is a valid answer, but a missing one is not read as empty.
TEST(ChatRecords, AThreadListNeedsItsThreads) {
  auto empty = pm_chat::read_thread_list(Json::parse(R"({"threads":[]})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(pm_chat::to_json(*empty).dump(), R"({"threads":[]})");
  EXPECT_FALSE(pm_chat::read_thread_list(Json::parse("{}")).has_value());
}

// ---- the event line ----

constexpr const char* kLine =
    R"({"type":"pm.chat.event","id":"e1","threadId":"t1","provider":"claude_code_cli",)"
    R"("eventType":"turn.output","sequence":7,"message":"m","data":"d","turn":)"
    R"({"turnId":"a1","threadId":"t1","sequence":2,"role":"assistant","status":"streaming",)"
    R"("body":"b","metadata":{"providerTurnId":"p"},"createdAt":"c","extra":1},)"
    R"("activity":{"kind":"x"},"createdAt":"t","metadata":null,"delegation":{"a":1}})";

// Changes the first match in kLine, so the search text decides which level is hit. "threadId":"t1"
// finds the event's own member because it comes before the turn's, and "metadata":null finds the
// event's because the turn's metadata is an object.
std::string line_with(std::string from, std::string to) {
  std::string line = kLine;
  line.replace(line.find(from), from.size(), to);
  return line;
}

TEST(ChatEventLine, AValidLineBecomesTheElevenMemberPayload) {
  // The carriage return stands for a line that ended in CRLF and must not spoil the parse. In the
  // payload, type holds the line's eventType; the line's own type, its delegation and the turn's
  // extra member do not appear.
  auto full = pm_chat::parse_sidecar_pm_chat_line(std::string(kLine) + "\r");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(pm_chat::to_json(*full).dump(),
            R"({"id":"e1","threadId":"t1","provider":"claude_code_cli","type":"turn.output",)"
            R"("sequence":7,"message":"m","data":"d","turn":{"turnId":"a1","threadId":"t1",)"
            R"("sequence":2,"role":"assistant","status":"streaming","body":"b","toolName":null,)"
            R"("toolSummary":null,"metadata":{"providerTurnId":"p"},"createdAt":"c"},)"
            R"("activity":{"kind":"x"},"createdAt":"t","metadata":null})");

  // The smallest accepted line: empty strings are allowed, the sequence is at its upper limit, and
  // the members that may be missing (message, data and turn) are written as null, like the
  // activity given as null.
  auto bare = pm_chat::parse_sidecar_pm_chat_line(
      R"({"type":"pm.chat.event","id":"","threadId":"","provider":"local_preview",)"
      R"("eventType":"thread.title.updated","sequence":4294967295,"createdAt":"",)"
      R"("metadata":{"k":[1]},"activity":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(pm_chat::to_json(*bare).dump(),
            R"({"id":"","threadId":"","provider":"local_preview","type":"thread.title.updated",)"
            R"("sequence":4294967295,"message":null,"data":null,"turn":null,"activity":null,)"
            R"("createdAt":"","metadata":{"k":[1]}})");
}

TEST(ChatEventLine, ABrokenLineIsDroppedWhole) {
  // Each entry makes one change to a valid line, so a failure points at one rule. "automatic" is
  // refused as an event's provider although it may be saved as a preference, event names are
  // matched exactly including case, and text after the object spoils the line.
  const std::vector<std::string> dropped = {
      line_with(R"("provider":"claude_code_cli")", R"("provider":"automatic")"),
      line_with(R"("turn.output")", R"("Turn.Output")"),
      line_with(R"("turn.output")", R"("turn.outputs")"),
      line_with(R"("sequence":7)", R"("sequence":-1)"),
      line_with(R"("sequence":7)", R"("sequence":4294967296)"),
      line_with(R"("sequence":7)", R"("sequence":1.5)"),
      line_with(R"(,"metadata":null)", ""),
      line_with(R"("createdAt":"t",)", ""),
      line_with(R"("id":"e1",)", ""),
      line_with(R"("threadId":"t1",)", R"("threadId":"t1","threadId":"t2",)"),
      line_with(R"("status":"streaming")", R"("status":"done")"),
      line_with(R"("type":"pm.chat.event")", R"("type":"pm.chat.events")"),
      std::string(kLine) + " {}",
  };
  for (const auto& line : dropped)
    EXPECT_FALSE(pm_chat::parse_sidecar_pm_chat_line(line).has_value()) << line;
}

// The event and its turn refuse a repeat of a member they know. Repeats inside metadata or
// activity, or of unknown members, leave the line valid.
TEST(ChatEventLine, OnlyTheLineAndItsTurnMayNotRepeatAMember) {
  // Holds a changed line and the one payload member to look at. Where the repeated member is
  // unknown, and so not in the payload, the member named is an unrelated one that shows the line
  // was kept.
  struct Case {
    std::string line;
    const char* member;   // of the payload
    const char* written;  // nullptr: the line is dropped
  };
  // In the first case the later k wins but keeps the place of the earlier one, so
  // {"k":1,"j":0,"k":2} is written as {"k":2,"j":0}.
  const Case cases[] = {
      {line_with(R"("metadata":null)", R"("metadata":{"k":1,"j":0,"k":2})"), "metadata",
       R"({"k":2,"j":0})"},
      {line_with(R"("activity":{"kind":"x"})", R"("activity":{"kind":"x","kind":"y"})"), "activity",
       R"({"kind":"y"})"},
      {line_with(R"("extra":1})", R"("extra":1,"extra":2})"), "sequence", "7"},
      {line_with(R"("delegation":{"a":1})", R"("delegation":{"a":1},"delegation":2)"), "id",
       R"("e1")"},
      {line_with(R"("body":"b",)", R"("body":"b","body":"c",)"), "turn", nullptr},
      {line_with(R"("metadata":null)", R"("metadata":null,"metadata":1)"), "metadata", nullptr},
      // Dropped whatever follows: here a member replaced with a repeat inside it.
      {line_with(R"("metadata":null)", R"("metadata":null,"metadata":1,"z":{"y":1,"y":2},"z":0)"),
       "metadata", nullptr},
  };
  for (const auto& c : cases) {
    auto event = pm_chat::parse_sidecar_pm_chat_line(c.line);
    // A dropped line has no payload to look into, so the case ends here.
    if (c.written == nullptr) {
      EXPECT_FALSE(event.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(event.has_value()) << c.line;
    EXPECT_EQ(pm_chat::to_json(*event)[c.member].dump(), c.written) << c.line;
  }
  // The turn's own metadata keeps its last value too.
  auto turn = pm_chat::parse_sidecar_pm_chat_line(
      line_with(R"({"providerTurnId":"p"})", R"({"providerTurnId":"p","providerTurnId":"q"})"));
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(pm_chat::to_json(*turn)["turn"]["metadata"].dump(), R"({"providerTurnId":"q"})");
}

// A sink that records what is emitted and then fails, as when nobody listens.
class RecordingSink : public sidecar::live_event_delivery::EventSink {
 public:
  // Keeps the event name and its payload as one string, recorded before the failure is returned,
  // so a test can see what was emitted even though the emit failed.
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
    emitted.push_back(std::string(event) + " " + payload.dump());
    return std::unexpected(std::string("no listener"));
  }
  bool window_exists(std::string_view) const override { return false; }
  std::vector<std::string> emitted;
};
// Accepts whatever connection number it is given, so a line refused in the test below is refused
// for its content and not for a stale connection.
class AlwaysCurrent : public sidecar::live_event_delivery::ConnectionGate {
 public:
  bool connection_is_current(std::uint64_t) const override { return true; }
  bool import_cleanup_connection_is_current(std::uint64_t) const override { return true; }
};

// Goes through the registry as a delivered line would: register the type, look up its handler by
// the line's type name, then call it with a valid and a spoiled line.
TEST(ChatEventLine, TheRegisteredTypeEmitsValidLinesOnlyAndClaimsThemEvenUnheard) {
  sidecar::live_event_delivery::LineRegistry registry;
  ASSERT_TRUE(pm_chat::register_lines(registry).has_value());
  const auto* deliver = registry.find("pm.chat.event");
  // Fatal because the handler is called through this pointer further down.
  ASSERT_NE(deliver, nullptr);
  RecordingSink sink;
  AlwaysCurrent gate;
  const std::string bad = line_with(R"("provider":"claude_code_cli")", R"("provider":"automatic")");
  const auto handled = (*deliver)({kLine, 1, sink, gate});
  const auto refused = (*deliver)({bad, 1, sink, gate});
  // The sink returned an error for this line, and the outcome is still delivered. A spoiled line
  // is ignored instead, and the single entry in emitted shows it never reached the sink.
  EXPECT_EQ(handled, sidecar::live_event_delivery::StdoutEventOutcome::delivered);
  EXPECT_EQ(refused, sidecar::live_event_delivery::StdoutEventOutcome::ignored);
  ASSERT_EQ(sink.emitted.size(), 1u);
  EXPECT_TRUE(sink.emitted[0].starts_with(R"(caldermoss://pm-chat-event {"id":"e1",)"))
      << sink.emitted[0];
}

// ---- request shapes ----

TEST(ChatPaths, AThreadIsReadWithAtMostOneSelector) {
  // before, from and full are the three selectors, and expected holds either the path or the
  // refusal text. An empty from counts as given, which yields "fromTurnId=" by itself and a
  // refusal together with full. A before of 0 equals the default when alone but still clashes with
  // from.
  struct Case {
    std::optional<std::uint32_t> before;
    std::optional<std::string> from;
    bool full;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, false, "/pm-chat/threads/a%2Fb%20%C3%A9?beforeSequence=0"},
      {0, std::nullopt, false, "/pm-chat/threads/a%2Fb%20%C3%A9?beforeSequence=0"},
      {12, std::nullopt, false, "/pm-chat/threads/a%2Fb%20%C3%A9?beforeSequence=12"},
      {std::nullopt, "", false, "/pm-chat/threads/a%2Fb%20%C3%A9?fromTurnId="},
      {std::nullopt, "u/1", false, "/pm-chat/threads/a%2Fb%20%C3%A9?fromTurnId=u%2F1"},
      {std::nullopt, std::nullopt, true, "/pm-chat/threads/a%2Fb%20%C3%A9"},
      {12, std::nullopt, true, "Choose a message, a page cursor, or the full conversation."},
      {std::nullopt, "", true, "Choose a message, a page cursor, or the full conversation."},
      {0, "u1", false, "Choose a message, a page cursor, or the full conversation."},
  };
  for (const auto& c : cases) {
    // The id has a slash, a space and a letter outside ASCII. That letter is encoded byte by byte
    // from its UTF-8 form, so é becomes %C3%A9.
    auto path = pm_chat_turns::thread_path("a/b é", c.before, c.from, c.full);
    EXPECT_EQ(path ? *path : path.error(), c.expected);
  }
}

TEST(ChatPaths, ExecutionRequestsAreListedWithTrimmedFilters) {
  using assistant_execution::requests_path;
  EXPECT_EQ(requests_path(std::nullopt, std::nullopt), "/assistant-execution/requests");
  // A filter of spaces alone is empty once trimmed and is left out, so the path is the same as
  // with no filter.
  EXPECT_EQ(requests_path("   ", std::nullopt), "/assistant-execution/requests");
  EXPECT_EQ(requests_path(" p 1 ", "pending"),
            "/assistant-execution/requests?projectId=p%201&status=pending");
  EXPECT_EQ(requests_path(std::nullopt, "failed"), "/assistant-execution/requests?status=failed");
}

TEST(ChatPaths, PromptDiagnosticsAskForAnOutsideAgentAndResumeByDefault) {
  using pm_chat::PmChatControlPromptPurpose;
  using pm_chat::PmChatProvider;
  // No purpose given means resume, which the path states outright instead of leaving it out.
  EXPECT_EQ(pm_chat::prompt_diagnostics_path("t 1", PmChatProvider::codex_cli, std::nullopt),
            "/pm-chat/threads/t%201/prompt-diagnostics?provider=codex_cli&purpose=resume");
  EXPECT_EQ(
      pm_chat::prompt_diagnostics_path("t", PmChatProvider::claude_code_cli,
                                       PmChatControlPromptPurpose::first_greeting),
      "/pm-chat/threads/t/prompt-diagnostics?provider=claude_code_cli&purpose=first_greeting");
  // The refusal comes back as the error value in place of a path, so the caller has nothing to
  // send.
  EXPECT_EQ(
      pm_chat::prompt_diagnostics_path("t", PmChatProvider::local_preview, std::nullopt),
      std::unexpected(std::string("PM chat prompt diagnostics require Codex or Claude Code.")));
}

TEST(ChatQueue, OnlyTheEightActionsWithExactlyTheirMembersAreForwarded) {
  constexpr const char* kReview =
      R"({"connectionRevision":3,"modelId":"m","incidents":[{"id":"i","version":2}]})";
  // An action as the page gives it and the body expected for the service, where an empty body
  // means the action is refused.
  struct Case {
    std::string action;
    std::optional<std::string> body;
  } cases[] = {
      {R"({"action":"list","id":"x"})", R"({"action":"list"})"},
      {R"({"attachmentIds":["f"],"body":"b","id":"q","action":"enqueue"})",
       R"({"action":"enqueue","id":"q","body":"b","attachmentIds":["f"]})"},
      {R"({"action":"enqueue","id":"q","body":"b","attachmentIds":[]})",
       R"({"action":"enqueue","id":"q","body":"b","attachmentIds":[]})"},
      {R"({"action":"remove","id":""})", R"({"action":"remove","id":""})"},
      {std::string(R"({"action":"try_once","id":"q","submissionId":"s","review":)") + kReview + "}",
       std::string(R"({"action":"try_once","id":"q","submissionId":"s","review":)") + kReview +
           "}"},
      {R"({"action":"enqueue","id":"q","body":"b"})", std::nullopt},
      {R"({"action":"remove","id":"q","body":"b"})", std::nullopt},
      {R"({"action":"edit","id":"q","body":"b","attachmentIds":[]})", std::nullopt},
      {R"({"action":"Steer","id":"q"})", std::nullopt},
      {R"({"action":"begin-edit","id":"q"})", std::nullopt},
      {R"({"action":"steer","id":1})", std::nullopt},
      {R"({"action":"try_once","id":"q","submissionId":"s","review":{"modelId":"m"}})",
       std::nullopt},
      {R"({"id":"q"})", std::nullopt},
      {R"("list")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares the written text, not the parsed value, so the order of the members is checked
    // along with their content.
    auto body = pm_chat_queue::queue_request_body(Json::parse(c.action));
    EXPECT_EQ(body ? std::optional(body->dump()) : std::nullopt, c.body) << c.action;
  }
}

TEST(ChatCommandAccess, OnlyALocalFolderIsTaken) {
  using pm_chat_command_access::picked_folder_path;
  struct Case {
    std::string answer;
    std::string expected;
  } cases[] = {
      {"file:///home/u/a%20b", "/home/u/a b"},
      {"file://localhost/home/u", "/home/u"},
      {"FILE://LocalHost/x?y#z", "/x"},
      {"/home/u/plain%20name", "/home/u/plain%20name"},
      {"file://server/share", "Choose a local folder."},
      {"https://example.com/home", "Choose a local folder."},
      {"file://", "Choose a local folder."},
      {"relative/dir", "Choose a local folder."},
      {"file:///home/%FF", "That folder name could not be read."},
      {"/home/\xff", "That folder name could not be read."},
  };
  for (const auto& c : cases) {
    // Both spellings of the byte 0xFF, escaped in a URI and raw in a plain path, must end in the
    // same text, so the UTF-8 check covers both forms of answer.
    auto path = picked_folder_path(c.answer);
    EXPECT_EQ(path ? *path : path.error(), c.expected) << c.answer;
  }
}

}  // namespace
}  // namespace caldermoss::planning_chat
