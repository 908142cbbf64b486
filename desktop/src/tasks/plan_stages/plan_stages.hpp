#pragma once

// The stages a project's execution plan is divided into, and the path of one stage.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"

namespace caldermoss::tasks::plan_stages {

inline constexpr std::string_view kChooseStageText = "Choose a stage from this project.";

struct PlanStage {
  std::string stage_id;
  std::string name;
  bool operator==(const PlanStage&) const = default;
};

std::expected<PlanStage, json::ReadError> read_plan_stage(const json::Value& value,
                                                          std::string_view path = {});
std::expected<std::vector<PlanStage>, json::ReadError> read_plan_stages(const json::Value& value,
                                                                        std::string_view path = {});
json::Value to_json(const PlanStage& stage);
json::Value to_json(const std::vector<PlanStage>& stages);

// "/projects/<project>/plan-stages/<stage>", both ids encoded as sent. An id that is blank, "."
// or ".." once trimmed names no stage: kChooseStageText.
std::expected<std::string, std::string> plan_stage_path(std::string_view project_id,
                                                        std::string_view stage_id);

}  // namespace caldermoss::tasks::plan_stages
