#include "tasks/plan_stages/plan_stages.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/text.hpp"

namespace caldermoss::tasks::plan_stages {

namespace {

namespace record = json::record;

// Task records skip members they do not name; their array form may stop early.
constexpr auto kStage = record::fields<PlanStage>(
    record::Options{.unknown = json::UnknownMembers::ignore, .located = true},
    record::required<record::Text>("stageId", &PlanStage::stage_id),
    record::required<record::Text>("name", &PlanStage::name));
using Stages = record::List<record::Of<kStage>>;

bool names_a_stage(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  return !trimmed.empty() && trimmed != "." && trimmed != "..";
}
}  // namespace

std::expected<PlanStage, json::ReadError> read_plan_stage(const json::Value& value,
                                                          std::string_view path) {
  return record::Of<kStage>::read(value, path);
}

std::expected<std::vector<PlanStage>, json::ReadError> read_plan_stages(const json::Value& value,
                                                                        std::string_view path) {
  return Stages::read(value, path);
}

json::Value to_json(const PlanStage& stage) {
  return record::write(kStage, stage);
}

json::Value to_json(const std::vector<PlanStage>& stages) {
  return record::write_list<record::Of<kStage>>(stages);
}

std::expected<std::string, std::string> plan_stage_path(std::string_view project_id,
                                                        std::string_view stage_id) {
  if (!names_a_stage(project_id) || !names_a_stage(stage_id))
    return std::unexpected(std::string(kChooseStageText));
  using sidecar::loopback_client::encode_component;
  return "/projects/" + encode_component(project_id) + "/plan-stages/" + encode_component(stage_id);
}

}  // namespace caldermoss::tasks::plan_stages
