/*
 * Checks the parsers that turn one line of sidecar output into a typed event, and the bodies that
 * answer an environment request. A line must be a single JSON object with the exact type name and
 * well-formed required members; otherwise the parser returns nothing. Plan run lines become a
 * record written in fixed order, while capacity lines are passed on whole with their members
 * sorted. Environment requests can arrive as a line or from the pending queue, and the two readers
 * differ in strictness: the queue accepts entries that the line parser would refuse.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tasks/execution/task_execution.hpp"
#include "tasks/plan_run_events/plan_run_events.hpp"
#include "tasks/run_environment/task_run_environment.hpp"

namespace caldermoss::tasks {
namespace {

using json::Value;

// Out of order on purpose, with an unknown content member, an empty id and no planRunId. The
// snapshot lists b before a, so the test can see what happens to its order.
const std::string kPlanLine =
    R"({"createdAt":"t","snapshot":{"state":"running","counts":{"b":1,"a":2}},"content":"x",)"
    R"("projectId":"p","eventType":"started","id":"","type":"execution_plan_run.event"})";

// Trailing whitespace, including a carriage return, does not spoil the line. The envelope follows
// the record's order, with planRunId as null when absent, while the members inside the snapshot
// come out sorted by name.
TEST(PlanRunLine, BecomesTheEventInItsFixedOrder) {
  auto event = plan_run_events::parse_sidecar_execution_plan_run_line(kPlanLine + " \r");
  ASSERT_TRUE(event);
  EXPECT_EQ(
      to_json(*event).dump(),
      R"({"type":"execution_plan_run.event","id":"","eventType":"started","projectId":"p",)"
      R"("planRunId":null,"snapshot":{"counts":{"a":2,"b":1},"state":"running"},"createdAt":"t"})");
}

TEST(PlanRunLine, RefusesLinesOutsideItsEnvelope) {
  // In turn: a capital in the type, a space after it, no snapshot, a number as createdAt, a null
  // projectId, a repeated projectId, and text after the object. The repeat is refused because it
  // leaves open which project is meant.
  const std::string bad[] = {
      R"({"type":"Execution_plan_run.event","id":"","eventType":"e","projectId":"p","snapshot":null,"createdAt":"t"})",
      R"({"type":"execution_plan_run.event ","id":"","eventType":"e","projectId":"p","snapshot":null,"createdAt":"t"})",
      R"({"type":"execution_plan_run.event","id":"","eventType":"e","projectId":"p","createdAt":"t"})",
      R"({"type":"execution_plan_run.event","id":"","eventType":"e","projectId":"p","snapshot":1,"createdAt":2})",
      R"({"type":"execution_plan_run.event","id":"","eventType":"e","projectId":null,"snapshot":1,"createdAt":"t"})",
      R"({"type":"execution_plan_run.event","id":"","eventType":"e","projectId":"p","projectId":"q","snapshot":1,"createdAt":"t"})",
      kPlanLine + "x",
  };
  for (const auto& line : bad)
    EXPECT_FALSE(plan_run_events::parse_sidecar_execution_plan_run_line(line)) << line;
  // A repeat inside the snapshot keeps its last value instead.
  auto nested = plan_run_events::parse_sidecar_execution_plan_run_line(
      R"({"type":"execution_plan_run.event","id":"i","eventType":"e","projectId":"p",)"
      R"("planRunId":"r","snapshot":{"a":1,"a":2},"createdAt":"t"})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(to_json(*nested)["snapshot"].dump(), R"({"a":2})");
  // planRunId is null in the first test because it was absent; given a value, it is passed
  // through.
  EXPECT_EQ(to_json(*nested)["planRunId"], "r");
}

// Nothing is dropped here: the extra member survives, and names are sorted at both levels. An
// empty snapshot object is enough.
TEST(CapacityLine, PassesAChangedSnapshotOnWhole) {
  auto value = task_execution::parse_sidecar_task_execution_capacity_line(
      R"({"type":"task_execution_capacity.event","eventType":"task_execution_capacity.changed",)"
      R"("snapshot":{},"id":"","createdAt":"now","extra":{"z":1,"y":2}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(
      value->dump(),
      R"({"createdAt":"now","eventType":"task_execution_capacity.changed",)"
      R"("extra":{"y":2,"z":1},"id":"","snapshot":{},"type":"task_execution_capacity.event"})");
  // These two members are right in all the lines below, so each refusal comes from the part that
  // varies.
  const std::string base = R"("type":"task_execution_capacity.event","createdAt":"now")";
  // The first case puts the type's name in eventType. The others show that snapshot must be
  // present and an object, since null and an array are both refused, and that id must be a string.
  for (const std::string& rest :
       {std::string(R"("eventType":"task_execution_capacity.event","snapshot":{},"id":"")"),
        std::string(R"("eventType":"task_execution_capacity.changed","snapshot":null,"id":"")"),
        std::string(R"("eventType":"task_execution_capacity.changed","snapshot":[],"id":"")"),
        std::string(R"("eventType":"task_execution_capacity.changed","id":"")"),
        std::string(R"("eventType":"task_execution_capacity.changed","snapshot":{},"id":7)")}) {
    const std::string line = "{" + base + "," + rest + "}";
    EXPECT_FALSE(task_execution::parse_sidecar_task_execution_capacity_line(line)) << line;
  }
}

using task_run_environment::parse_task_run_project_environment_requested;

// Leaves out secretRevision, which the caller supplies. A name already written here, such as
// requestId, becomes a repeated member when passed in.
std::string request_line(const std::string& members) {
  return R"({"type":"task_run.project_environment_requested","requestId":"q","runId":"r",)"
         R"("projectId":"p","attemptCount":2,)" +
         members + "}";
}

// Member order and unknown members do not matter, and zero is valid for both numbers. The run id
// keeps its surrounding spaces.
TEST(EnvironmentRequestLine, AcceptsOnlyRequestsItCanDeliver) {
  auto ok = parse_task_run_project_environment_requested(
      R"({"extra":[1],"secretRevision":0,"attemptCount":0,"projectId":"p",)"
      R"("runId":" r ","requestId":"q","type":"task_run.project_environment_requested"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->run_id, " r ");
  EXPECT_EQ(ok->attempt_count, 0u);

  // A revision must be a non-negative integer, and 2.0 fails because it is written as a fraction.
  // Ids may not be empty or blank, no member may repeat, and attemptCount must be present and fit
  // in 32 bits, so 4294967296 is one too many.
  const std::string bad[] = {
      request_line(R"("secretRevision":-1)"),
      request_line(R"("secretRevision":2.0)"),
      request_line(R"("secretRevision":1,"requestId":"x")"),
      R"({"type":"task_run.project_environment_requested","requestId":"   ","runId":"r","projectId":"p","attemptCount":1,"secretRevision":1})",
      R"({"type":"task_run.project_environment_requested","requestId":"q","runId":"r","projectId":"","attemptCount":1,"secretRevision":1})",
      R"({"type":"task_run.project_environment_requested","requestId":"q","runId":"r","projectId":"p","attemptCount":4294967296,"secretRevision":1})",
      R"({"type":"task_run.project_environment_requested","requestId":"q","runId":"r","projectId":"p","secretRevision":1})",
      R"({"type":"Task_run.project_environment_requested","requestId":"q","runId":"r","projectId":"p","attemptCount":1,"secretRevision":1})",
      request_line(R"("secretRevision":1)") + " x",
  };
  for (const auto& line : bad)
    EXPECT_FALSE(parse_task_run_project_environment_requested(line)) << line;
}

// An object without requests is an empty queue, not an error.
TEST(PendingQueue, DeliversEntriesAsTheyAreListed) {
  auto empty = task_run_environment::read_pending_queue(Value::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto listed = task_run_environment::read_pending_queue(Value::parse(
      R"({"requests":[{"requestId":" ","runId":"r","projectId":"p","attemptCount":3,"secretRevision":-4,"x":1}]})"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The blank request id and the revision of -4 would both be refused on a line but pass here. The
  // entry carries no type, so the reader fills it in.
  EXPECT_EQ(listed->at(0), (task_run_environment::TaskRunProjectEnvironmentRequestedEvent{
                               "task_run.project_environment_requested", " ", "r", "p", 3, -4}));
  // An entry without attemptCount fails the whole read; it is not skipped.
  EXPECT_FALSE(task_run_environment::read_pending_queue(Value::parse(
      R"({"requests":[{"requestId":"q","runId":"r","projectId":"p","secretRevision":1}]})")));
}

TEST(EnvironmentReports, ListValuesByNameAndEscapeThem) {
  const task_run_environment::TaskRunProjectEnvironmentRequestedEvent request{
      "task_run.project_environment_requested", "q\"1", "r", "p", 1, 5};
  // b goes in before A, yet the report lists A first, since upper-case letters sort before
  // lower-case ones.
  project_secrets::service::SecretValues values;
  values.emplace("b", secret::SecretString::copy_of("two\nlines"));
  values.emplace("A", secret::SecretString::copy_of("back\\slash \xC3\xA9"));
  const auto body = task_run_environment::materialized_report(request, values, 5);
  EXPECT_EQ(body.reveal(),
            R"({"requestId":"q\"1","runId":"r","projectId":"p","projectEnv":{"A":"back\\slash )"
            "\xC3\xA9"
            R"(","b":"two\u000alines"},"secretRevision":5})");
  // Reading the report back gives the original text, which shows that the escape is valid JSON.
  EXPECT_EQ(Value::parse(body.reveal())["projectEnv"]["b"], "two\nlines");
  // The failure report names the request alone, with neither values nor a revision. The preflight
  // body adds the revision and has its members sorted.
  EXPECT_EQ(task_run_environment::failed_report(request).dump(),
            R"({"requestId":"q\"1","runId":"r","projectId":"p"})");
  EXPECT_EQ(task_run_environment::preflight_body(request).dump(),
            R"({"projectId":"p","requestId":"q\"1","runId":"r","secretRevision":5})");
}

}  // namespace
}  // namespace caldermoss::tasks
