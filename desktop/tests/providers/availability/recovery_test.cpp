/*
 * Exercises the two task recovery commands: one sends a chosen provider for a task, the other
 * fetches the recovery view. A choice is checked before it is sent, with one error sentence for
 * identifiers and another for versions, scope and model. Tests change a member of a valid task or
 * plan input and then compare both the answer and the recorded requests. Recovery results are read
 * strictly, while the view is returned as it came.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_service.hpp"
#include "providers/availability/availability.hpp"

namespace caldermoss::provider_availability {
namespace {

using json = nlohmann::ordered_json;

// Covers the task id, the source run id and the request id.
constexpr std::string_view kIdText =
    "error: The recovery identifier is invalid. Refresh before continuing.";
// Covers bad version stamps as well as a scope, plan version and model that do not fit together.
constexpr std::string_view kStaleText =
    "error: The task recovery is stale. Refresh the task before continuing.";
constexpr std::string_view kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// A version stamp is 64 hexadecimal digits; 63, 65 or a `g` at the end is refused below.
const std::string kStamp(64, 'a');
const json kTaskInput = {
    {"targetProvider", "codex_cli"}, {"targetVersion", kStamp},   {"scope", "task"},
    {"sourceRunId", "run_1"},        {"recoveryVersion", kStamp}, {"idempotencyId", "req-1"}};
// `planVersion` uses capital F, so upper-case digits must pass. The member order matters, because
// a sent body is compared with the dump of this record.
const json kPlanInput = {{"targetProvider", "claude_code_cli"},
                         {"targetVersion", kStamp},
                         {"planVersion", std::string(64, 'F')},
                         {"scope", "plan"},
                         {"sourceRunId", "run_1"},
                         {"recoveryVersion", kStamp},
                         {"idempotencyId", "req-1"}};

json with(json value, const json& changes) {
  for (const auto& [key, v] : changes.items())
    value[key] = v;
  return value;
}

class TaskProviderRecovery : public external_agent_provider::testing::AgentServiceCommands {
 protected:
  TaskProviderRecovery() : AgentServiceCommands(bindings()) {}

  std::string recover(const std::string& task, const json& input) {
    return call("recover_task_provider", json{{"taskId", task}, {"input", input}});
  }
};

TEST_F(TaskProviderRecovery, AnInputOfTheWrongFormIsRefusedBeforeAnythingIsSent) {
  start();
  struct Case {
    const char* what;
    std::string task;
    json input;
    std::string_view expected;
  };
  // When several members are bad, the identifier decides: `run 1` beside the version `x` gives the
  // identifier sentence, not the stale one. A plan version and plan scope must come together, and
  // a target model may not accompany them.
  const std::vector<Case> cases = {
      {"a task id of 129 bytes", std::string(129, 't'), kTaskInput, kIdText},
      {"an empty task id", "", kTaskInput, kIdText},
      {"a task id with a slash", "a/b", kTaskInput, kIdText},
      {"a task id with a dot", "a.b", kTaskInput, kIdText},
      {"a bad run id beside bad versions", "t1",
       with(kTaskInput, {{"sourceRunId", "run 1"}, {"recoveryVersion", "x"}}), kIdText},
      {"a bad request id", "t1", with(kTaskInput, {{"idempotencyId", ""}}), kIdText},
      {"a version of 63 digits", "t1",
       with(kTaskInput, {{"recoveryVersion", std::string(63, 'a')}}), kStaleText},
      {"a version of 65 digits", "t1", with(kTaskInput, {{"targetVersion", std::string(65, 'a')}}),
       kStaleText},
      {"a version with a letter past f", "t1",
       with(kTaskInput, {{"targetVersion", std::string(63, 'a') + "g"}}), kStaleText},
      {"plan scope without a plan version", "t1", with(kTaskInput, {{"scope", "plan"}}),
       kStaleText},
      {"task scope with a plan version", "t1", with(kPlanInput, {{"scope", "task"}}), kStaleText},
      {"a model beside a plan version", "t1", with(kPlanInput, {{"targetModelId", "gpt"}}),
       kStaleText},
      {"a blank model", "t1", with(kTaskInput, {{"targetModelId", "   "}}), kStaleText},
      {"a model of 201 bytes", "t1", with(kTaskInput, {{"targetModelId", std::string(201, 'm')}}),
       kStaleText},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recover(c.task, c.input), c.expected) << c.what;
  EXPECT_TRUE(recover("t1", with(kTaskInput, {{"extra", 1}})).starts_with("error: "));
  // The service is running, so an empty list means the inputs were stopped by the checks and not
  // by a missing connection.
  EXPECT_TRUE(sent().empty());
}

TEST_F(TaskProviderRecovery, AValidChoiceIsSentInOrderAndTheResultReadStrictly) {
  start();
  // 128 bytes is the longest task id accepted, one less than the refused case above; the model of
  // 200 bytes below sits at its limit in the same way.
  const std::string task(128, 'T');
  const std::string path = "/tasks/" + task + "/provider-recovery";
  routes(nlohmann::json::array(
      {route("POST", path, 200, {{"scope", "task"}, {"runIds", {"r2"}}, {"message", nullptr}})}));
  // The null model is treated as not given and is missing from the first body below. The null
  // `message` in the reply likewise drops out of the result.
  EXPECT_EQ(recover(task, with(kTaskInput, {{"targetModelId", nullptr}})),
            R"({"scope":"task","runIds":["r2"]})");
  // The same reply answers this plan input, so the result carries the reply's scope, `task`, and
  // not the one that was asked for.
  EXPECT_EQ(recover(task, kPlanInput), R"({"scope":"task","runIds":["r2"]})");
  EXPECT_EQ(recover(task, with(kTaskInput, {{"targetModelId", std::string(200, 'm')}})),
            R"({"scope":"task","runIds":["r2"]})");
  const auto bodies = sent();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "POST " + path + " " + R"({"targetProvider":"codex_cli","targetVersion":")" +
                           kStamp +
                           R"(","scope":"task","sourceRunId":"run_1","recoveryVersion":")" +
                           kStamp + R"(","idempotencyId":"req-1"})");
  EXPECT_EQ(bodies[1], "POST " + path + " " + kPlanInput.dump());

  // One reply has an unlisted member and the other a scope outside the known values; either makes
  // the result unreadable.
  for (const nlohmann::json& reply :
       {nlohmann::json{{"scope", "task"}, {"runIds", nlohmann::json::array()}, {"extra", 1}},
        nlohmann::json{{"scope", "everything"}, {"runIds", nlohmann::json::array()}}}) {
    routes(nlohmann::json::array({route("POST", path, 200, reply)}));
    EXPECT_EQ(recover(task, kTaskInput), kUnreadable) << reply.dump();
  }
}

TEST_F(TaskProviderRecovery, TheRecoveryViewPassesThroughWhateverItIs) {
  EXPECT_EQ(call("get_task_provider_recovery", json{{"taskId", "t1"}}),
            "error: Sidecar connection is not ready.");
  start();
  // An object, an array and a bare number all come back as their own dump. The null `incident` is
  // kept, unlike the null `message` of a recovery result.
  for (const nlohmann::json& view : {nlohmann::json{{"taskId", "t1"}, {"incident", nullptr}},
                                     nlohmann::json::array({1, "two"}), nlohmann::json(3)}) {
    routes(nlohmann::json::array({route("GET", "/tasks/t1/provider-recovery", 200, view)}));
    EXPECT_EQ(call("get_task_provider_recovery", json{{"taskId", "t1"}}), view.dump());
  }
  EXPECT_EQ(call("get_task_provider_recovery", json{{"taskId", "t/1"}}), kIdText);
  // Three requests for three views: the call before start() and the one with `t/1` added none.
  EXPECT_EQ(sent().size(), 3u);
}

}  // namespace
}  // namespace caldermoss::provider_availability
