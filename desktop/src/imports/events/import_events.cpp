/*
 * Sorts the import lines of the agent service by type and turns them into calls on ImportJobs or
 * events for the main window. The deliver functions look at the type first and answer not_mine for
 * a line of another kind, which lets deliver_project_import_event try them in turn. A line from a
 * connection generation that is no longer current never reaches the jobs or the page. When an
 * activity or a change cannot be handed to the page, a short text goes out on the delivery status
 * event instead.
 */
#include "imports/events/import_events.hpp"

#include "imports/discovery/activity_types/discovery_activity_types.hpp"
#include "imports/types/records_json.hpp"
#include "json/record.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::import_events {

using safe_text::uuid;
using sidecar::live_event_delivery::StdoutEventOutcome;

namespace {

// Best effort: without a main window nothing is sent, and a failed emit is dropped because there
// is no further way to report it.
void emit_unavailable(sidecar::live_event_delivery::EventSink& sink, std::string_view text) {
  if (sink.window_exists(kMainWindow))
    (void)sink.emit(kDeliveryStatusEvent, json::Value(std::string(text)));
}

// A missing window and a failed emit both give false, so callers treat them alike.
bool emit_to_main(sidecar::live_event_delivery::EventSink& sink, std::string_view event,
                  const json::Value& payload) {
  return sink.window_exists(kMainWindow) && sink.emit(event, payload).has_value();
}

}  // namespace

namespace {

namespace record = json::record;
using record::required;

// Event lines are objects with every member given and no other.
constexpr record::Options kLine{.array_form = false};

// The description requires a type member but not a particular text, so the deliver functions
// compare the type again after reading.
constexpr auto kProcessEvent =
    record::fields<ProcessEvent>(kLine, required<record::Text>("type", &ProcessEvent::type),
                                 required<record::Text>("jobRef", &ProcessEvent::job_ref));

constexpr auto kCopyEvent =
    record::fields<CopyEvent>(kLine, required<record::Text>("type", &CopyEvent::type),
                              required<record::Text>("importRef", &CopyEvent::import_ref),
                              required<record::Text>("operationRef", &CopyEvent::operation_ref),
                              required<record::Bool>("stopRequested", &CopyEvent::stop_requested),
                              required<record::Bool>("recovery", &CopyEvent::recovery));

// Used for reading and for writing, so the page receives the same shape that was accepted from the
// line.
constexpr auto kChangedLine = record::fields<ImportChangedEvent>(
    kLine, required<record::Text>("type", &ImportChangedEvent::type),
    required<record::Via<types::StatusViewForm>>("view", &ImportChangedEvent::view));

// Drops the reason for a failed read; callers only learn that the value did not fit.
template <class R, class... M>
std::optional<R> read_line_record(const record::Fields<R, M...>& description,
                                  const json::Value& value) {
  auto read = record::read(description, value);
  if (!read)
    return std::nullopt;
  return std::move(*read);
}

}  // namespace

// Shape only: neither this reader nor the copy reader below checks the type text or the
// references, so the caller has to.
std::optional<ProcessEvent> read_process_event(const json::Value& value) {
  return read_line_record(kProcessEvent, value);
}

std::optional<CopyEvent> read_copy_event(const json::Value& value) {
  return read_line_record(kCopyEvent, value);
}

std::optional<ImportChangedEvent> parse_event(const json::Value& value) {
  auto event = read_line_record(kChangedLine, value);
  // The order matters: the view's own rules run only on a record that was read and has the right
  // type.
  if (!event || event->type != kChangedType || !event->view.valid())
    return std::nullopt;
  return event;
}

json::Value to_json(const ImportChangedEvent& event) {
  return record::write(kChangedLine, event);
}

StdoutEventOutcome deliver_process_request(const sidecar::live_event_delivery::ConnectionGate& gate,
                                           ImportJobs& jobs, std::string_view line,
                                           std::uint64_t generation) {
  auto value = sidecar::live_event_delivery::read_line(line);
  if (!value || sidecar::live_event_delivery::line_type(*value) != kProcessType)
    return StdoutEventOutcome::not_mine;
  auto event = read_process_event(*value);
  if (!event || event->type != kProcessType || !uuid(event->job_ref))
    return StdoutEventOutcome::native_event_rejected;
  // Comes after the shape check, so a malformed request from an old launch is
  // native_event_rejected and a well-formed one is ignored.
  if (!gate.connection_is_current(generation))
    return StdoutEventOutcome::ignored;
  jobs.process_requested(std::move(event->job_ref), generation);
  return StdoutEventOutcome::delivered;
}

namespace {

// The record only when its type is right and its projection passes its rules.
std::optional<discovery_activity_types::DiscoveryActivityChanged> parse_activity(
    const json::Value& value) {
  auto changed = discovery_activity_types::read_activity_changed(value);
  if (!changed || changed->type != kActivityType || !changed->projection.valid())
    return std::nullopt;
  return std::move(*changed);
}

}  // namespace

StdoutEventOutcome deliver_discovery_activity(
    const sidecar::live_event_delivery::ConnectionGate& gate,
    sidecar::live_event_delivery::EventSink& sink, std::string_view line,
    std::uint64_t generation) {
  auto value = sidecar::live_event_delivery::read_line(line);
  if (!value || sidecar::live_event_delivery::line_type(*value) != kActivityType)
    return StdoutEventOutcome::not_mine;
  // Here the generation is checked before the record is parsed, so a malformed line from an old
  // connection is ignored and puts no notice on the page.
  if (!gate.connection_is_current(generation))
    return StdoutEventOutcome::ignored;
  bool delivered = false;
  if (auto changed = parse_activity(*value)) {
    // The page gets the record as written here, not the line as it came.
    delivered = emit_to_main(sink, kActivityEvent,
                             discovery_activity_types::write_activity_changed(*changed));
  }
  if (delivered)
    return StdoutEventOutcome::delivered;
  // Reached when the record did not parse, when the main window is missing or when the emit
  // failed. In the second case the notice finds no window either, and only the outcome tells of
  // it.
  emit_unavailable(sink, kDiscoveryUpdatesUnavailable);
  return StdoutEventOutcome::native_event_rejected;
}

StdoutEventOutcome deliver_project_import_event(
    const sidecar::live_event_delivery::ConnectionGate& gate, ImportJobs& jobs,
    sidecar::live_event_delivery::EventSink& sink, std::string_view line,
    std::uint64_t generation) {
  // Any answer but not_mine ends the search, so a rejected process request is not tried as another
  // kind. These functions take the raw text, so a copy or change line is parsed again further
  // down.
  if (auto o = deliver_process_request(gate, jobs, line, generation);
      o != StdoutEventOutcome::not_mine) {
    return o;
  }
  if (auto o = deliver_discovery_activity(gate, sink, line, generation);
      o != StdoutEventOutcome::not_mine) {
    return o;
  }
  auto value = sidecar::live_event_delivery::read_line(line);
  if (!value)
    return StdoutEventOutcome::not_mine;
  const auto type = sidecar::live_event_delivery::line_type(*value);
  if (type == kCopyType) {
    if (!gate.connection_is_current(generation))
      return StdoutEventOutcome::ignored;
    auto copy = read_copy_event(*value);
    // A copy line that does not fit is ignored without a notice to the page, whereas a malformed
    // change is rejected with one.
    if (!copy || copy->type != kCopyType || !uuid(copy->import_ref) || !uuid(copy->operation_ref)) {
      return StdoutEventOutcome::ignored;
    }
    jobs.schedule_copy(std::move(copy->import_ref), std::move(copy->operation_ref), generation,
                       copy->stop_requested, copy->recovery);
    return StdoutEventOutcome::delivered;
  }
  if (type == kChangedType) {
    if (!gate.connection_is_current(generation))
      return StdoutEventOutcome::ignored;
    bool delivered = false;
    if (auto change = parse_event(*value)) {
      // The native side settles before the page hears of it, whether or not the page can.
      const auto& view = change->view;
      if (view.stop_requested == true)
        jobs.stop_copy(view.import_ref);
      // Both reconcile calls run for each valid change whatever its status, so the implementations
      // must tell for themselves whether the view is terminal.
      jobs.reconcile_copy_terminal(view, false);
      jobs.reconcile_sources_terminal(view);
      // Only the cancelled status revokes the imported-command jobs here.
      if (view.status == types::Status::cancelled)
        jobs.revoke_processes(view.import_ref);
      delivered = emit_to_main(sink, kChangedEvent, to_json(*change));
    }
    if (delivered)
      return StdoutEventOutcome::delivered;
    // A rejection here does not mean that the jobs were left alone. A valid cancelled change that
    // arrives while the main window is closed has already been reconciled and its processes
    // revoked, and it still ends as native_event_rejected.
    emit_unavailable(sink, kImportUpdatesUnavailable);
    return StdoutEventOutcome::native_event_rejected;
  }
  return StdoutEventOutcome::not_mine;
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry) {
  // Discovery activity needs no native service: it is checked and handed to the page.
  return registry.add_type(kActivityType, [](const sidecar::live_event_delivery::EventLine& line) {
    // The handler captures nothing and takes the gate, the sink and the generation from the line
    // itself, so it depends on no object that must outlive the registry.
    return deliver_discovery_activity(line.connections, line.sink, line.text, line.generation);
  });
}

}  // namespace caldermoss::imports::import_events
