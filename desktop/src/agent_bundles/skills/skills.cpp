#include "agent_bundles/skills/skills.hpp"

#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::skills {

namespace sv = shared_values;

sv::Read<ForvaleGlobalSkillSummary> read_skill(json::ObjectReader& r, sv::FreeForms& free) {
  ForvaleGlobalSkillSummary out;
  CALDERMOSS_TRY_ASSIGN(out.ref, r.string("ref"));
  CALDERMOSS_TRY_ASSIGN(out.skill_id, r.string("skillId"));
  CALDERMOSS_TRY_ASSIGN(out.namespace_name, r.string("namespace"));
  CALDERMOSS_TRY_ASSIGN(out.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(out.description, r.string("description"));
  CALDERMOSS_TRY_ASSIGN(out.version, r.optional_string("version"));
  CALDERMOSS_TRY_ASSIGN(out.source_path, r.optional_string("sourcePath"));
  CALDERMOSS_TRY_ASSIGN(out.metadata_path, r.optional_string("metadataPath"));
  CALDERMOSS_TRY_ASSIGN(out.references, free.take(r, "references"));
  CALDERMOSS_TRY_ASSIGN(out.compatibility, free.take(r, "compatibility"));
  CALDERMOSS_TRY_ASSIGN(out.provider_compatibility,
                        sv::choices<sv::LocalAgentTarget>(r, "providerCompatibility"));
  CALDERMOSS_TRY_ASSIGN(out.required_tool_refs, sv::texts(r, "requiredToolRefs"));
  CALDERMOSS_TRY_ASSIGN(out.dependency_metadata, free.take(r, "dependencyMetadata"));
  CALDERMOSS_TRY_ASSIGN(out.dependency_readiness, free.take(r, "dependencyReadiness"));
  return out;
}

json::Value to_json(const ForvaleGlobalSkillSummary& skill) {
  json::Value out = json::Value::object();
  out["ref"] = skill.ref;
  out["skillId"] = skill.skill_id;
  out["namespace"] = skill.namespace_name;
  out["title"] = skill.title;
  out["description"] = skill.description;
  out["version"] = sv::nullable(skill.version);
  out["sourcePath"] = sv::nullable(skill.source_path);
  out["metadataPath"] = sv::nullable(skill.metadata_path);
  out["references"] = sv::free_form(skill.references);
  out["compatibility"] = sv::free_form(skill.compatibility);
  out["providerCompatibility"] = sv::names_of(skill.provider_compatibility);
  out["requiredToolRefs"] = sv::texts_of(skill.required_tool_refs);
  out["dependencyMetadata"] = sv::free_form(skill.dependency_metadata);
  out["dependencyReadiness"] = sv::free_form(skill.dependency_readiness);
  return out;
}

std::expected<json::Value, std::string> repair_agent_skill_dependency(
    const sidecar::SidecarSupervisor& supervisor, std::string skill_ref, std::string dependency_id,
    bool approved) {
  json::Value body = json::Value::object();
  body["skillRef"] = std::move(skill_ref);
  body["dependencyId"] = std::move(dependency_id);
  body["approved"] = approved;
  CALDERMOSS_TRY(reply, sidecar::supervisor_http::post_sidecar_json(supervisor, kRepairPath, body));
  return sv::free_form(reply);
}

}  // namespace caldermoss::agent_bundles::skills
