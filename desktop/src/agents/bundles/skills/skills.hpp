#pragma once

// Global skills of the agent service's catalog, as the bundle status carries them, and the one
// request about a skill: repairing one of its outside dependencies. The references,
// compatibility and dependency members belong to the agent service and the page; they pass
// through unread.
//
// For the sources of the view modules: it needs the whole JSON library.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bundles/shared_values/shared_values.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_bundles::skills {

inline constexpr std::string_view kRepairPath = "/agent-bundles/dependencies/repair";

struct ForvaleGlobalSkillSummary {
  std::string ref;
  std::string skill_id;
  std::string namespace_name;  // `namespace` on the wire
  std::string title;
  std::string description;
  std::optional<std::string> version;
  std::optional<std::string> source_path;
  std::optional<std::string> metadata_path;
  std::optional<json::Value> references;
  std::optional<json::Value> compatibility;
  std::vector<shared_values::LocalAgentTarget> provider_compatibility;
  std::vector<std::string> required_tool_refs;
  std::optional<json::Value> dependency_metadata;
  std::optional<json::Value> dependency_readiness;
};

// How a skill is read and written, inside the bundle status.
namespace skill_record {
namespace record = json::record;
namespace sv = shared_values;
using record::Text;
using S = ForvaleGlobalSkillSummary;
inline constexpr auto kSkill = record::fields<S>(
    sv::kForm, record::required<Text>("ref", &S::ref),
    record::required<Text>("skillId", &S::skill_id),
    record::required<Text>("namespace", &S::namespace_name),
    record::required<Text>("title", &S::title),
    record::required<Text>("description", &S::description),
    record::or_null<Text>("version", &S::version),
    record::or_null<Text>("sourcePath", &S::source_path),
    record::or_null<Text>("metadataPath", &S::metadata_path),
    record::or_null<sv::FreeForm>("references", &S::references),
    record::or_null<sv::FreeForm>("compatibility", &S::compatibility),
    record::required<sv::Choices<sv::LocalAgentTarget>>("providerCompatibility",
                                                        &S::provider_compatibility),
    record::required<record::Texts>("requiredToolRefs", &S::required_tool_refs),
    record::or_null<sv::FreeForm>("dependencyMetadata", &S::dependency_metadata),
    record::or_null<sv::FreeForm>("dependencyReadiness", &S::dependency_readiness));
}  // namespace skill_record
using skill_record::kSkill;

json::Value to_json(const ForvaleGlobalSkillSummary& skill);

// The agent service's answer, passed on with its objects' members sorted by name. Every value
// the page gave goes on unchanged, `approved` false as well as true.
std::expected<json::Value, std::string> repair_agent_skill_dependency(
    const sidecar::SidecarSupervisor& supervisor, std::string skill_ref, std::string dependency_id,
    bool approved);

}  // namespace caldermoss::agent_bundles::skills
