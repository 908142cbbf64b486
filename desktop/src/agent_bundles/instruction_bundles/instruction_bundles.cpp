/*
 * Reads the sidecar's report on agent instruction bundles into typed records and writes those
 * records back out as JSON. A fetch runs through read_bundle_status, which walks the top-level
 * object and hands each entry of the bundle list to read_bundle; skills are read by the shared
 * skill reader at both levels. One FreeForms object is passed by reference through the whole read,
 * and it supplies the members that have no fixed shape. The to_json overloads use the same member
 * names as the readers, so a renamed member has to change in both places.
 */
#include "agent_bundles/instruction_bundles/instruction_bundles.hpp"

namespace caldermoss::agent_bundles::instruction_bundles {

namespace sv = shared_values;
using json::ObjectReader;

namespace {

// Reads one entry of the bundle list. The result is a Read, so a member of the wrong kind is
// reported to the caller rather than stored in the summary.
sv::Read<AgentInstructionBundleSummary> read_bundle(ObjectReader& r, sv::FreeForms& free) {
  // The list reader calls its callback with an ObjectReader alone, so this lambda captures free to
  // give read_skill its second argument.
  auto skill = [&](ObjectReader& s) { return skills::read_skill(s, free); };
  AgentInstructionBundleSummary out;
  CALDERMOSS_TRY_ASSIGN(out.name, r.string("name"));
  CALDERMOSS_TRY_ASSIGN(out.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(out.profile, sv::choice<sv::AgentBundleProfile>(r, "profile"));
  CALDERMOSS_TRY_ASSIGN(out.legacy_source_type,
                        sv::optional_choice<sv::LegacyAgentSourceType>(r, "legacySourceType"));
  CALDERMOSS_TRY_ASSIGN(out.local_targets, sv::choices<sv::LocalAgentTarget>(r, "localTargets"));
  CALDERMOSS_TRY_ASSIGN(out.assignable, r.boolean("assignable"));
  CALDERMOSS_TRY_ASSIGN(out.is_default, r.boolean("isDefault"));
  CALDERMOSS_TRY_ASSIGN(out.tool_refs, sv::texts(r, "toolRefs"));
  CALDERMOSS_TRY_ASSIGN(out.skill_refs, sv::texts(r, "skillRefs"));
  CALDERMOSS_TRY_ASSIGN(out.skill_summaries, sv::records(r, "skillSummaries", skill));
  CALDERMOSS_TRY_ASSIGN(out.skill_count, sv::count(r, "skillCount"));
  CALDERMOSS_TRY_ASSIGN(out.output_contract, sv::output_contract(r, "outputContract"));
  // Optional here, while the migration audit requires a classification on each of its items.
  CALDERMOSS_TRY_ASSIGN(
      out.migration_classification,
      sv::optional_choice<sv::MigrationClassification>(r, "migrationClassification"));
  // Taken through free instead of a typed reader, since this member's shape is not fixed; to_json
  // puts it back with sv::free_form.
  CALDERMOSS_TRY_ASSIGN(out.dependency_readiness, free.take(r, "dependencyReadiness"));
  return out;
}

}  // namespace

// Builds the status that stands for a failed fetch: only the state and the message are set, and
// all other fields keep what default construction gives them.
AgentInstructionBundleStatus AgentInstructionBundleStatus::unavailable(std::string message) {
  AgentInstructionBundleStatus out;
  out.status = sv::BundleStatusKind::unavailable;
  out.last_error = std::move(message);
  return out;
}

// Matches the callback shape that get_with_free_forms is given below: the parsed value plus the
// FreeForms that belongs to the same reply. The same free must reach the nested readers, as they
// draw their own free-form members from it.
sv::Read<AgentInstructionBundleStatus> read_bundle_status(const json::Value& value,
                                                          sv::FreeForms& free) {
  // Declares r, the reader over the top-level object that every later line uses, so this has to
  // come first.
  CALDERMOSS_TRY(r, sv::record_of(value));
  auto bundle = [&](ObjectReader& b) { return read_bundle(b, free); };
  auto skill = [&](ObjectReader& s) { return skills::read_skill(s, free); };
  AgentInstructionBundleStatus out;
  CALDERMOSS_TRY_ASSIGN(out.status, sv::choice<sv::BundleStatusKind>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.source_root, r.optional_string("sourceRoot"));
  // Counts are stored as sent and are not compared with the lists. A reply with bundleCount 3 and
  // two entries in bundles gives bundle_count 3 and a list of two.
  CALDERMOSS_TRY_ASSIGN(out.bundle_count, sv::count(r, "bundleCount"));
  CALDERMOSS_TRY_ASSIGN(out.skill_count, sv::count(r, "skillCount"));
  CALDERMOSS_TRY_ASSIGN(out.invalid_count, sv::count(r, "invalidCount"));
  CALDERMOSS_TRY_ASSIGN(out.file_processor_ready, r.boolean("fileProcessorReady"));
  CALDERMOSS_TRY_ASSIGN(out.planning_agent_ready, r.boolean("planningAgentReady"));
  CALDERMOSS_TRY_ASSIGN(out.pm_chat_ready, r.boolean("pmChatReady"));
  CALDERMOSS_TRY_ASSIGN(out.voice_bundle_ready, r.boolean("voiceBundleReady"));
  CALDERMOSS_TRY_ASSIGN(out.skill_registry, free.take(r, "skillRegistry"));
  CALDERMOSS_TRY_ASSIGN(out.bundles, sv::records(r, "bundles", bundle));
  CALDERMOSS_TRY_ASSIGN(out.skills, sv::records(r, "skills", skill));
  CALDERMOSS_TRY_ASSIGN(out.validation_errors,
                        sv::records(r, "validationErrors", sv::read_validation_error));
  CALDERMOSS_TRY_ASSIGN(out.last_loaded_at, r.optional_string("lastLoadedAt"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  return out;
}

// Assigning through out[...] creates the key each time, so optional members without a value still
// appear in the object and the receiver sees a constant set of keys.
json::Value to_json(const AgentInstructionBundleSummary& bundle) {
  json::Value out = json::Value::object();
  out["name"] = bundle.name;
  out["displayName"] = bundle.display_name;
  out["profile"] = sv::name_of(bundle.profile);
  out["legacySourceType"] = sv::nullable(bundle.legacy_source_type);
  out["localTargets"] = sv::names_of(bundle.local_targets);
  out["assignable"] = bundle.assignable;
  out["isDefault"] = bundle.is_default;
  out["toolRefs"] = sv::texts_of(bundle.tool_refs);
  out["skillRefs"] = sv::texts_of(bundle.skill_refs);
  out["skillSummaries"] = sv::list_of(bundle.skill_summaries);
  out["skillCount"] = bundle.skill_count;
  // Overload chosen by the type of the contract, not one of the two defined in this file.
  out["outputContract"] = to_json(bundle.output_contract);
  out["migrationClassification"] = sv::nullable(bundle.migration_classification);
  out["dependencyReadiness"] = sv::free_form(bundle.dependency_readiness);
  return out;
}

json::Value to_json(const AgentInstructionBundleStatus& status) {
  json::Value out = json::Value::object();
  out["status"] = sv::name_of(status.status);
  out["sourceRoot"] = sv::nullable(status.source_root);
  out["bundleCount"] = status.bundle_count;
  out["skillCount"] = status.skill_count;
  out["invalidCount"] = status.invalid_count;
  out["fileProcessorReady"] = status.file_processor_ready;
  out["planningAgentReady"] = status.planning_agent_ready;
  out["pmChatReady"] = status.pm_chat_ready;
  out["voiceBundleReady"] = status.voice_bundle_ready;
  out["skillRegistry"] = sv::free_form(status.skill_registry);
  out["bundles"] = sv::list_of(status.bundles);
  out["skills"] = sv::list_of(status.skills);
  out["validationErrors"] = sv::list_of(status.validation_errors);
  out["lastLoadedAt"] = sv::nullable(status.last_loaded_at);
  out["lastError"] = sv::nullable(status.last_error);
  return out;
}

// Returns a plain status with no separate error channel, so callers must look at status and
// last_error to notice a failed fetch.
AgentInstructionBundleStatus get_agent_instruction_bundle_status(
    const sidecar::SidecarSupervisor& supervisor) {
  // Goes through the free-form variant of the fetch because read_bundle_status needs a FreeForms
  // next to the parsed value; the audit and renderer fetches do without one.
  return sv::or_unavailable(sv::get_with_free_forms<AgentInstructionBundleStatus>(
      supervisor, kStatusPath, read_bundle_status));
}

}  // namespace caldermoss::agent_bundles::instruction_bundles
