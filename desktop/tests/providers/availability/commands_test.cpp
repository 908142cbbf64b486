/*
 * Checks the get and refresh commands from arguments to recorded request to returned text. The
 * fixture answers with route records, and sent() reads back what the service was asked, so a test
 * can compare both ends of a call. Replies are built as sorted nlohmann::json while the expected
 * results are literal text, which pins the member order of the output. Failing replies and
 * arguments must give an error sentence, and bad arguments must add no request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "providers/availability/availability.hpp"
#include "sent_requests.hpp"

namespace caldermoss::provider_availability {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The status is fixed at 200, so the failures tested here come from the body and not from the HTTP
// status.
json route(const char* method, const char* path, json body) {
  return {{"method", method}, {"path", path}, {"status", 200}, {"body", std::move(body)}};
}

// `resetAt` and `sourceRunId` are left out here and appear as null in kIncidentWritten. The
// version is 2^64 - 1, which survives only as an unsigned 64-bit integer.
const json kIncident = {{"id", "i1"},
                        {"version", 18446744073709551615ULL},
                        {"provider", "codex_cli"},
                        {"kind", "spending_limit"},
                        {"message", "The provider's spending limit has been reached."},
                        {"observedAt", "2026-12-27T10:00:00Z"},
                        {"modelScope", "gpt-5"},
                        {"modelAliases", {"gpt-5-codex"}}};
const std::string kIncidentWritten =
    R"({"id":"i1","version":18446744073709551615,"provider":"codex_cli","kind":"spending_limit",)"
    R"("message":"The provider's spending limit has been reached.","resetAt":null,)"
    R"("observedAt":"2026-12-27T10:00:00Z","sourceRunId":null,"modelScope":"gpt-5",)"
    R"("modelAliases":["gpt-5-codex"]})";

class AvailabilityCommands : public agent_activity::testing::ActivityService {
 protected:
  AvailabilityCommands() : ActivityService(bindings()) {}
  std::vector<std::string> sent() const { return onboarding::testing::sent_requests(service); }
};

TEST_F(AvailabilityCommands, SnapshotsArePassedOnAsReadAndTheRefreshSendsWhatWasAsked) {
  start();
  // The two routes get different bodies, with `providerChecks` only in the refresh reply, so each
  // expected text shows which reply its command read.
  const json bare = {{"incidents", {kIncident}}, {"heldTaskCount", 3}, {"heldPlanCount", 1}};
  json checked = bare;
  // The outer braces make the array, the next pair the check object and the innermost ones its
  // members. Removing a level would turn the list into a bare object.
  checked["providerChecks"] = {{{"provider", "claude_code_cli"},
                                {"status", "available"},
                                {"checkedAt", "2026-12-27T10:00:00Z"},
                                {"connectionRevision", 18446744073709551615ULL},
                                {"usage",
                                 {{"checkedAt", "2026-12-27T10:00:00Z"},
                                  {"windows",
                                   {{{"kind", "seven_day"}, {"usedPercent", 12.5}},
                                    {{"kind", "five_hour"}, {"usedPercent", 40}}}},
                                  {"budget", {{"currency", "USD"}, {"used", 0}, {"limit", 20}}}}}}};
  routes(json::array({route("GET", "/providers/availability", bare),
                      route("POST", "/providers/availability/refresh", checked)}));
  EXPECT_EQ(call("get_provider_availability", json::object()),
            R"({"incidents":[)" + kIncidentWritten + R"(],"heldTaskCount":3,"heldPlanCount":1})");
  // The windows keep the order of the reply, `seven_day` before `five_hour`, and are not sorted.
  // Numbers keep their form too: 12.5 stays a fraction, while 40, 0 and 20 stay whole.
  const std::string refreshed =
      R"({"incidents":[)" + kIncidentWritten +
      R"(],"heldTaskCount":3,"heldPlanCount":1,"providerChecks":[{"provider":"claude_code_cli",)"
      R"("status":"available","checkedAt":"2026-12-27T10:00:00Z",)"
      R"("connectionRevision":18446744073709551615,"usage":{"checkedAt":"2026-12-27T10:00:00Z",)"
      R"("windows":[{"kind":"seven_day","durationMinutes":null,"usedPercent":12.5,)"
      R"("resetsAt":null},{"kind":"five_hour","durationMinutes":null,"usedPercent":40,)"
      R"("resetsAt":null}],"budget":{"currency":"USD","used":0,"limit":20}}}]})";
  EXPECT_EQ(call("refresh_provider_availability", {{"force", false}}), refreshed);
  EXPECT_EQ(
      call("refresh_provider_availability", {{"force", true}, {"provider", "claude_code_cli"}}),
      refreshed);
  // An entry is method, path and body with spaces between, so the GET, which has no body, ends in
  // a space. A refresh without a provider sends no `provider` member at all, not a null.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /providers/availability ",
                        R"(POST /providers/availability/refresh {"force":false})",
                        R"(POST /providers/availability/refresh {"force":true,)"
                        R"("provider":"claude_code_cli"})",
                    }));
}

TEST_F(AvailabilityCommands, AnUnsafeOrUnreadableSnapshotIsNeverPassedOnInPart) {
  EXPECT_EQ(call("get_provider_availability", json::object()),
            "error: Sidecar connection is not ready.");
  start();
  // The first incident is valid and the second gets version 0. One bad incident has to refuse the
  // whole snapshot, so the good one must not be returned on its own.
  json unsafe = {{"incidents", {kIncident, kIncident}}, {"heldTaskCount", 0}, {"heldPlanCount", 0}};
  unsafe["incidents"][1]["version"] = 0;
  // The values are fine here; the unlisted `stale` member alone makes the reply unreadable.
  json unreadable = {
      {"incidents", json::array()}, {"heldTaskCount", 0}, {"heldPlanCount", 0}, {"stale", true}};
  routes(json::array({route("GET", "/providers/availability", unsafe),
                      route("POST", "/providers/availability/refresh", unreadable)}));
  EXPECT_EQ(call("get_provider_availability", json::object()),
            "error: Provider availability could not be read safely. Refresh to try again.");
  EXPECT_EQ(
      call("refresh_provider_availability", {{"force", true}}),
      "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  // Taken after the two calls above, which did reach the service, so the later comparison covers
  // the bad arguments alone.
  const std::size_t asked = sent().size();
  // The three argument sets have no `force`, a string in place of the boolean, and a provider name
  // that lacks its `_cli` ending.
  for (const auto& args : std::vector<ordered_json>{
           ordered_json::object(), {{"force", "yes"}}, {{"force", true}, {"provider", "codex"}}})
    EXPECT_TRUE(call("refresh_provider_availability", args).starts_with("error: invalid args `"))
        << args.dump();
  EXPECT_EQ(sent().size(), asked);
}

}  // namespace
}  // namespace caldermoss::provider_availability
