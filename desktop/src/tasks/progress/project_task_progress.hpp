#pragma once

// A project's task counts by status, carried by the project record. The agent service counts;
// nothing here checks that the counts add up.

#include <cstdint>
#include <expected>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::project_task_progress {

struct ProjectTaskProgress {
  std::uint32_t total = 0;
  std::uint32_t pending = 0;
  std::uint32_t queued = 0;
  std::uint32_t running = 0;
  std::uint32_t paused = 0;
  std::uint32_t waiting_for_human = 0;
  std::uint32_t blocked = 0;
  std::uint32_t completed = 0;
  std::uint32_t failed = 0;
  std::uint32_t cancelled = 0;
  bool operator==(const ProjectTaskProgress&) const = default;
};

// All ten counts required, under their snake_case names; other members skipped.
std::expected<ProjectTaskProgress, json::ReadError> read_task_progress(const json::Value& value,
                                                                       std::string_view path = {});
json::Value to_json(const ProjectTaskProgress& progress);

}  // namespace caldermoss::project_task_progress
