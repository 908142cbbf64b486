/*
 * Tests reading, rule checking and event parsing as plain functions, without a service or routes.
 * A reply body is built from small valid records, turned into text and passed through parse, read
 * and validate in that order; the step that refuses it decides whether the outcome is "unreadable"
 * or "unsafe". Event lines go through their own parser and are compared as written text, with
 * "none" for a refused line.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/availability/availability.hpp"

namespace caldermoss::provider_availability {
namespace {

using nlohmann::ordered_json;

// "unreadable", "unsafe" or "ok" for a reply body.
std::string outcome(const ordered_json& body) {
  // `json::parse` is not the nlohmann parser, as this file brings in only ordered_json by name.
  // Dumping first gives it text, the form in which a reply arrives.
  auto value = json::parse(body.dump());
  if (!value)
    return "unreadable";
  // Text that does not parse and a record that does not fit share one outcome, so a case cannot
  // tell these two apart.
  auto snapshot = read_snapshot(*value);
  if (!snapshot)
    return "unreadable";
  // Validation takes the typed snapshot, so it can run only after reading has succeeded. A value
  // that cannot be read never reaches the rules.
  auto valid = validate_snapshot(*snapshot);
  if (!valid) {
    // Checked in the helper, so each case expected to be unsafe also confirms the sentence without
    // repeating it in the table.
    EXPECT_EQ(valid.error(), kUnsafeSnapshotText);
    return "unsafe";
  }
  return "ok";
}

// The id mixes lower case, an underscore, a digit, a hyphen and a capital, and has to pass as it
// stands. Optional members are absent, so the cases below add just what they test.
const ordered_json kIncident = {{"id", "inc_1-A"},
                                {"version", 1},
                                {"provider", "claude_code_cli"},
                                {"kind", "usage_limit"},
                                {"message", "The provider's usage limit has been reached."},
                                {"observedAt", "2026-12-27T10:00:00Z"}};
// The time has a fraction and a numeric offset, a form that must be accepted as well as the plain
// `Z` used elsewhere.
const ordered_json kCheck = {{"provider", "codex_cli"},
                             {"status", "limited"},
                             {"checkedAt", "2026-12-27T10:00:00.250+01:00"}};
const ordered_json kWindow = {{"kind", "five_hour"}, {"usedPercent", 40}};

// Works on a copy, so the shared records stay the same from case to case. A change replaces the
// whole member: new `windows` take the place of the old list and are not merged with it.
ordered_json with(ordered_json record, const ordered_json& changes) {
  for (const auto& [key, value] : changes.items())
    record[key] = value;
  return record;
}
// The braces around the incident make it an array of one; the record takes a list even for a
// single incident.
ordered_json snapshot_of(ordered_json incident) {
  return {{"incidents", {std::move(incident)}}, {"heldTaskCount", 2}, {"heldPlanCount", 0}};
}
// Expects a list, so callers put even one check in braces. The empty case uses
// `ordered_json::array()`, because empty braces would give null and not `[]`. The incident stays
// valid, which leaves the checks as the reason for a refusal.
ordered_json snapshot_with_checks(ordered_json checks) {
  return with(snapshot_of(kIncident), {{"providerChecks", std::move(checks)}});
}
// Starts from a valid usage with one window, so a budget case needs to pass only the budget.
ordered_json usage_of(ordered_json changes) {
  return with({{"checkedAt", "2026-12-27T10:00:00Z"}, {"windows", {kWindow}}}, changes);
}
ordered_json snapshot_with_usage(ordered_json usage) {
  return snapshot_with_checks({with(kCheck, {{"usage", std::move(usage)}})});
}

TEST(AvailabilityRules, IncidentsAndChecksAreCheckedWhole) {
  // 160 bytes is the longest source run accepted; the case that appends one more `r` makes 161 and
  // is refused.
  const std::string allowed_run(160, 'r');
  struct Case {
    const char* what;
    ordered_json body;
    const char* expected;
  };
  // The last group fails at reading, before any rule applies. A window length of 4294967296 is
  // 2^32, one more than an unsigned 32-bit integer holds, so it is unreadable and not unsafe, just
  // like a held count of -1. By contrast, 100.5 percent and a budget limit of 0 can be read and
  // then break a rule. A null `modelScope` counts as no scope, so aliases beside it are refused.
  const std::vector<Case> cases = {
      // Incidents.
      {"a usage incident with its sentence", snapshot_of(kIncident), "ok"},
      {"a spending incident with its sentence",
       snapshot_of(
           with(kIncident, {{"kind", "spending_limit"},
                            {"message", "The provider's spending limit has been reached."}})),
       "ok"},
      {"the other kind's sentence",
       snapshot_of(
           with(kIncident, {{"message", "The provider's spending limit has been reached."}})),
       "unsafe"},
      {"its sentence with a trailing space",
       snapshot_of(with(kIncident, {{"message", "The provider's usage limit has been reached. "}})),
       "unsafe"},
      {"version 0", snapshot_of(with(kIncident, {{"version", 0}})), "unsafe"},
      {"an id with a dot", snapshot_of(with(kIncident, {{"id", "inc.1"}})), "unsafe"},
      {"an id of 129 bytes", snapshot_of(with(kIncident, {{"id", std::string(129, 'a')}})),
       "unsafe"},
      {"an observation without offset",
       snapshot_of(with(kIncident, {{"observedAt", "2026-12-27T10:00:00"}})), "unsafe"},
      {"a reset that is a date alone", snapshot_of(with(kIncident, {{"resetAt", "2026-12-27"}})),
       "unsafe"},
      {"a scope with aliases, one marked long-context",
       snapshot_of(with(kIncident, {{"modelScope", "opus-4.1"},
                                    {"modelAliases", {"opus", "claude-opus-4-1[1m]"}}})),
       "ok"},
      {"an alias that is only the marker",
       snapshot_of(with(kIncident, {{"modelScope", "opus"}, {"modelAliases", {"[1m]"}}})),
       "unsafe"},
      {"an alias in upper case",
       snapshot_of(with(kIncident, {{"modelScope", "opus"}, {"modelAliases", {"Opus"}}})),
       "unsafe"},
      {"aliases without a scope",
       snapshot_of(with(kIncident, {{"modelScope", nullptr}, {"modelAliases", {"opus"}}})),
       "unsafe"},
      {"a scope in upper case", snapshot_of(with(kIncident, {{"modelScope", "Opus"}})), "unsafe"},
      {"a source run of 160 allowed bytes",
       snapshot_of(with(kIncident, {{"sourceRunId", allowed_run}})), "ok"},
      {"a source run of 161 bytes",
       snapshot_of(with(kIncident, {{"sourceRunId", allowed_run + "r"}})), "unsafe"},
      {"a source run with a dot", snapshot_of(with(kIncident, {{"sourceRunId", "run:a.b"}})),
       "unsafe"},
      // Checks and usage.
      {"no checks", snapshot_of(kIncident), "ok"},
      {"an empty list of checks", snapshot_with_checks(ordered_json::array()), "ok"},
      {"three checks", snapshot_with_checks({kCheck, kCheck, kCheck}), "unsafe"},
      {"a check time without offset",
       snapshot_with_checks({with(kCheck, {{"checkedAt", "2026-12-27T10:00:00"}})}), "unsafe"},
      {"an inconclusive id with a space",
       snapshot_with_checks({with(kCheck, {{"inconclusiveIncidentIds", {"a b"}}})}), "unsafe"},
      {"a window at 100 percent",
       snapshot_with_usage(usage_of({{"windows", {with(kWindow, {{"usedPercent", 100}})}}})), "ok"},
      {"a window past 100 percent",
       snapshot_with_usage(usage_of({{"windows", {with(kWindow, {{"usedPercent", 100.5}})}}})),
       "unsafe"},
      {"five windows",
       snapshot_with_usage(usage_of({{"windows", {kWindow, kWindow, kWindow, kWindow, kWindow}}})),
       "unsafe"},
      {"a window reset without offset",
       snapshot_with_usage(
           usage_of({{"windows", {with(kWindow, {{"resetsAt", "2026-12-27T11:00:00"}})}}})),
       "unsafe"},
      {"nothing spent of a budget",
       snapshot_with_usage(
           usage_of({{"budget", {{"currency", "EUR"}, {"used", 0}, {"limit", 20}}}})),
       "ok"},
      {"a budget without a limit",
       snapshot_with_usage(
           usage_of({{"budget", {{"currency", "EUR"}, {"used", 1}, {"limit", 0}}}})),
       "unsafe"},
      {"a currency in lower case",
       snapshot_with_usage(
           usage_of({{"budget", {{"currency", "eur"}, {"used", 1}, {"limit", 2}}}})),
       "unsafe"},
      // Reading, which comes before the rules.
      {"a member nobody lists in an incident", snapshot_of(with(kIncident, {{"note", "x"}})),
       "unreadable"},
      {"a member nobody lists in a window",
       snapshot_with_usage(usage_of({{"windows", {with(kWindow, {{"label", "x"}})}}})),
       "unreadable"},
      {"a negative held count", with(snapshot_of(kIncident), {{"heldTaskCount", -1}}),
       "unreadable"},
      {"a window length past 32 bits",
       snapshot_with_usage(
           usage_of({{"windows", {with(kWindow, {{"durationMinutes", 4294967296LL}})}}})),
       "unreadable"},
      {"a version that is not an integer", snapshot_of(with(kIncident, {{"version", 1.5}})),
       "unreadable"},
      {"a provider outside the two", snapshot_of(with(kIncident, {{"provider", "codex"}})),
       "unreadable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.body), c.expected) << c.what;
}

TEST(AvailabilityRules, OnlyAnExactChangeRecordWithSoundIncidentsBecomesAnEvent) {
  const std::string incident = kIncident.dump();
  // Turns a refused line into "none", which no written event can equal, as those start with a
  // brace. Accepted and refused lines can then be compared in the same way.
  const auto event_of = [](const std::string& line) -> std::string {
    auto changed = parse_provider_availability_event(line);
    return changed ? to_json(*changed).dump() : "none";
  };
  // Spaces before and after the record are accepted. The incident gains null for `resetAt`,
  // `sourceRunId` and `modelScope`, the same form that a snapshot has.
  EXPECT_EQ(event_of(R"( {"type":"provider.availability.changed","incidents":[)" + incident +
                     R"(],"checkFinished":"codex_cli"} )"),
            R"({"incidents":[{"id":"inc_1-A","version":1,"provider":"claude_code_cli",)"
            R"("kind":"usage_limit","message":"The provider's usage limit has been reached.",)"
            R"("resetAt":null,"observedAt":"2026-12-27T10:00:00Z","sourceRunId":null,)"
            R"("modelScope":null}],"checkFinished":"codex_cli"})");
  // An empty incident list is still an event, and a null `connectionChanged` is dropped from it.
  EXPECT_EQ(event_of(R"({"type":"provider.availability.changed","incidents":[],)"
                     R"("connectionChanged":null})"),
            R"({"incidents":[]})");
  // Each line differs from a valid one in a single way: an unlisted member, an incident with
  // version 0, no `incidents`, `incidents` twice, a second value after the record, and a type that
  // lacks its last letter. The `{}` after the record shows that the parser must take the whole
  // line and not stop at the first complete object.
  for (const std::string& line : std::vector<std::string>{
           R"({"type":"provider.availability.changed","incidents":[],"content":{}})",
           R"({"type":"provider.availability.changed","incidents":[)" +
               with(kIncident, {{"version", 0}}).dump() + "]}",
           R"({"type":"provider.availability.changed"})",
           R"({"type":"provider.availability.changed","incidents":[],"incidents":[]})",
           R"({"type":"provider.availability.changed","incidents":[]} {})",
           R"({"type":"provider.availability.change","incidents":[]})",
       })
    EXPECT_EQ(event_of(line), "none") << line;
}

}  // namespace
}  // namespace caldermoss::provider_availability
