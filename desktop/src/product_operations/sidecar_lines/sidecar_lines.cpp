/*
 * Registers handlers for the agent service's product-operations lines. Each handler reports its
 * line as delivered even when the content is not accepted, so a malformed line of these types is
 * consumed too. Application state is looked up when a line arrives, not at registration.
 */
#include "product_operations/sidecar_lines/sidecar_lines.hpp"

#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"
#include "product_operations/operations/operations.hpp"
#include "product_operations/usage_events/usage_events.hpp"
#include "sidecar/live_event_delivery/outcome.hpp"

namespace caldermoss::product_operations::sidecar_lines {

namespace {

namespace live = sidecar::live_event_delivery;
constexpr std::size_t kMaxDiagnosticLine = 65'536;

// {"type": "product_diagnostics.unavailable", "schemaVersion": 1} and nothing else.
bool unavailable_notice(std::string_view text) {
  // Checked before parsing, so an oversized line costs no parse: 65,536 bytes pass, 65,537 do not.
  if (text.size() > kMaxDiagnosticLine)
    return false;
  auto value = json::parse(text);
  if (!value)
    return false;
  auto reader = json::ObjectReader::over(*value);
  if (!reader)
    return false;
  auto type = reader->string("type");
  auto schema = reader->integer<std::uint8_t>("schemaVersion");
  // The order matters: type and schema must be known to hold values before they are dereferenced.
  return type && schema && reader->finish() && *type == "product_diagnostics.unavailable" &&
         *schema == 1;
}

}  // namespace

std::expected<void, std::string> register_lines(
    live::LineRegistry& registry, std::function<std::optional<platform::App>()> find_app) {
  // Gives null while there is no application or no registered ProductOperations, so handlers may
  // be registered before either exists. The captured find_app is a copy and outlives this call.
  auto find_operations = [find_app]() -> std::shared_ptr<ProductOperations> {
    auto app = find_app();
    if (!app)
      return nullptr;
    auto ops = app->state<ProductOperations>();
    return ops ? *ops : nullptr;
  };
  if (auto added = registry.add_type(usage_events::kSignalType,
                                     [find_operations](const live::EventLine& line) {
                                       usage_events::accepted_sidecar_result(find_operations(),
                                                                             line.text);
                                       return live::StdoutEventOutcome::delivered;
                                     });
      !added)
    return added;
  // The first registration that fails ends the function, and the types after it are not added.
  if (auto added =
          registry.add_type("product_diagnostics.unavailable",
                            [find_app, find_operations](const live::EventLine& line) {
                              auto ops = find_operations();
                              if (ops && ops->diagnostics && unavailable_notice(line.text)) {
                                // Marked before the event goes out, so a page that asks for the
                                // state on hearing it finds the new one. The event itself carries
                                // only null.
                                ops->diagnostics->mark_unavailable();
                                if (auto app = find_app())
                                  (void)app->emit(kChangedEvent, json::Value(nullptr));
                              }
                              return live::StdoutEventOutcome::delivered;
                            });
      !added)
    return added;
  // Taken off the output so no other handler sees it; not relayed in this build.
  return registry.add_type("product_diagnostics.report", [](const live::EventLine&) {
    return live::StdoutEventOutcome::delivered;
  });
}

}  // namespace caldermoss::product_operations::sidecar_lines
