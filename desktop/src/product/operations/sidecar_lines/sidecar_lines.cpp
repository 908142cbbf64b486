/*
 * Exchanges diagnostics with the agent service as single lines of JSON. Incoming lines go through
 * accepted_sidecar_diagnostic, which claims those of its family and either marks diagnostics
 * unavailable or schedules a report. Outgoing ones are built by context_line and sent by publish,
 * which also runs after an unavailable mark. Usage results take a separate way in, through the
 * handler that register_lines adds. ProductOperations is looked up afresh on each call, so lines
 * may arrive before it exists.
 */
#include "product/operations/sidecar_lines/sidecar_lines.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "product/operations/service/operations.hpp"
#include "product/operations/usage_events/usage_events.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/outcome.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::product_operations::sidecar_lines {

namespace {

namespace live = sidecar::live_event_delivery;
constexpr std::size_t kMaxDiagnosticLine = 65'536;
constexpr std::string_view kFamily = "product_diagnostics.";
// A line that opens like this is one of ours even when it does not read.
constexpr std::string_view kFamilyOpening = "{\"type\":\"product_diagnostics.";

// One null answer covers both a missing application and one with no ProductOperations registered.
std::shared_ptr<ProductOperations> operations_of(const std::optional<platform::App>& app) {
  if (!app)
    return nullptr;
  auto ops = app->state<ProductOperations>();
  return ops ? *ops : nullptr;
}

namespace record = json::record;

// Read first and leniently, to learn whose line it is before its full form is judged.
struct Header {
  std::string type;
};
constexpr auto kHeader = record::fields<Header>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
    record::required<record::Text>("type", &Header::type));

struct Line {
  std::string type;
  std::uint8_t schema_version = 0;
};
struct ReportLine : Line {
  json::Value report;
};
constexpr auto kLine = record::fields<Line>(
    record::Options{.array_form = false}, record::required<record::Text>("type", &Line::type),
    record::required<record::Int<std::uint8_t>>("schemaVersion", &Line::schema_version));
constexpr auto kReportLine =
    record::extend<ReportLine>(kLine, record::required<record::Any>("report", &ReportLine::report));

// Parses the text a second time, without the header pass's leave to ignore unknown members. The
// caller's type must match and the version must be 1, so a schemaVersion of 2 gives nothing.
template <class D>
auto read_line(std::string_view text, const D& description, std::string_view type)
    -> std::optional<typename D::record_type> {
  json::ReadOptions options;
  options.max_bytes = kMaxDiagnosticLine;
  auto value = json::parse(text, options);
  if (!value)
    return std::nullopt;
  auto line = record::read(description, *value);
  if (!line || line->type != type || line->schema_version != 1)
    return std::nullopt;
  return std::move(*line);
}

}  // namespace

// True means the line is claimed, even when it is then dropped; false leaves it to the caller.
bool accepted_sidecar_diagnostic(const std::optional<platform::App>& app, std::string_view line,
                                 std::function<bool()> still_current) {
  // A cheap test that spares other lines the parsing. A line that mentions the family in some
  // other member passes here and is turned away by the type test below.
  if (line.find(kFamily) == std::string_view::npos)
    return false;
  json::ReadOptions header_options;
  // The limit follows the line's own length, so an oversized line can still show its type. One of
  // 70,000 bytes is thus claimed and dropped, not passed on as somebody else's.
  header_options.max_bytes = line.size() + 1;
  header_options.unknown_members = json::UnknownMembers::ignore;
  auto header = json::parse(line, header_options);
  std::optional<std::string> type;
  if (header) {
    if (auto read = record::read(kHeader, *header))
      type = std::move(read->type);
  }
  // A line cut off partway does not parse, so its opening characters decide.
  if (!type)
    return line.starts_with(kFamilyOpening);
  if (!type->starts_with(kFamily))
    return false;
  // Ours from here on: whatever is wrong with it, it is dropped.
  auto ops = operations_of(app);
  // still_current is tested because calling an empty std::function throws, and it is handed on
  // below.
  if (line.size() > kMaxDiagnosticLine || !still_current || !ops || !ops->diagnostics)
    return true;
  if (*type == "product_diagnostics.unavailable") {
    if (read_line(line, kLine, *type)) {
      // Marked before publishing, so the context line that publish sends is built from the new
      // state.
      ops->diagnostics->mark_unavailable();
      publish(app);
    }
  } else if (*type == "product_diagnostics.report") {
    auto report_line = read_line(line, kReportLine, *type);
    if (!report_line)
      return true;
    auto report = diagnostics::DiagnosticReport::from_json_arg(report_line->report);
    if (report)
      (void)ops->diagnostics->schedule_sidecar(std::move(*report), std::move(still_current));
  }
  return true;
}

std::optional<std::string> context_line(const std::optional<platform::App>& app) {
  auto ops = operations_of(app);
  diagnostics::DiagnosticContext context;
  // Without diagnostics the line still goes out, carrying a default context.
  if (ops && ops->diagnostics)
    context = ops->diagnostics->context(diagnostics::DiagnosticSurface::sidecar);
  json::Value line = json::Value::object();
  line["context"] = diagnostics::to_json(context);
  line["schemaVersion"] = 1;
  line["type"] = "product_diagnostics.context";
  std::string text = line.dump();
  // Too long a line is given up whole, since cut JSON could not be read. The line feed is not
  // counted in the limit.
  if (text.size() > kMaxContextLine)
    return std::nullopt;
  text.push_back('\n');
  return text;
}

void publish(const std::optional<platform::App>& app) {
  if (!app)
    return;
  (void)app->emit(kChangedEvent, json::Value(nullptr));
  auto supervisor = app->state<sidecar::SidecarSupervisor>();
  // The event above goes out regardless; the line needs both a supervisor and ProductOperations,
  // although context_line alone could build one without the latter.
  if (!supervisor || !operations_of(app))
    return;
  if (auto line = context_line(app))
    (void)(*supervisor)->write_diagnostics_line(*line);
}

std::expected<void, std::string> register_lines(
    live::LineRegistry& registry, std::function<std::optional<platform::App>()> find_app) {
  // find_app is called for each current line and not at registration, so an application that
  // appears later is found.
  auto find_operations = [find_app]() -> std::shared_ptr<ProductOperations> {
    return operations_of(find_app());
  };
  return registry.add_type(usage_events::kSignalType,
                           [find_operations](const live::EventLine& line) {
                             // Only the running agent service's own word counts, not a replaced or
                             // stopping one's.
                             if (line.connections.connection_is_current(line.generation))
                               usage_events::accepted_sidecar_result(find_operations(), line.text);
                             // A line from an outdated connection is also reported as delivered,
                             // though its result is ignored.
                             return live::StdoutEventOutcome::delivered;
                           });
}

}  // namespace caldermoss::product_operations::sidecar_lines
