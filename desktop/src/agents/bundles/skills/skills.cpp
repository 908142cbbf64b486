/*
 * Writes a skill by its record description and posts the repair request for one skill dependency.
 */
#include "agents/bundles/skills/skills.hpp"

#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::skills {

json::Value to_json(const ForvaleGlobalSkillSummary& skill) {
  return json::record::write(kSkill, skill);
}

std::expected<json::Value, std::string> repair_agent_skill_dependency(
    const sidecar::SidecarSupervisor& supervisor, std::string skill_ref, std::string dependency_id,
    bool approved) {
  json::Value body = json::Value::object();
  body["skillRef"] = std::move(skill_ref);
  body["dependencyId"] = std::move(dependency_id);
  body["approved"] = approved;
  // The three members are plain JSON values, so the reference and the id need no path encoding. A
  // failed request ends the call here with its error text.
  CALDERMOSS_TRY(reply, sidecar::supervisor_http::post_sidecar_json(supervisor, kRepairPath, body));
  return json::record::sorted(reply);
}

}  // namespace caldermoss::agent_bundles::skills
