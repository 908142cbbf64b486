/*
 * Turns the agent service's bundle status from JSON into plain structs and back. Two constexpr
 * tables pair JSON names with struct members, and the same table serves reading and writing, so
 * the two directions cannot drift apart. The command asks the supervisor for the status path,
 * reads the answer through the status table and replaces a failure with the unavailable status.
 */
#include "agents/bundles/instruction_bundles/instruction_bundles.hpp"

namespace caldermoss::agent_bundles::instruction_bundles {

namespace sv = shared_values;

namespace {

namespace record = json::record;
using record::Bool;
using record::Text;

using B = AgentInstructionBundleSummary;
// The `or_null` rows are exactly those whose member is a `std::optional`; a member that changes
// between the two must change its row as well. Must stay above `kStatus`, which takes it as a
// template argument.
constexpr auto kBundle = record::fields<B>(
    sv::kForm, record::required<Text>("name", &B::name),
    record::required<Text>("displayName", &B::display_name),
    record::required<sv::Choice<sv::AgentBundleProfile>>("profile", &B::profile),
    record::or_null<sv::Choice<sv::LegacyAgentSourceType>>("legacySourceType",
                                                           &B::legacy_source_type),
    record::required<sv::Choices<sv::LocalAgentTarget>>("localTargets", &B::local_targets),
    record::required<Bool>("assignable", &B::assignable),
    record::required<Bool>("isDefault", &B::is_default),
    record::required<record::Texts>("toolRefs", &B::tool_refs),
    record::required<record::Texts>("skillRefs", &B::skill_refs),
    record::required<record::List<record::Of<skills::kSkill>>>("skillSummaries",
                                                               &B::skill_summaries),
    record::required<sv::Count>("skillCount", &B::skill_count),
    record::required<record::Of<sv::kOutputContract>>("outputContract", &B::output_contract),
    record::or_null<sv::Choice<sv::MigrationClassification>>("migrationClassification",
                                                             &B::migration_classification),
    record::or_null<sv::FreeForm>("dependencyReadiness", &B::dependency_readiness));

using S = AgentInstructionBundleStatus;
// The counts are fields of their own: no row ties `bundleCount` to the length of `bundles`, or
// `skillCount` to that of `skills`.
constexpr auto kStatus = record::fields<S>(
    sv::kForm, record::required<sv::Choice<sv::BundleStatusKind>>("status", &S::status),
    record::or_null<Text>("sourceRoot", &S::source_root),
    record::required<sv::Count>("bundleCount", &S::bundle_count),
    record::required<sv::Count>("skillCount", &S::skill_count),
    record::required<sv::Count>("invalidCount", &S::invalid_count),
    record::required<Bool>("fileProcessorReady", &S::file_processor_ready),
    record::required<Bool>("planningAgentReady", &S::planning_agent_ready),
    record::required<Bool>("pmChatReady", &S::pm_chat_ready),
    record::required<Bool>("voiceBundleReady", &S::voice_bundle_ready),
    record::or_null<sv::FreeForm>("skillRegistry", &S::skill_registry),
    record::required<record::List<record::Of<kBundle>>>("bundles", &S::bundles),
    record::required<record::List<record::Of<skills::kSkill>>>("skills", &S::skills),
    record::required<record::List<record::Of<sv::kValidationError>>>("validationErrors",
                                                                     &S::validation_errors),
    record::or_null<Text>("lastLoadedAt", &S::last_loaded_at),
    record::or_null<Text>("lastError", &S::last_error));

}  // namespace

// Counts stay 0, the ready flags false and the lists empty from the member initializers. A reader
// has to look at `status` first, since 0 bundles here means unknown, not none.
AgentInstructionBundleStatus AgentInstructionBundleStatus::unavailable(std::string message) {
  AgentInstructionBundleStatus out;
  out.status = sv::BundleStatusKind::unavailable;
  out.last_error = std::move(message);
  return out;
}

// Hands a failure back to the caller, unlike the command below, which turns it into a status.
sv::Read<AgentInstructionBundleStatus> read_bundle_status(const json::Value& value) {
  return record::read(kStatus, value);
}

// For a bundle on its own. Bundles inside a status are written through `kBundle` directly, so a
// change made in this function would not reach them.
json::Value to_json(const AgentInstructionBundleSummary& bundle) {
  return record::write(kBundle, bundle);
}

json::Value to_json(const AgentInstructionBundleStatus& status) {
  return record::write(kStatus, status);
}

// Goes by `kStatus` and not through `read_bundle_status`: a rule for both belongs in the table.
AgentInstructionBundleStatus get_agent_instruction_bundle_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return sv::or_unavailable(sv::get_view<kStatus>(supervisor, kStatusPath));
}

}  // namespace caldermoss::agent_bundles::instruction_bundles
