/*
 * Builds the JSON of a workflow reply from parts that agree with one another, for tests to edit
 * and feed to the readers. reply() joins view() and stored_source() at one revision,
 * reply_with_selection() moves that reply to source revision 1, and activity() supplies a part
 * that fits the result. reparse() and envelope() then give a value the form in which it arrives.
 * The builders return new values, so an edit in one test does not reach another.
 */
#pragma once

// A workflow reply that passes every check: a fresh import with no source chosen yet.

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::workflow_fixture {

using Json = nlohmann::ordered_json;

// The identifiers differ from one another, so a reference put in the wrong place does not match by
// chance.
inline const std::string kImport = "11111111-1111-4111-8111-111111111111";
inline const std::string kUi = "22222222-2222-4222-8222-222222222222";
inline const std::string kOperation = "33333333-3333-4333-8333-333333333333";
inline const std::string kOther = "44444444-4444-4444-8444-444444444444";
inline const std::string kSha = std::string(40, 'a');

// The revision is written into status, exploration, source, sourceOptions and analysis, which have
// to agree: an exploration at 2 beside the others at 3 is refused. The order of the members
// matters as well, because tests compare the dump of this value with the view written back.
inline Json view(std::uint64_t revision = 3) {
  return Json{
      {"status",
       {{"importRef", kImport},
        {"revision", revision},
        {"label", "Widget"},
        {"sourceLabel", nullptr},
        {"stage", "source"},
        {"status", "running"},
        {"stopRequested", false},
        {"discardPending", false},
        {"summary", "Choose a source for this import."},
        {"nextAction", "choose_source"},
        {"blocker", nullptr},
        {"capabilities", Json::array()},
        {"report", nullptr},
        {"continuationStatus", "not_required"},
        {"uiRef", kUi}}},
      {"implementation", "direct"},
      {"origin", "projects"},
      {"projectId", nullptr},
      {"exploration",
       {{"importRef", kImport},
        {"revision", revision},
        {"sourceRevision", 0},
        {"baselineSha", nullptr},
        {"attemptRef", nullptr},
        {"state", "not_started"},
        {"proposal", nullptr},
        {"blocker", nullptr},
        {"nextAction", "none"},
        {"canStart", false},
        {"canRetry", false},
        {"canReconcile", false}}},
      {"suggestionDecision", nullptr},
      {"source",
       {{"importRef", kImport},
        {"revision", revision},
        {"sourceRevision", 0},
        {"selection", nullptr},
        {"availability", "none"},
        {"suggestedGithubLocator", nullptr},
        {"suggestedSourceKind", nullptr},
        {"canSelect", true}}},
      {"sourceOptions",
       {{"importRef", kImport},
        {"revision", revision},
        {"sourceRevision", 0},
        {"inspection", nullptr},
        {"review", nullptr},
        {"reviewedDestination", nullptr},
        {"canInspect", false},
        {"canApprove", false},
        {"canAcquire", false},
        {"destinationReserved", false}}},
      {"copied", false},
      {"analysis",
       {{"importRef", kImport},
        {"revision", revision},
        {"sourceRevision", 0},
        {"baselineSha", nullptr},
        {"proposal", nullptr}}},
      {"activity", nullptr},
      {"draft", nullptr},
      {"environment", nullptr},
      {"environmentDecision", nullptr},
      {"followUp", nullptr},
      {"continuation",
       {{"status", "not_required"},
        {"decision", "pause"},
        {"taskId", nullptr},
        {"runId", nullptr},
        {"blocker", nullptr},
        {"decisionMutable", true},
        {"decisionRecorded", false},
        {"pmHandoffStatus", nullptr}}},
  };
}

// The reply's second record of the source. Its revision and source revision have to match those in
// the view, so both are changed together.
inline Json stored_source(std::uint64_t revision = 3) {
  return Json{{"importRef", kImport},
              {"revision", revision},
              {"sourceRevision", 0},
              {"selection", nullptr},
              {"nativeGeneration", nullptr},
              {"suggestedGithubLocator", nullptr},
              {"suggestedSourceKind", nullptr},
              {"canSelect", true}};
}

// copy is present as null because a reply without the member is refused. The operation members are
// left out, which is accepted.
inline Json reply(std::uint64_t revision = 3) {
  return Json{{"view", view(revision)}, {"source", stored_source(revision)}, {"copy", nullptr}};
}

// The reply with a GitHub repository chosen as source revision 1, so activity may be attached.
inline Json reply_with_selection() {
  Json r = reply();
  const Json selection{{"mode", "github"},
                       {"selectionRef", kOther},
                       {"selectionRevision", 1},
                       {"label", "acme/widget"},
                       {"reviewed", false}};
  // These four parts of the view carry a source revision. They move to 1 together with the stored
  // source and the selection's own selectionRevision, and the same selection goes into both
  // records.
  for (const char* part : {"exploration", "source", "sourceOptions", "analysis"})
    r["view"][part]["sourceRevision"] = 1;
  r["view"]["source"]["selection"] = selection;
  r["view"]["source"]["availability"] = "selected";
  r["source"]["sourceRevision"] = 1;
  r["source"]["selection"] = selection;
  return r;
}

// Import and source revision 1 match reply_with_selection(). The start time is taken as given, so
// a test can put in a text that is not a valid time.
inline Json activity(const std::string& started_at) {
  return Json{{"importRef", kImport},
              {"attemptRef", kOperation},
              {"sourceRevision", 1},
              {"projectionRevision", 1},
              {"state", "running"},
              {"message", nullptr},
              {"calls", Json::array({{{"callRef", kOther},
                                      {"startSequence", 1},
                                      {"label", "Reading the manifest"},
                                      {"target", nullptr},
                                      {"status", "running"},
                                      {"summary", nullptr},
                                      {"truncated", false},
                                      {"errorCode", nullptr},
                                      {"startedAt", started_at},
                                      {"endedAt", nullptr}}})},
              {"waitingReason", nullptr},
              {"outcome", nullptr},
              {"nextAction", "none"}};
}

// As the value arrives from a text: counts read as unsigned integers.
inline Json reparse(const Json& value) {
  // A literal 0 or 1 in the builders is stored as a signed integer; dumping and parsing turns it
  // into an unsigned one.
  return Json::parse(value.dump());
}

// Wraps a success; a refusal has ok false and an error in place of the result.
inline Json envelope(const Json& result) {
  return Json{{"ok", true}, {"result", result}};
}

}  // namespace caldermoss::workflow_fixture
