#include "tasks/progress/project_task_progress.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace caldermoss::project_task_progress {

namespace {

namespace record = json::record;
using Count = record::Int<std::uint32_t>;
using P = ProjectTaskProgress;

constexpr auto kProgress = record::fields<P>(
    record::Options{.unknown = json::UnknownMembers::ignore, .located = true},
    record::required<Count>("total", &P::total), record::required<Count>("pending", &P::pending),
    record::required<Count>("queued", &P::queued), record::required<Count>("running", &P::running),
    record::required<Count>("paused", &P::paused),
    record::required<Count>("waiting_for_human", &P::waiting_for_human),
    record::required<Count>("blocked", &P::blocked),
    record::required<Count>("completed", &P::completed),
    record::required<Count>("failed", &P::failed),
    record::required<Count>("cancelled", &P::cancelled));

}  // namespace

std::expected<ProjectTaskProgress, json::ReadError> read_task_progress(const json::Value& value,
                                                                       std::string_view path) {
  return record::Of<kProgress>::read(value, path);
}

json::Value to_json(const ProjectTaskProgress& progress) {
  return record::write(kProgress, progress);
}

}  // namespace caldermoss::project_task_progress
