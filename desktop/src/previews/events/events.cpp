#include "previews/events/events.hpp"

#include <nlohmann/json.hpp>

#include "previews/types/types.hpp"

namespace caldermoss::previews::events {

namespace live = sidecar::live_event_delivery;

live::StdoutEventOutcome deliver(const live::EventLine& line) {
  if (!line.connections.connection_is_current(line.generation))
    return live::StdoutEventOutcome::ignored;
  auto event = types::parse_sidecar_project_preview_line(line.text);
  if (!event)
    return live::StdoutEventOutcome::ignored;
  // A page that cannot take it now learns the state from its next list.
  (void)line.sink.emit(kPageEvent, types::to_json(*event));
  return live::StdoutEventOutcome::delivered;
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return registry.add_type(types::kPreviewLineType, deliver);
}

}  // namespace caldermoss::previews::events
