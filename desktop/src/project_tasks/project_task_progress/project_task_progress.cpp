/*
 * Converts task progress counts to and from a JSON object by walking two parallel tables, one of
 * member names and one of pointers to the matching fields. Reader and writer share the tables, so
 * both follow a change made there.
 */
#include "project_tasks/project_task_progress/project_task_progress.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "project_tasks/record_forms/record_forms.hpp"

namespace caldermoss::project_task_progress {

namespace {

using Counter = std::uint32_t ProjectTaskProgress::*;

constexpr std::array<std::string_view, 10> kNames{
    "total",   "pending",   "queued", "running",  "paused", "waiting_for_human",
    "blocked", "completed", "failed", "cancelled"};
// Entry i has to be the field for kNames[i]: index 5 is waiting_for_human in both. Swapping
// entries in one table alone still compiles but puts counts under the wrong names.
constexpr std::array<Counter, 10> kCounters{
    &ProjectTaskProgress::total,   &ProjectTaskProgress::pending,
    &ProjectTaskProgress::queued,  &ProjectTaskProgress::running,
    &ProjectTaskProgress::paused,  &ProjectTaskProgress::waiting_for_human,
    &ProjectTaskProgress::blocked, &ProjectTaskProgress::completed,
    &ProjectTaskProgress::failed,  &ProjectTaskProgress::cancelled};

}  // namespace

std::expected<ProjectTaskProgress, json::ReadError> read_task_progress(const json::Value& value,
                                                                       std::string_view path) {
  return project_tasks::record_forms::read_record(
      value, kNames, path,
      [](json::ObjectReader& r) -> std::expected<ProjectTaskProgress, json::ReadError> {
        ProjectTaskProgress progress;
        for (std::size_t i = 0; i < kNames.size(); ++i) {
          // The first count that cannot be read ends the loop with its error. The total is read
          // like the others and not checked against their sum.
          auto count = r.integer<std::uint32_t>(kNames[i]);
          if (!count)
            return std::unexpected(std::move(count.error()));
          progress.*kCounters[i] = *count;
        }
        return progress;
      });
}

json::Value to_json(const ProjectTaskProgress& progress) {
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < kNames.size(); ++i)
    out[std::string(kNames[i])] = progress.*kCounters[i];
  return out;
}

}  // namespace caldermoss::project_task_progress
