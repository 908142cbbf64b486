/*
 * Reads and writes plan stages as JSON, singly or as a list, and builds the request path that
 * addresses one stage of a project. Reading reports a ReadError with its path, while
 * plan_stage_path reports a plain message text.
 */
#include "project_tasks/plan_stages/plan_stages.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/text.hpp"

namespace caldermoss::project_tasks::plan_stages {

namespace {
constexpr std::array<std::string_view, 2> kNames{"stageId", "name"};

// Refuses ids that cannot stand as a path segment. URL handling resolves dot segments, so a stage
// id of ".." would turn /projects/p1/plan-stages/.. into /projects/p1/. The trimmed copy serves
// the test only.
bool names_a_stage(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  return !trimmed.empty() && trimmed != "." && trimmed != "..";
}
}  // namespace

std::expected<PlanStage, json::ReadError> read_plan_stage(const json::Value& value,
                                                          std::string_view path) {
  return record_forms::read_record(
      value, kNames, path, [](json::ObjectReader& r) -> std::expected<PlanStage, json::ReadError> {
        CALDERMOSS_TRY(stage_id, r.string("stageId"));
        CALDERMOSS_TRY(name, r.string("name"));
        return PlanStage{std::move(stage_id), std::move(name)};
      });
}

std::expected<std::vector<PlanStage>, json::ReadError> read_plan_stages(const json::Value& value,
                                                                        std::string_view path) {
  // One stage that cannot be read fails the whole list.
  return record_forms::read_list<PlanStage>(value, path, read_plan_stage);
}

json::Value to_json(const PlanStage& stage) {
  json::Value out = json::Value::object();
  out["stageId"] = stage.stage_id;
  out["name"] = stage.name;
  return out;
}

json::Value to_json(const std::vector<PlanStage>& stages) {
  json::Value out = json::Value::array();
  for (const auto& stage : stages)
    out.push_back(to_json(stage));
  return out;
}

std::expected<std::string, std::string> plan_stage_path(std::string_view project_id,
                                                        std::string_view stage_id) {
  // Both ids face the same test, and either failure gives the same text. Encoding comes
  // afterwards, so that a slash inside an id does not start a new segment.
  if (!names_a_stage(project_id) || !names_a_stage(stage_id))
    return std::unexpected(std::string(kChooseStageText));
  using sidecar::loopback_client::encode_component;
  return "/projects/" + encode_component(project_id) + "/plan-stages/" + encode_component(stage_id);
}

}  // namespace caldermoss::project_tasks::plan_stages
