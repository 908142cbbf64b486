#include "product_operations/sidecar_lines/sidecar_lines.hpp"

#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"
#include "product_operations/operations/operations.hpp"
#include "product_operations/usage_events/usage_events.hpp"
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

std::shared_ptr<ProductOperations> operations_of(const std::optional<platform::App>& app) {
  if (!app)
    return nullptr;
  auto ops = app->state<ProductOperations>();
  return ops ? *ops : nullptr;
}

// Exactly {"type", "schemaVersion": 1}, and `report` where the line carries one.
std::optional<json::Value> read_line(std::string_view text, std::string_view type,
                                     bool with_report) {
  json::ReadOptions options;
  options.max_bytes = kMaxDiagnosticLine;
  auto value = json::parse(text, options);
  if (!value)
    return std::nullopt;
  auto reader = json::ObjectReader::over(*value);
  if (!reader)
    return std::nullopt;
  auto read_type = reader->string("type");
  auto schema = reader->integer<std::uint8_t>("schemaVersion");
  std::optional<json::Value> report;
  if (with_report) {
    auto member = reader->value("report");
    if (!member)
      return std::nullopt;
    report = **member;
  }
  if (!read_type || !schema || !reader->finish() || *read_type != type || *schema != 1)
    return std::nullopt;
  return with_report ? std::move(report) : std::optional<json::Value>(json::Value(nullptr));
}

}  // namespace

bool accepted_sidecar_diagnostic(const std::optional<platform::App>& app, std::string_view line,
                                 std::function<bool()> still_current) {
  if (line.find(kFamily) == std::string_view::npos)
    return false;
  json::ReadOptions header_options;
  header_options.max_bytes = line.size() + 1;
  header_options.unknown_members = json::UnknownMembers::ignore;
  auto header = json::parse(line, header_options);
  std::optional<std::string> type;
  if (header && header->is_object()) {
    if (auto reader = json::ObjectReader::over(*header, json::UnknownMembers::ignore)) {
      if (auto read = reader->string("type"))
        type = std::move(*read);
    }
  }
  if (!type)
    return line.starts_with(kFamilyOpening);
  if (!type->starts_with(kFamily))
    return false;
  // Ours from here on: whatever is wrong with it, it is dropped.
  auto ops = operations_of(app);
  if (line.size() > kMaxDiagnosticLine || !still_current || !ops || !ops->diagnostics)
    return true;
  if (*type == "product_diagnostics.unavailable") {
    if (read_line(line, *type, false)) {
      ops->diagnostics->mark_unavailable();
      publish(app);
    }
  } else if (*type == "product_diagnostics.report") {
    auto report_value = read_line(line, *type, true);
    if (!report_value)
      return true;
    auto report = diagnostics::DiagnosticReport::from_json_arg(*report_value);
    if (report)
      (void)ops->diagnostics->schedule_sidecar(std::move(*report), std::move(still_current));
  }
  return true;
}

std::optional<std::string> context_line(const std::optional<platform::App>& app) {
  auto ops = operations_of(app);
  diagnostics::DiagnosticContext context;
  if (ops && ops->diagnostics)
    context = ops->diagnostics->context(diagnostics::DiagnosticSurface::sidecar);
  json::Value line = json::Value::object();
  line["context"] = diagnostics::to_json(context);
  line["schemaVersion"] = 1;
  line["type"] = "product_diagnostics.context";
  std::string text = line.dump();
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
  if (!supervisor || !operations_of(app))
    return;
  if (auto line = context_line(app))
    (void)(*supervisor)->write_diagnostics_line(*line);
}

std::expected<void, std::string> register_lines(
    live::LineRegistry& registry, std::function<std::optional<platform::App>()> find_app) {
  auto find_operations = [find_app]() -> std::shared_ptr<ProductOperations> {
    return operations_of(find_app());
  };
  return registry.add_type(usage_events::kSignalType,
                           [find_operations](const live::EventLine& line) {
                             // Only the running agent service's own word counts, not a replaced or
                             // stopping one's.
                             if (line.connections.connection_is_current(line.generation))
                               usage_events::accepted_sidecar_result(find_operations(), line.text);
                             return live::StdoutEventOutcome::delivered;
                           });
}

}  // namespace caldermoss::product_operations::sidecar_lines
