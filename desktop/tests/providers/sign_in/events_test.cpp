/*
 * Feeds single lines of the agent service's event stream to the sign-in parser and checks which
 * page event, if any, comes out. A valid output or status line becomes a typed record, which is
 * written again as the event name and a payload in fixed member order. A line that breaks a rule
 * yields no event at all, rather than an error or a partial record.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/sign_in/sign_in_events.hpp"

namespace caldermoss::provider_sign_in {
namespace {

// "event payload" of the line, or "none".
std::string page_event_of(const std::string& line) {
  // Name and payload are joined into one text, so a single comparison covers the event's kind, its
  // members and their order.
  auto event = parse_sidecar_provider_sign_in_line(line);
  if (!event)
    return "none";
  return std::string(event_name(*event)) + " " + to_json(*event).dump();
}

// Left without its closing brace so that cases can add members or leave it unfinished. The
// sequence is 2^64 - 1, the largest unsigned 64-bit value, which a signed integer or a double
// couldn't carry exactly.
const std::string kOutput =
    R"({"type":"provider_sign_in.output","sessionId":"s1","provider":"codex_cli",)"
    R"("sequence":18446744073709551615,"data":"Code: AB-12\r\n","createdAt":"t1")";
const std::string kOutputPayload =
    R"(caldermoss://provider-sign-in-output {"sessionId":"s1","provider":"codex_cli",)"
    R"("sequence":18446744073709551615,"data":"Code: AB-12\r\n","createdAt":"t1"})";

TEST(SignInLines, ValidLinesBecomeTheirRecordsWrittenAgain) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // Unlisted members are dropped and member order in the line doesn't matter. For a status, absent
  // members are written as null, except `notice`, which is left out when absent.
  const std::vector<Case> cases = {
      {kOutput + "}", kOutputPayload},
      {kOutput + R"(,"delegation":{"x":1}})", kOutputPayload},
      {R"({"createdAt":"t2","outputLines":[],"status":"canceled","type":"provider_sign_in.status"})",
       R"(caldermoss://provider-sign-in-status {"sessionId":null,"provider":null,)"
       R"("status":"canceled","commandPreview":null,"cols":null,"rows":null,"startedAt":null,)"
       R"("endedAt":null,"lastExitCode":null,"lastError":null,"outputLines":[],"message":null,)"
       R"("createdAt":"t2"})"},
      {R"({"type":"provider_sign_in.status","sessionId":"s1","provider":"claude_code_cli",)"
       R"("status":"succeeded","cols":80,"rows":24,"lastExitCode":0,"notice":"Done.",)"
       R"("outputLines":[{"sequence":0,"data":"ok","createdAt":"t0"}],"message":"Signed in.",)"
       R"("createdAt":"t3","pid":9})",
       R"(caldermoss://provider-sign-in-status {"sessionId":"s1","provider":"claude_code_cli",)"
       R"("status":"succeeded","commandPreview":null,"cols":80,"rows":24,"startedAt":null,)"
       R"("endedAt":null,"lastExitCode":0,"lastError":null,"outputLines":[{"sequence":0,)"
       R"("data":"ok","createdAt":"t0"}],"notice":"Done.","message":"Signed in.",)"
       R"("createdAt":"t3"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_event_of(c.line), c.expected) << c.line;
}

TEST(SignInLines, AnythingElseYieldsNoEvent) {
  // Complete and valid by itself, so in the lines that use it the number before it is the sole
  // reason for refusal.
  const std::string status_tail = R"(,"status":"running","outputLines":[],"createdAt":"t"})";
  // Spelling is exact: "codex", a capital or a trailing space in the type, and "cancelled" with
  // two l's all fail. The numbers are one step out of range: -1 for an unsigned sequence, 65536
  // for 16-bit rows, 2147483648 for a 32-bit exit code.
  const std::vector<std::string> lines = {
      R"({"type":"provider_sign_in.output","sessionId":"s1","provider":"codex_cli","sequence":1,)"
      R"("data":"x"})",
      R"({"type":"provider_sign_in.output","sessionId":"s1","provider":"codex","sequence":1,)"
      R"("data":"x","createdAt":"t"})",
      R"({"type":"provider_sign_in.output","sessionId":"s1","provider":"codex_cli","sequence":-1,)"
      R"("data":"x","createdAt":"t"})",
      R"({"type":"provider_sign_in.output","sessionId":"s1","provider":"codex_cli","sequence":1,)"
      R"("data":"x","data":"y","createdAt":"t"})",
      R"({"type":"provider_sign_in.output","sessionId":null,"provider":"codex_cli","sequence":1,)"
      R"("data":"x","createdAt":"t"})",
      R"({"type":"provider_sign_in.Output","sessionId":"s1","provider":"codex_cli","sequence":1,)"
      R"("data":"x","createdAt":"t"})",
      R"({"type":"provider_sign_in.output ","sessionId":"s1","provider":"codex_cli","sequence":1,)"
      R"("data":"x","createdAt":"t"})",
      kOutput + "} {}",
      kOutput,
      R"({"type":"provider_sign_in.status","status":"cancelled","outputLines":[],"createdAt":"t"})",
      R"({"type":"provider_sign_in.status","status":"running","createdAt":"t"})",
      R"({"type":"provider_sign_in.status","status":"running","outputLines":[]})",
      R"({"type":"provider_sign_in.status","rows":65536)" + status_tail,
      R"({"type":"provider_sign_in.status","lastExitCode":2147483648)" + status_tail,
      R"({"type":"terminal.output","sessionId":"s1","sequence":1,"data":"x","createdAt":"t"})",
      R"(["provider_sign_in.output"])",
      "not json",
  };
  for (const auto& line : lines)
    EXPECT_EQ(page_event_of(line), "none") << line;
}

}  // namespace
}  // namespace caldermoss::provider_sign_in
