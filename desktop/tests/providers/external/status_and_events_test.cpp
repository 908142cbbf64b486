/*
 * Checks two readers of agent service data: the provider status command, run against a faked
 * route, and the parser of run event lines, called directly on text. The status tests put one
 * reply on the route, run the command and compare the written JSON as text, so member order and
 * explicit nulls count. The event tests parse a line and write the event back with `to_json`, or
 * expect no event. Most variants start from a valid constant record and change one member.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_service.hpp"
#include "providers/external/provider_status.hpp"
#include "providers/external/run_events.hpp"
#include "providers/external/runs.hpp"
#include "repeat_shapes.hpp"

namespace caldermoss::external_agent_provider {
namespace {

using nlohmann::json;

// Expected when the reply arrives but does not have the required shape. The command still answers
// with a full summary, its error inside `lastError`, rather than failing.
constexpr std::string_view kUnavailableUnreadable =
    R"({"status":"unavailable","providers":[],"lastCheckedAt":null,)"
    R"("lastError":"Caldermoss couldn't read the reply. Open Diagnostics if the problem continues."})";

// Leaves out `authenticated`, `version`, `lastError` and `repairAction`, so the first case below
// also shows that absent optional members are written as null.
const json kRow = {{"provider", "codex_cli"},
                   {"label", "Codex"},
                   {"installed", true},
                   {"status", "ready"},
                   {"checkedAt", "t1"}};

// Takes `value` by copy, so the shared constants stay as they are. It sets top-level members only:
// a nested value is replaced whole, and a null change stores null instead of removing the member.
json with(json value, const json& changes) {
  for (const auto& [key, v] : changes.items())
    value[key] = v;
  return value;
}

class ProviderStatus : public testing::AgentServiceCommands {
 protected:
  ProviderStatus() : AgentServiceCommands(bindings()) {}

  std::string status(const json& reply) {
    routes(json::array({route("GET", "/agent-providers/status", 200, reply)}));
    return call("get_external_agent_provider_status", json::object());
  }
};

TEST_F(ProviderStatus, FailuresBecomeAnUnavailableSummary) {
  // Must run before `start()`: with no connection the command still gives the summary shape, with
  // the reason in `lastError`.
  EXPECT_EQ(call("get_external_agent_provider_status", json::object()),
            R"({"status":"unavailable","providers":[],"lastCheckedAt":null,)"
            R"("lastError":"Sidecar connection is not ready."})");
  start();
  struct Case {
    const char* what;
    json reply;
    std::string expected;
  };
  // One bad row makes the whole reply unreadable; the good row beside it is not kept. Provider
  // names are compared exactly, so " codex_cli" with its leading space is refused and not trimmed.
  const std::vector<Case> cases = {
      {"a row whose sign-in is not known, and members nobody lists",
       {{"status", "partial"}, {"providers", {with(kRow, {{"extra", 1}})}}, {"schema", 2}},
       R"({"status":"partial","providers":[{"provider":"codex_cli","label":"Codex",)"
       R"("installed":true,"authenticated":null,"version":null,"status":"ready",)"
       R"("checkedAt":"t1","lastError":null,"repairAction":null}],"lastCheckedAt":null,)"
       R"("lastError":null})"},
      {"the agent service's own unavailable summary",
       {{"status", "unavailable"}, {"providers", json::array()}, {"lastError", "down"}},
       R"({"status":"unavailable","providers":[],"lastCheckedAt":null,"lastError":"down"})"},
      {"one row of an unknown provider",
       {{"status", "ready"}, {"providers", {kRow, with(kRow, {{"provider", "gemini"}})}}},
       std::string(kUnavailableUnreadable)},
      {"a provider with surrounding spaces",
       {{"status", "ready"}, {"providers", {with(kRow, {{"provider", " codex_cli"}})}}},
       std::string(kUnavailableUnreadable)},
      {"a row without its check time",
       {{"status", "ready"}, {"providers", {with(kRow, {{"checkedAt", nullptr}})}}},
       std::string(kUnavailableUnreadable)},
      {"not JSON", "ready", std::string(kUnavailableUnreadable)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status(c.reply), c.expected) << c.what;
  // For a failed request the `message` of the body becomes `lastError`, in place of the general
  // text about an unreadable reply.
  routes(json::array({route("GET", "/agent-providers/status", 503, {{"message", "Busy."}})}));
  EXPECT_EQ(call("get_external_agent_provider_status", json::object()),
            R"({"status":"unavailable","providers":[],"lastCheckedAt":null,"lastError":"Busy."})");
}

// `type` names the kind of line, while `eventType` is the event's own type and is written out as
// `type`. `content` is no member of the event and is dropped.
const json kEvent = {{"type", "agent.provider.event"},
                     {"id", "e1"},
                     {"runId", "r1"},
                     {"provider", "claude_code_cli"},
                     {"eventType", "run.output"},
                     {"sequence", 4},
                     {"createdAt", "t"},
                     {"metadata", nullptr},
                     {"content", "ignored"}};

TEST(AgentProviderEvents, AValidLineIsTheEventWithoutItsLineType) {
  // White space after the object is accepted, here a space and a newline; a second JSON value
  // there is refused in the next test.
  auto event = parse_sidecar_agent_provider_line(kEvent.dump() + " \n");
  ASSERT_TRUE(event);
  EXPECT_EQ(to_json(*event).dump(),
            R"({"id":"e1","runId":"r1","provider":"claude_code_cli","type":"run.output",)"
            R"("sequence":4,"message":null,"data":null,"createdAt":"t","metadata":null,)"
            R"("activity":null})");
  // `metadata` and `activity` take free JSON: the list `{1}` comes back as `[1]`, the object
  // unchanged.
  auto full = parse_sidecar_agent_provider_line(
      with(kEvent, {{"message", "m"}, {"data", "d"}, {"activity", {{"a", 1}}}, {"metadata", {1}}})
          .dump());
  ASSERT_TRUE(full);
  EXPECT_EQ(to_json(*full).dump(),
            R"({"id":"e1","runId":"r1","provider":"claude_code_cli","type":"run.output",)"
            R"("sequence":4,"message":"m","data":"d","createdAt":"t","metadata":[1],)"
            R"("activity":{"a":1}})");
}

TEST(AgentProviderEvents, InvalidLinesGiveNoEvent) {
  // `metadata` may be null, as in `kEvent`, but must be present. Only erasing it makes the line
  // invalid, since `with` cannot remove a member.
  json no_metadata = kEvent;
  no_metadata.erase("metadata");
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number holds; it must be
  // refused, not wrapped to 0. The repeated `id` is written as raw text because a `json` object
  // keeps one value for a name.
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"a type one character off", with(kEvent, {{"type", "agent.provider.evenT"}}).dump()},
      {"an event type outside the seven", with(kEvent, {{"eventType", "run.paused"}}).dump()},
      {"no metadata", no_metadata.dump()},
      {"a sequence past 32 bits", with(kEvent, {{"sequence", 4294967296}}).dump()},
      {"a negative sequence", with(kEvent, {{"sequence", -1}}).dump()},
      {"a second value after the line", kEvent.dump() + " {}"},
      {"a member given twice", R"({"type":"agent.provider.event","id":"e1","id":"e2","runId":"r1",)"
                               R"("provider":"codex_cli","eventType":"run.output","sequence":1,)"
                               R"("createdAt":"t","metadata":null})"},
  };
  for (const auto& [what, line] : lines)
    EXPECT_FALSE(parse_sidecar_agent_provider_line(line)) << what;
}

// A run-event line with its free values given as raw text: `before` (members, each followed by a
// comma) after the line's type, `after` (members, each after a comma) at the end.
std::string event_line(const std::string& metadata, const std::string& activity = "null",
                       const std::string& before = "", const std::string& after = "") {
  return R"({"type":"agent.provider.event",)" + before +
         R"("id":"e1","runId":"r1","provider":"codex_cli","eventType":"run.output","sequence":1,)"
         R"("createdAt":"t","metadata":)" +
         metadata + R"(,"activity":)" + activity + after + "}";
}

TEST(AgentProviderEvents, AFreeValueKeepsTheLastOfARepeatedNameWhileTheLineMayNotRepeatItsOwn) {
  // Each shape pairs a raw text that repeats names with the text expected after reading. Both free
  // members are tried, since each must keep the last value without refusing the line.
  for (const auto& shape : testing::kRepeatShapes) {
    auto in_metadata = parse_sidecar_agent_provider_line(event_line(shape.text));
    ASSERT_TRUE(in_metadata) << shape.text;
    EXPECT_EQ(to_json(*in_metadata)["metadata"].dump(), shape.written);
    auto in_activity = parse_sidecar_agent_provider_line(event_line("{}", shape.text));
    ASSERT_TRUE(in_activity) << shape.text;
    EXPECT_EQ(to_json(*in_activity)["activity"].dump(), shape.written);
  }
  // Members the event does not know may repeat, at the top level and inside their values. `later`
  // is first a list with a repeated `a`, then 0, and neither leaves a trace in the event.
  auto skipped = parse_sidecar_agent_provider_line(
      event_line("{}", "null", R"("later":[{"a":1,"a":2}],"later":0,)", R"(,"note":1,"note":2)"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(to_json(*skipped).dump(),
            R"({"id":"e1","runId":"r1","provider":"codex_cli","type":"run.output",)"
            R"("sequence":1,"message":null,"data":null,"createdAt":"t","metadata":{},)"
            R"("activity":null})");

  // A repeat of a member the event knows refuses the line even when both values agree. `substr(1)`
  // drops the opening brace, so that line starts with type `run.other` and then gives the right
  // type; the last value being right does not save it. In the final case the refusal found at the
  // second `message` must survive the reading and replacing of `later`.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"the line type twice", event_line("{}", "null", R"("type":"agent.provider.event",)")},
      {"another line type, then this one", R"({"type":"run.other",)" + event_line("{}").substr(1)},
      {"the event type twice", event_line("{}", "null", R"("eventType":"run.output",)")},
      {"metadata twice", event_line("{}", "null", R"("metadata":{"x":1,"x":0},)")},
      {"activity twice", event_line("{}", "{}", "", R"(,"activity":{})")},
      {"a text member twice before a replaced value with a repeat inside it",
       event_line("{}", "null", R"("message":"m","message":"m",)",
                  R"(,"later":{"y":1,"y":2},"later":0)")},
  };
  for (const auto& [what, line] : refused)
    EXPECT_FALSE(parse_sidecar_agent_provider_line(line)) << what;
}

}  // namespace
}  // namespace caldermoss::external_agent_provider
