#include "sidecar/terminal/terminal_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace caldermoss::sidecar::terminal {
namespace {

TEST(TerminalLine, RecognisesOnlyWellFormedTerminalLines) {
  struct Row {
    const char* line;
    bool recognised;
  };
  const std::vector<Row> rows = {
      {R"({"type":"terminal.output","sessionId":"s1","sequence":7,"data":"ls","createdAt":"t"})",
       true},
      {R"({"type":"terminal.output","sessionId":"s1","data":"ls","createdAt":"t"})", false},
      {R"({"type":"terminal.output","sessionId":"s1","sequence":-1,"data":"","createdAt":"t"})",
       false},
      {R"({"type":"terminal.output","sessionId":"s1","sequence":1.5,"data":"","createdAt":"t"})",
       false},
      {R"({"type":"terminal.output","sessionId":"s1","sequence":18446744073709551616,"data":"",)"
       R"("createdAt":"t"})",
       false},
      {R"({"type":"terminal.status","status":"running","createdAt":"t"})", true},
      {R"({"type":"Terminal.status","status":"running","createdAt":"t"})", false},
      {R"({"type":"terminal.status ","status":"running","createdAt":"t"})", false},
      {R"({"type":"terminal.stat","status":"running","createdAt":"t"})", false},
      {R"({"type":"terminal.status","status":"stopped","createdAt":"t"})", false},
      {R"({"type":"terminal.status","status":"running"})", false},
      {R"({"type":"terminal.status","status":null,"createdAt":"t"})", false},
      {R"({"type":"terminal.status","status":"idle","cols":65536,"createdAt":"t"})", false},
      {R"({"type":"terminal.status","status":"idle","lastExitCode":-2147483648,"createdAt":"t"})",
       true},
      {R"({"type":"terminal.status","status":"idle","lastExitCode":2147483648,"createdAt":"t"})",
       false},
      {R"({"type":"terminal.status","record":{"status":"idle","createdAt":"t"}})", false},
      {R"({"type":"terminal.status","status":"idle","createdAt":"t"} x)", false},
      {R"([{"type":"terminal.status","status":"idle","createdAt":"t"}])", false},
      {R"("terminal.status")", false},
      {"not json", false},
      // A repeated member in a line counts once, with its last value.
      {R"({"type":"terminal.status","status":"nope","status":"idle","createdAt":"t"})", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_sidecar_terminal_line(row.line).has_value(), row.recognised) << row.line;
  }
}

TEST(TerminalLine, PayloadsHoldOnlyTheRecordMembersInOrder) {
  auto output = parse_sidecar_terminal_line(
      R"({"createdAt":"t","sequence":18446744073709551615,"type":"terminal.output",)"
      R"("data":"\u001b[0m","sessionId":"s1","other":1})");
  ASSERT_TRUE(output);
  EXPECT_EQ(event_name(*output), "caldermoss://terminal-output");
  EXPECT_EQ(to_json(*output).dump(),
            R"({"sessionId":"s1","sequence":18446744073709551615,"data":"\u001b[0m",)"
            R"("createdAt":"t"})");

  auto status =
      parse_sidecar_terminal_line(R"({"type":"terminal.status","status":"idle","createdAt":"t"})");
  ASSERT_TRUE(status);
  EXPECT_EQ(event_name(*status), "caldermoss://terminal-status");
  EXPECT_EQ(to_json(*status).dump(),
            R"({"status":"idle","sessionId":null,"shell":null,"cols":null,"rows":null,)"
            R"("startedAt":null,"endedAt":null,"lastExitCode":null,"lastError":null,)"
            R"("message":null,"signal":null,"createdAt":"t"})");
}

}  // namespace
}  // namespace caldermoss::sidecar::terminal
