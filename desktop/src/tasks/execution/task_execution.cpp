#include "tasks/execution/task_execution.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::tasks::task_execution {

namespace {

bool is_text(const json::Value& line, const char* name) {
  auto it = line.find(name);
  return it != line.end() && it->is_string();
}

bool is_text(const json::Value& line, const char* name, std::string_view expected) {
  return is_text(line, name) && line.at(name).get_ref<const std::string&>() == expected;
}

std::optional<sidecar::live_event_delivery::PageEvent> page_event(std::string_view line) {
  auto value = parse_sidecar_task_execution_capacity_line(line);
  if (!value)
    return std::nullopt;
  return sidecar::live_event_delivery::PageEvent{kPageEvent, std::move(*value)};
}

}  // namespace

std::optional<json::Value> parse_sidecar_task_execution_capacity_line(std::string_view line) {
  auto value = sidecar::live_event_delivery::read_line(line);
  if (!value || !value->is_object())
    return std::nullopt;
  if (!is_text(*value, "type", kLineType) || !is_text(*value, "eventType", kChangedEventType))
    return std::nullopt;
  auto snapshot = value->find("snapshot");
  if (snapshot == value->end() || !snapshot->is_object())
    return std::nullopt;
  if (!is_text(*value, "id") || !is_text(*value, "createdAt"))
    return std::nullopt;
  return json::record::sorted(*value);
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry) {
  return sidecar::live_event_delivery::add_page_event(registry, kLineType, page_event);
}

}  // namespace caldermoss::tasks::task_execution
