// The agent bundle views as read from the agent service and written for the page: every member
// in its record's order, absent ones as null, free-form values re-sorted, and any fault of type
// or enumeration rejecting the whole reply.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/bundles/instruction_bundles/instruction_bundles.hpp"
#include "agents/bundles/migration_audit/migration_audit.hpp"
#include "agents/bundles/prompt_renderer/prompt_renderer.hpp"
#include "agents/bundles/run_context_materializer/run_context_materializer.hpp"

namespace caldermoss::agent_bundles {
namespace {

using json::Value;
using Pointer = Value::json_pointer;

// One change to a valid reply: a member set (or added), or removed when `value` is absent.
struct Change {
  // Printed when the expectation on this change fails, so the output tells which row of the table
  // was accepted.
  const char* why;
  // JSON pointer from the root of the reply. Array elements are addressed by index, so the fixture
  // must already hold the element that a path such as /items/0/localTargets/0 goes through.
  const char* pointer;
  // Absent and JSON null are different changes: std::nullopt takes the member out, while
  // Value(nullptr) leaves it in place holding null. Required members are tested both ways.
  std::optional<Value> value;
};

// Works on its own copy of the reply, so the shared constants stay intact and each row of a table
// is tried alone, never on top of the previous fault.
Value changed(Value base, const Change& change) {
  // Splitting the path into parent and last token is what makes removal possible below. For a
  // top-level path such as /validationErrors the parent is the empty pointer, which stands for the
  // whole document.
  const Pointer at(change.pointer);
  // Assigning through a pointer creates a member that is not there yet. The row for
  // /bundles/0/legacySourceType relies on this, because the fixture bundle has no such member. The
  // removal branch erases by key, so it suits object members and not array elements.
  if (change.value)
    base[at] = *change.value;
  else
    base[at.parent_pointer()].erase(at.back());
  return base;
}

// Folds both outcomes into one value: an object when the reply was read, a string when it was
// refused. A test can then compare the dump, where a refusal shows its reason in the failure
// output, or just ask which of the two kinds came back.
Value bundle_status_read(const Value& value) {
  auto status = instruction_bundles::read_bundle_status(value);
  return status ? to_json(*status) : Value("unreadable: " + status.error().message);
}

// Mixes the cases a skill has to get through: optional members such as version and references are
// missing, agentOnly is no member of the written record, and dependencyReadiness holds a string to
// show that its shape is not checked. The nested compatibility keys are out of order at both
// levels.
const Value kSkill = Value::parse(R"({
  "ref":"forvale/pdf","skillId":"pdf","namespace":"forvale","title":"PDF","description":"d",
  "providerCompatibility":["codex_cli","openai_realtime_voice"],"requiredToolRefs":["read"],
  "dependencyReadiness":"not an object","compatibility":{"z":1,"a":{"y":2,"b":3}},"agentOnly":1})");

// The figures disagree with the lists on purpose of the checks below: bundleCount is 4294967295,
// the largest unsigned 32-bit value, beside a single bundle, and that bundle claims 9 skills with
// one reference and no summaries. Reading must neither recount them nor look up the reference
// "nowhere". The member named extra has to disappear on writing.
const Value kBundleStatus = Value::parse(R"({
  "status":"validation_failed","bundleCount":4294967295,"skillCount":0,"invalidCount":1,
  "fileProcessorReady":true,"planningAgentReady":false,"pmChatReady":true,
  "voiceBundleReady":false,"skillRegistry":{"b":1,"a":2},"lastError":"one file is broken",
  "bundles":[{"name":"fp","displayName":"File processor","profile":"cli_agent",
    "localTargets":["openai_realtime_voice"],"assignable":true,"isDefault":false,
    "toolRefs":[],"skillRefs":["nowhere"],"skillSummaries":[],"skillCount":9,
    "outputContract":{"kind":"final_tool_call"},"extra":true}],
  "skills":[],
  "validationErrors":[{"filePath":"a.md","fieldName":"title","message":"empty"}]})");

// Compares serialized text rather than single members, so a member that is missing, added or out
// of place fails as surely as a wrong value.
TEST(InstructionBundleStatusRecord, WrittenInFullInTheRecordsOrder) {
  // The skill is added to a copy because the shared fixture keeps its skills list empty; the fault
  // test puts the same skill in a different list.
  Value status = kBundleStatus;
  status["skills"].push_back(kSkill);
  // Three treatments meet here. Absent optional members such as sourceRoot and finalToolRef appear
  // as null, unknown ones such as extra and agentOnly are gone, and free-form objects come out
  // with sorted keys at every depth: {"z":1,"a":{"y":2,"b":3}} becomes {"a":{"b":3,"y":2},"z":1}.
  EXPECT_EQ(bundle_status_read(status).dump(),
            R"({"status":"validation_failed","sourceRoot":null,"bundleCount":4294967295,)"
            R"("skillCount":0,"invalidCount":1,"fileProcessorReady":true,)"
            R"("planningAgentReady":false,"pmChatReady":true,"voiceBundleReady":false,)"
            R"("skillRegistry":{"a":2,"b":1},"bundles":[{"name":"fp",)"
            R"("displayName":"File processor","profile":"cli_agent","legacySourceType":null,)"
            R"("localTargets":["openai_realtime_voice"],"assignable":true,"isDefault":false,)"
            R"("toolRefs":[],"skillRefs":["nowhere"],"skillSummaries":[],"skillCount":9,)"
            R"("outputContract":{"kind":"final_tool_call","finalToolRef":null},)"
            R"("migrationClassification":null,"dependencyReadiness":null}],)"
            R"("skills":[{"ref":"forvale/pdf","skillId":"pdf","namespace":"forvale",)"
            R"("title":"PDF","description":"d","version":null,"sourcePath":null,)"
            R"("metadataPath":null,"references":null,"compatibility":{"a":{"b":3,"y":2},"z":1},)"
            R"("providerCompatibility":["codex_cli","openai_realtime_voice"],)"
            R"("requiredToolRefs":["read"],"dependencyMetadata":null,)"
            R"("dependencyReadiness":"not an object"}],"validationErrors":[{"filePath":"a.md",)"
            R"("fieldName":"title","message":"empty"}],"lastLoadedAt":null,)"
            R"("lastError":"one file is broken"})");
}

// Faults are placed at the top level, in a bundle, in a bundle's contract and in a skill inside a
// bundle, to show that a bad nested record is not skipped or blanked while the rest is kept.
TEST(InstructionBundleStatusRecord, AnyFaultRejectsTheWholeReply) {
  // The skill goes into the bundle's skillSummaries so that the paths under
  // /bundles/0/skillSummaries/0 lead to a real record. In the fixture that list is empty.
  Value with_skill = kBundleStatus;
  with_skill["bundles"][0]["skillSummaries"].push_back(kSkill);
  // The unspoiled reply has to be readable first. Without this check a broken fixture would be
  // refused for its own reasons and every row below would pass without testing its fault.
  ASSERT_TRUE(bundle_status_read(with_skill).is_object());
  // The count rows mark the limits of the range: 4294967296 is one more than the value the fixture
  // carries successfully, and -1 is just below zero. 1.0 is refused although it is a whole number,
  // since the JSON library holds it as floating point. legacySourceType may be left out, but once
  // present it must be a known name.
  const std::vector<Change> faults = {
      {"status in capitals", "/status", Value("Ready")},
      {"negative count", "/bundleCount", Value(-1)},
      {"count past 32 bits", "/bundleCount", Value(4294967296ULL)},
      {"fractional count", "/skillCount", Value(1.0)},
      {"no validation errors", "/validationErrors", std::nullopt},
      {"null readiness flag", "/pmChatReady", Value(nullptr)},
      {"unknown profile", "/bundles/0/profile", Value("chat")},
      {"unknown local target", "/bundles/0/localTargets/0", Value("gemini_cli")},
      {"unknown legacy source", "/bundles/0/legacySourceType", Value("openai")},
      {"contract without kind", "/bundles/0/outputContract/kind", std::nullopt},
      {"bad skill target", "/bundles/0/skillSummaries/0/providerCompatibility/0", Value("x")},
      {"skill without tools", "/bundles/0/skillSummaries/0/requiredToolRefs", std::nullopt},
      {"bad validation error", "/validationErrors/0/message", Value(3)},
  };
  // Every row is expected to come back as a string, the form that bundle_status_read gives a
  // refusal.
  for (const auto& fault : faults) {
    const Value read = bundle_status_read(changed(with_skill, fault));
    EXPECT_TRUE(read.is_string()) << fault.why;
  }
}

// Deliberately inconsistent: the status is unavailable although rows are present, migratedCount is
// 3 while the only row is deferred, and deferredCount is 0. A local target appears twice, and
// sourceRoot stands last although it is written second.
const Value kAudit = Value::parse(R"({
  "status":"unavailable","hostedCount":3,"forvaleBundleCount":2,"migratedCount":3,
  "redesignedCount":0,"deferredCount":0,"droppedCount":0,"missingCount":0,"lastError":"old",
  "items":[{"hostedName":"pm","hostedDisplayName":"PM","legacySourceType":null,
            "classification":"deferred","localTargets":["codex_cli","codex_cli"],"x":1}],
  "validationErrors":[],"sourceRoot":"/agents"})");

// Guards against totals being recomputed from the rows, repeated targets being merged, or a status
// being adjusted to match the content.
TEST(MigrationAuditRecord, TheAgentServicesFiguresPassOnAsTheyCame) {
  // The result is dereferenced further down, so the fatal assertion must come first; on a refusal
  // it stops the test and prints the reader's message.
  auto audit = migration_audit::read_audit(kAudit);
  ASSERT_TRUE(audit.has_value()) << audit.error().message;
  EXPECT_EQ(to_json(*audit).dump(),
            R"({"status":"unavailable","sourceRoot":"/agents","hostedCount":3,)"
            R"("forvaleBundleCount":2,"migratedCount":3,"redesignedCount":0,"deferredCount":0,)"
            R"("droppedCount":0,"missingCount":0,"items":[{"hostedName":"pm",)"
            R"("hostedDisplayName":"PM","legacySourceType":null,"classification":"deferred",)"
            R"("forvaleBundleName":null,"localTargets":["codex_cli","codex_cli"],"note":null}],)"
            R"("validationErrors":[],"lastAuditedAt":null,"lastError":"old"})");
  // legacySourceType is null in the fixture and accepted, so its row proves that null is allowed
  // while an unknown name is not. localTargets has no such leeway: a row without the list is
  // refused rather than read as having no targets.
  const std::vector<Change> faults = {
      {"classification in capitals", "/items/0/classification", Value("Deferred")},
      {"unknown target", "/items/0/localTargets/0", Value("voice")},
      {"row without targets", "/items/0/localTargets", std::nullopt},
      {"unknown legacy source", "/items/0/legacySourceType", Value("livekit")},
      {"negative count", "/droppedCount", Value(-1)},
      {"fractional count", "/droppedCount", Value(1.5)},
      {"count past 32 bits", "/missingCount", Value(4294967296ULL)},
      {"no validation errors", "/validationErrors", std::nullopt},
      {"null row name", "/items/0/hostedName", Value(nullptr)},
  };
  // Starts from kAudit, already shown to be readable above, so a refusal here comes from the one
  // changed member.
  for (const auto& fault : faults)
    EXPECT_FALSE(migration_audit::read_audit(changed(kAudit, fault)).has_value()) << fault.why;
  // An empty object has the right JSON type but none of the required members, so it must not turn
  // into an audit full of zeros and empty lists.
  EXPECT_FALSE(migration_audit::read_audit(Value::object()).has_value());
}

// The reply is ready while its only plan is validation_failed, and promptPlanCount is 5 beside one
// plan; both pass through as they are. The contract has a member beyond the record, and the
// validation error leaves out its provider.
const Value kRenderer = Value::parse(R"({
  "status":"ready","promptPlanCount":5,"fileProcessorCodexReady":true,
  "fileProcessorClaudeReady":false,
  "plans":[{"bundleName":"fp","provider":"claude_code_cli","status":"validation_failed",
            "instructionDelivery":"agents_md","skillDelivery":"index","contextDirectoryName":"c",
            "skillIndexPath":"c/i.md","sectionTitles":["Role","Rules"],"toolRefs":["t"],
            "skillRefs":[],"outputContract":{"kind":"unstructured","extra":0},
            "includesMcpGuidance":false,"includesFinalizationRule":true}],
  "validationErrors":[{"bundleName":"fp","message":"m"}]})");

// Covers nulls filled in at three depths: lastRenderedAt on the status, renderedAt on the plan and
// finalToolRef in the plan's contract.
TEST(PromptRendererRecord, PlansAndProblemsInFull) {
  auto status = prompt_renderer::read_renderer_status(kRenderer);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(to_json(*status).dump(),
            R"({"status":"ready","promptPlanCount":5,"fileProcessorCodexReady":true,)"
            R"("fileProcessorClaudeReady":false,"plans":[{"bundleName":"fp",)"
            R"("provider":"claude_code_cli","status":"validation_failed",)"
            R"("instructionDelivery":"agents_md","skillDelivery":"index",)"
            R"("contextDirectoryName":"c","skillIndexPath":"c/i.md",)"
            R"("sectionTitles":["Role","Rules"],"toolRefs":["t"],"skillRefs":[],)"
            R"("outputContract":{"kind":"unstructured","finalToolRef":null},)"
            R"("includesMcpGuidance":false,"includesFinalizationRule":true,"renderedAt":null,)"
            R"("lastError":null}],"validationErrors":[{"bundleName":"fp","provider":null,)"
            R"("message":"m"}],"lastRenderedAt":null,"lastError":null})");
  // openai_realtime_voice is a valid local target in the bundle records but not a provider of a
  // prompt plan, so the two sets of names must not be merged. The flags are required booleans:
  // neither a missing one nor a null may be read as false.
  const std::vector<Change> faults = {
      {"voice is no prompt provider", "/plans/0/provider", Value("openai_realtime_voice")},
      {"no finalization flag", "/plans/0/includesFinalizationRule", std::nullopt},
      {"null guidance flag", "/plans/0/includesMcpGuidance", Value(nullptr)},
      {"contract without kind", "/plans/0/outputContract/kind", std::nullopt},
      {"kind with hyphens", "/plans/0/outputContract/kind", Value("final-tool-call")},
      {"problem without message", "/validationErrors/0/message", std::nullopt},
      {"count past 32 bits", "/promptPlanCount", Value(4294967296ULL)},
      {"negative count", "/promptPlanCount", Value(-1)},
  };
  // Only refusal is checked, not the wording of the error, so messages may change without touching
  // these rows.
  for (const auto& fault : faults) {
    EXPECT_FALSE(prompt_renderer::read_renderer_status(changed(kRenderer, fault)).has_value())
        << fault.why;
  }
}

// Lists one provider twice to show that the list is kept as sent, without removing repeats.
// lastMaterializedAt is an explicit null while lastError is missing; the page receives null for
// both.
const Value kMaterializer = Value::parse(R"({
  "status":"ready","contextDirectoryName":"ctx","skillIndexPath":"ctx/skills.md",
  "supportedProviders":["claude_code_cli","claude_code_cli"],"fileProcessorCodexReady":false,
  "fileProcessorClaudeReady":true,"validationErrors":[{"bundleName":"b","message":"m"}],
  "lastMaterializedAt":null,"more":{}})");

// The outer generatedFileCount is the 32-bit maximum while its single result counts 1 file, so a
// total summed from the results would show up at once. rolledBackAt is set only at the outer
// level; the result's own stays null even though its rolledBack flag is true.
const Value kSmokeCheck = Value::parse(R"({
  "status":"validation_failed","contextDirectoryName":"ctx","skillIndexPath":"ctx/skills.md",
  "generatedFileCount":4294967295,"rolledBackAt":"later",
  "providerResults":[{"provider":"codex_cli","bundleName":"fp","status":"rolled_back",
    "contextDirectoryName":"ctx","skillIndexPath":"ctx/skills.md",
    "generatedRelativePaths":["a.md"],"generatedFileCount":1,"skillRefs":[],"toolRefs":["t"],
    "rolledBack":true,"auditEventIds":["e1"]}]})");

// Reads the two replies with separate readers; they share member names such as
// contextDirectoryName and skillIndexPath but differ in their status values and in the order of
// what follows.
TEST(RunContextMaterializerRecords, StatusAndSmokeCheckInFull) {
  auto status = run_context_materializer::read_materializer_status(kMaterializer);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(to_json(*status).dump(),
            R"({"status":"ready","contextDirectoryName":"ctx","skillIndexPath":"ctx/skills.md",)"
            R"("supportedProviders":["claude_code_cli","claude_code_cli"],)"
            R"("fileProcessorCodexReady":false,"fileProcessorClaudeReady":true,)"
            R"("validationErrors":[{"bundleName":"b","provider":null,"message":"m"}],)"
            R"("lastMaterializedAt":null,"lastError":null})");
  // The result's status rolled_back and the outer validation_failed are kept side by side; neither
  // is derived from the other.
  auto check = run_context_materializer::read_smoke_check_result(kSmokeCheck);
  ASSERT_TRUE(check.has_value()) << check.error().message;
  EXPECT_EQ(to_json(*check).dump(),
            R"({"status":"validation_failed","contextDirectoryName":"ctx",)"
            R"("skillIndexPath":"ctx/skills.md","providerResults":[{"provider":"codex_cli",)"
            R"("bundleName":"fp","status":"rolled_back","contextDirectoryName":"ctx",)"
            R"("skillIndexPath":"ctx/skills.md","generatedRelativePaths":["a.md"],)"
            R"("generatedFileCount":1,"skillRefs":[],"toolRefs":["t"],"rolledBack":true,)"
            R"("auditEventIds":["e1"],"materializedAt":null,"rolledBackAt":null,)"
            R"("lastError":null}],"generatedFileCount":4294967295,"materializedAt":null,)"
            R"("rolledBackAt":"later","lastError":null})");

  // Prompt providers exclude the voice target here too, and skillIndexPath is required in a reply
  // even though the unavailable view has a fixed value for it: a missing path is refused, not
  // filled in.
  const std::vector<Change> status_faults = {
      {"status in capitals", "/status", Value("Ready")},
      {"voice is no prompt provider", "/supportedProviders/0", Value("openai_realtime_voice")},
      {"no skill index", "/skillIndexPath", std::nullopt},
  };
  // The reader's result is tested directly as a condition, which is true when it holds a value, so
  // EXPECT_FALSE means the reply was refused.
  for (const auto& fault : status_faults) {
    EXPECT_FALSE(run_context_materializer::read_materializer_status(changed(kMaterializer, fault)))
        << fault.why;
  }
  // "ready" is accepted by the materializer status but not by the smoke check, so each record
  // needs its own set of status names. The 32-bit limit also holds for the count inside a provider
  // result, and a null rolledBack is refused rather than taken as false.
  const std::vector<Change> check_faults = {
      {"status of the status kind", "/status", Value("ready")},
      {"negative count", "/generatedFileCount", Value(-1)},
      {"count past 32 bits", "/providerResults/0/generatedFileCount", Value(4294967296ULL)},
      {"unknown result status", "/providerResults/0/status", Value("Materialized")},
      {"null roll-back flag", "/providerResults/0/rolledBack", Value(nullptr)},
      {"no audit events", "/providerResults/0/auditEventIds", std::nullopt},
  };
  // The same single-change scheme, applied to a reply that the full comparison above has already
  // read.
  for (const auto& fault : check_faults) {
    EXPECT_FALSE(run_context_materializer::read_smoke_check_result(changed(kSmokeCheck, fault)))
        << fault.why;
  }
}

// These views are built without any reply, from a message alone. Their text must still have every
// member in order, so that the page can handle them like a view that was read.
TEST(UnavailableViews, EachCarriesTheMessageAndItsFixedValues) {
  // Expected unchanged in lastError of each view, with nothing put before or after it.
  const std::string why = "Sidecar connection is not ready.";
  EXPECT_EQ(to_json(instruction_bundles::AgentInstructionBundleStatus::unavailable(why)).dump(),
            R"({"status":"unavailable","sourceRoot":null,"bundleCount":0,"skillCount":0,)"
            R"("invalidCount":0,"fileProcessorReady":false,"planningAgentReady":false,)"
            R"("pmChatReady":false,"voiceBundleReady":false,"skillRegistry":null,"bundles":[],)"
            R"("skills":[],"validationErrors":[],"lastLoadedAt":null,)"
            R"("lastError":"Sidecar connection is not ready."})");
  EXPECT_EQ(to_json(prompt_renderer::AgentPromptRendererStatus::unavailable(why)).dump(),
            R"({"status":"unavailable","promptPlanCount":0,"fileProcessorCodexReady":false,)"
            R"("fileProcessorClaudeReady":false,"plans":[],"validationErrors":[],)"
            R"("lastRenderedAt":null,"lastError":"Sidecar connection is not ready."})");
  // Not everything is blank when unavailable: the context directory, the skill index path and both
  // supported providers keep fixed values, while the readiness flags are false. Changing one of
  // those defaults changes what the page sees and has to be matched here.
  EXPECT_EQ(
      to_json(run_context_materializer::RunContextMaterializerStatus::unavailable(why)).dump(),
      R"({"status":"unavailable","contextDirectoryName":"caldermoss_context",)"
      R"("skillIndexPath":"caldermoss_context/skills/index.md",)"
      R"("supportedProviders":["codex_cli","claude_code_cli"],"fileProcessorCodexReady":false,)"
      R"("fileProcessorClaudeReady":false,"validationErrors":[],"lastMaterializedAt":null,)"
      R"("lastError":"Sidecar connection is not ready."})");
  // Shares the fixed directory and index path with the status view, but has no provider list to
  // fill: its providerResults are empty and its file count is 0.
  EXPECT_EQ(
      to_json(run_context_materializer::RunContextMaterializerSmokeCheckResult::unavailable(why))
          .dump(),
      R"({"status":"unavailable","contextDirectoryName":"caldermoss_context",)"
      R"("skillIndexPath":"caldermoss_context/skills/index.md","providerResults":[],)"
      R"("generatedFileCount":0,"materializedAt":null,"rolledBackAt":null,)"
      R"("lastError":"Sidecar connection is not ready."})");
}

}  // namespace
}  // namespace caldermoss::agent_bundles
