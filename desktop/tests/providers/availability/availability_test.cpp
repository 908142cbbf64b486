/*
 * Runs the availability commands against canned replies, and the event-line parser against built
 * lines, then compares the text that comes back. Small builders derive a reply from one
 * well-formed incident, check and usage record by changing a member, so a refusal can be traced to
 * that member. The fixture installs the reply as a route and calls the command: a good reply
 * returns as a rewritten snapshot, a bad one as one of two error sentences, depending on whether
 * it could not be read or broke a rule. The event test needs no service, since it calls the parser
 * directly.
 */
#include "providers/availability/availability.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_service.hpp"

namespace caldermoss::provider_availability {
namespace {

using nlohmann::ordered_json;
using json = nlohmann::ordered_json;

// Expected when a reply does not fit the shape of the record, such as an unlisted member, a
// missing provider or a negative count.
constexpr std::string_view kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
// Expected when the shape is right but a value breaks a rule, such as version 0 or an id of 129
// bytes.
constexpr std::string_view kUnsafe =
    "error: Provider availability could not be read safely. Refresh to try again.";

// The members stand in the order in which the command writes them, with unset ones spelled out as
// null, because accepted cases compare the result with the dump of this record. Dropping `resetAt`
// here would break those comparisons, since the output still writes it as null.
const json kIncident = {{"id", "inc-1"},
                        {"version", 1},
                        {"provider", "claude_code_cli"},
                        {"kind", "usage_limit"},
                        {"message", "The provider's usage limit has been reached."},
                        {"resetAt", nullptr},
                        {"observedAt", "2026-12-27T10:00:00Z"},
                        {"sourceRunId", nullptr},
                        {"modelScope", nullptr}};
const json kWindow = {{"kind", "five_hour"},
                      {"durationMinutes", 300},
                      {"usedPercent", 40.5},
                      {"resetsAt", "2026-12-27T15:00:00+02:00"}};
// The 0.0 has to come back as 0.0 and not as 0 for the full snapshot to match, so a number must
// keep the form in which it was sent. The half second in `checkedAt` has to be accepted and kept
// as well.
const json kUsage = {{"checkedAt", "2026-12-27T10:00:00.5Z"},
                     {"windows", {kWindow}},
                     {"budget", {{"currency", "USD"}, {"used", 0.0}, {"limit", 20.0}}}};
// 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. Passing it through a signed
// integer or a double would change its digits and fail the full snapshot case.
const json kCheck = {{"provider", "codex_cli"},
                     {"status", "limited"},
                     {"checkedAt", "2026-12-27T10:00:00Z"},
                     {"connectionRevision", 18446744073709551615u},
                     {"inconclusiveIncidentIds", {"inc-1"}},
                     {"usage", kUsage}};

// An ordered_json keeps an overwritten member in its place and appends a new one at the end.
// Adding `modelAliases` to kIncident therefore puts it right after `modelScope`, which is where
// the output has it.
json with(json value, const json& changes) {
  for (const auto& [key, v] : changes.items())
    value[key] = v;
  return value;
}
json without(json value, const char* member) {
  value.erase(member);
  return value;
}
// Unset `checks` leave `providerChecks` out, while an empty vector writes `[]`. These are separate
// cases, so a caller who wants the empty list must pass `std::vector<json>{}`; a plain `{}` would
// mean unset.
json snapshot(std::vector<json> incidents, std::optional<std::vector<json>> checks = {}) {
  json s = {{"incidents", incidents}, {"heldTaskCount", 2}, {"heldPlanCount", 0}};
  if (checks)
    s["providerChecks"] = *checks;
  return s;
}
json incident(const json& changes) {
  return snapshot({with(kIncident, changes)});
}
// Usage lives inside a check, so the change goes into kUsage, then kCheck, then a snapshot without
// incidents.
json usage(const json& changes) {
  return snapshot({}, std::vector<json>{with(kCheck, {{"usage", with(kUsage, changes)}})});
}
// The braces around the window make an array of one, which replaces the whole list in kUsage
// instead of adding to it.
json window(const json& changes) {
  return usage({{"windows", {with(kWindow, changes)}}});
}
json budget(const json& changes) {
  return usage({{"budget", with(kUsage["budget"], changes)}});
}

class ProviderAvailability : public external_agent_provider::testing::AgentServiceCommands {
 protected:
  ProviderAvailability() : AgentServiceCommands(bindings()) {}

  // Parsing the dump into plain nlohmann::json sorts the members by name, so the route holds them
  // in a different order from the fixture. A result equal to the fixture's own dump thus shows
  // that the writer sets the order itself.
  std::string get(const json& reply) {
    routes(nlohmann::json::array(
        {route("GET", "/providers/availability", 200, nlohmann::json::parse(reply.dump()))}));
    return call("get_provider_availability", nlohmann::json::object());
  }
};

TEST_F(ProviderAvailability, SnapshotsAreReadStrictlyAndHeldToTheIncidentAndCheckRules) {
  start();
  const std::string aliases(R"(["opus-4.1[1m]","sonnet"])");
  struct Case {
    const char* what;
    json reply;
    std::string_view expected;  // empty: the snapshot comes back as it was sent
  };
  // Limits are tested on both sides: ids of 128 and 129 bytes, source runs of 160 (4 for `run:`
  // plus 156 underscores) and 161, and 100.0 against 100.5 percent. The `[1m]` mark is accepted
  // after an alias name but not alone. Version 0 is unsafe, while 1.0 is already unreadable
  // because reading wants an integer.
  const std::vector<Case> cases = {
      {"a full snapshot", snapshot({kIncident}, std::vector<json>{kCheck}), {}},
      {"no provider checks", snapshot({kIncident}), {}},
      {"an empty list of checks", snapshot({}, std::vector<json>{}), {}},
      {"a spending sentence",
       incident({{"kind", "spending_limit"},
                 {"message", "The provider's spending limit has been reached."}}),
       {}},
      {"the other kind's sentence",
       incident({{"message", "The provider's spending limit has been reached."}}), kUnsafe},
      {"a trailing space", incident({{"message", "The provider's usage limit has been reached. "}}),
       kUnsafe},
      {"version 0", incident({{"version", 0}}), kUnsafe},
      {"an id of 128 bytes", incident({{"id", std::string(128, 'a')}}), {}},
      {"an id of 129 bytes", incident({{"id", std::string(129, 'a')}}), kUnsafe},
      {"an id with a dot", incident({{"id", "inc.1"}}), kUnsafe},
      {"aliases with a scope",
       incident({{"modelScope", "opus-4.1"}, {"modelAliases", json::parse(aliases)}}),
       {}},
      {"an alias that is only the wide-context mark",
       incident({{"modelScope", "opus"}, {"modelAliases", {"[1m]"}}}), kUnsafe},
      {"an alias in upper case", incident({{"modelScope", "opus"}, {"modelAliases", {"Opus"}}}),
       kUnsafe},
      {"aliases without a scope", incident({{"modelAliases", {"opus"}}}), kUnsafe},
      {"a scope in upper case", incident({{"modelScope", "Opus"}}), kUnsafe},
      {"a source run of 160 bytes",
       incident({{"sourceRunId", "run:" + std::string(156, '_')}}),
       {}},
      {"a source run of 161 bytes", incident({{"sourceRunId", std::string(161, 'r')}}), kUnsafe},
      {"a source run with a dot", incident({{"sourceRunId", "run.1"}}), kUnsafe},
      {"an observation time without offset", incident({{"observedAt", "2026-12-27T10:00:00"}}),
       kUnsafe},
      {"a reset date alone", incident({{"resetAt", "2026-12-27"}}), kUnsafe},
      {"three checks", snapshot({}, std::vector<json>{kCheck, kCheck, kCheck}), kUnsafe},
      {"a check time without offset",
       snapshot({}, std::vector<json>{with(kCheck, {{"checkedAt", "2026-12-27T10:00:00"}})}),
       kUnsafe},
      {"an inconclusive id with a slash",
       snapshot({}, std::vector<json>{with(kCheck, {{"inconclusiveIncidentIds", {"a/b"}}})}),
       kUnsafe},
      {"used at 100 percent", window({{"usedPercent", 100.0}}), {}},
      {"used past 100 percent", window({{"usedPercent", 100.5}}), kUnsafe},
      {"five windows", usage({{"windows", {kWindow, kWindow, kWindow, kWindow, kWindow}}}),
       kUnsafe},
      {"a window reset without offset", window({{"resetsAt", "2026-12-27T15:00:00"}}), kUnsafe},
      {"a budget limit of 0", budget({{"limit", 0}}), kUnsafe},
      {"a negative budget use", budget({{"used", -0.5}}), kUnsafe},
      {"a currency in lower case", budget({{"currency", "usd"}}), kUnsafe},
      {"a member nobody lists, in an incident", incident({{"note", "x"}}), kUnreadable},
      {"a member nobody lists, in a budget", budget({{"cents", 1}}), kUnreadable},
      {"a negative held task count", with(snapshot({}), {{"heldTaskCount", -1}}), kUnreadable},
      {"a version as a float", incident({{"version", 1.0}}), kUnreadable},
      {"a kind outside its list", incident({{"kind", "rate_limit"}}), kUnreadable},
      {"an incident without its provider", snapshot({without(kIncident, "provider")}), kUnreadable},
  };
  for (const auto& c : cases) {
    const std::string expected = c.expected.empty() ? c.reply.dump() : std::string(c.expected);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and `what` names the
    // one that failed.
    EXPECT_EQ(get(c.reply), expected) << c.what;
  }
}

TEST_F(ProviderAvailability, OptionalMembersWithoutValueAreWrittenAsTheRecordSays) {
  start();
  // Nulls where a member is written as null, the rest left out.
  const json sparse = {{"incidents", {without(without(kIncident, "resetAt"), "modelScope")}},
                       {"heldTaskCount", 0},
                       {"heldPlanCount", 0},
                       {"providerChecks",
                        {{{"provider", "codex_cli"},
                          {"status", "missing"},
                          {"checkedAt", "2026-12-27T10:00:00Z"},
                          {"usage",
                           {{"checkedAt", "2026-12-27T10:00:00Z"},
                            {"windows", {{{"kind", "primary"}, {"usedPercent", 1.5}}}},
                            {"budget", nullptr}}}}}}};
  // Missing and null are read alike, and the member decides how it is written. `resetAt` was
  // absent and returns as null in its usual place before `observedAt`; `budget` was null and is
  // left out. The absent `connectionRevision` and `modelAliases` stay out too.
  EXPECT_EQ(get(sparse),
            R"({"incidents":[{"id":"inc-1","version":1,"provider":"claude_code_cli",)"
            R"("kind":"usage_limit","message":"The provider's usage limit has been reached.",)"
            R"("resetAt":null,"observedAt":"2026-12-27T10:00:00Z","sourceRunId":null,)"
            R"("modelScope":null}],"heldTaskCount":0,"heldPlanCount":0,"providerChecks":[)"
            R"({"provider":"codex_cli","status":"missing","checkedAt":"2026-12-27T10:00:00Z",)"
            R"("usage":{"checkedAt":"2026-12-27T10:00:00Z","windows":[{"kind":"primary",)"
            R"("durationMinutes":null,"usedPercent":1.5,"resetsAt":null}]}}]})");
}

TEST_F(ProviderAvailability, ARefreshSendsForceAndAProviderOnlyWhenGiven) {
  // This call comes before start() on purpose of its result: without a running service the command
  // answers with an error instead of waiting. It also leaves no entry in sent(), which is compared
  // in full at the end.
  EXPECT_EQ(call("get_provider_availability", nlohmann::json::object()),
            "error: Sidecar connection is not ready.");
  start();
  routes(nlohmann::json::array({route("POST", "/providers/availability/refresh", 200,
                                      nlohmann::json::parse(snapshot({}).dump()))}));
  EXPECT_EQ(call("refresh_provider_availability", {{"force", false}}),
            R"({"incidents":[],"heldTaskCount":2,"heldPlanCount":0})");
  EXPECT_EQ(call("refresh_provider_availability", {{"force", true}, {"provider", "codex_cli"}}),
            R"({"incidents":[],"heldTaskCount":2,"heldPlanCount":0})");
  // `force` is required even when a provider is given, and provider names are case-sensitive, so
  // `Codex_cli` fails. Neither call may reach the service, which the exact two-entry list below
  // confirms.
  EXPECT_TRUE(
      call("refresh_provider_availability", {{"provider", "codex_cli"}}).starts_with("error: "));
  EXPECT_TRUE(call("refresh_provider_availability", {{"force", true}, {"provider", "Codex_cli"}})
                  .starts_with("error: "));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{
                R"(POST /providers/availability/refresh {"force":false})",
                R"(POST /providers/availability/refresh {"force":true,"provider":"codex_cli"})"}));
}

TEST(ProviderAvailabilityLine, OnlyAnExactChangeRecordWithPassingIncidentsIsAnEvent) {
  const json line = {{"type", "provider.availability.changed"},
                     {"incidents", {kIncident}},
                     {"checkFinished", "codex_cli"}};
  // The trailing newline of a line-based stream is accepted.
  auto changed = parse_provider_availability_event(line.dump() + "\n");
  ASSERT_TRUE(changed);
  // `type` serves to recognise the line and is not carried into the event.
  EXPECT_EQ(to_json(*changed).dump(),
            R"({"incidents":[)" + kIncident.dump() + R"(],"checkFinished":"codex_cli"})");
  // A null `connectionChanged` counts as not given, so it is absent from the event.
  auto bare = parse_provider_availability_event(
      R"({"type":"provider.availability.changed","incidents":[],"connectionChanged":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(to_json(*bare).dump(), R"({"incidents":[]})");

  // The doubled `incidents` is written as raw text because a json object built with with() would
  // overwrite the first value and lose the duplicate. An incident with version 0 refuses the whole
  // line, so the snapshot rules hold for events too.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"a content member as other lines carry", with(line, {{"content", {}}}).dump()},
      {"an incident that breaks the rule",
       with(line, {{"incidents", {with(kIncident, {{"version", 0}})}}}).dump()},
      {"another type", with(line, {{"type", "provider.availability.change"}}).dump()},
      {"a provider outside the two", with(line, {{"checkFinished", "gemini"}}).dump()},
      {"a member given twice",
       R"({"type":"provider.availability.changed","incidents":[],"incidents":[]})"},
  };
  for (const auto& [what, text] : refused)
    EXPECT_FALSE(parse_provider_availability_event(text)) << what;
}

}  // namespace
}  // namespace caldermoss::provider_availability
