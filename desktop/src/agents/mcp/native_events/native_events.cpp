/*
 * Turns typed lines from the agent service into events and acts on them. register_lines installs
 * one handler for the three types; it parses a line, then passes the event on together with the
 * generation the line came with. A change is emitted to the page at once, while credential
 * requests and renewals run as tasks that look up their services when they start. The generation
 * travels with those tasks so that their work stays bound to the launch that wrote the line.
 */
#include "agents/mcp/native_events/native_events.hpp"

#include <nlohmann/json.hpp>

#include "agents/mcp/broker/broker.hpp"
#include "agents/mcp/renewal/renewal.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::mcp_connections::native_events {

namespace {

namespace live = sidecar::live_event_delivery;

// Lines as long as the supervisor passes on; a member given twice makes the line unacceptable.
json::ReadOptions line_options() {
  // Starts from the shared line options and tightens just the two member rules, so other limits
  // follow whatever the line reader uses.
  json::ReadOptions options = live::line_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  options.unknown_members = json::UnknownMembers::reject;
  return options;
}

namespace record = json::record;
using record::Text;
using Revision = record::Int<std::int64_t>;
constexpr record::Options kStrict{.array_form = false, .located = true};

using Renewal = CredentialRenewalEvent;
// The JSON names differ between the three records: "credentialRevision" here, "revision" for a
// change and "connectionRevision" for a request. With unknown members rejected, a line using
// another type's name fails to read.
constexpr auto kRenewal = record::fields<Renewal>(
    kStrict, record::required<Text>("type", &Renewal::type),
    record::required<Text>("requestId", &Renewal::request_id),
    record::required<Text>("connectionId", &Renewal::connection_id),
    record::required<Revision>("credentialRevision", &Renewal::credential_revision));

using Changed = ConnectionChangedEvent;
constexpr auto kChanged =
    record::fields<Changed>(kStrict, record::required<Text>("type", &Changed::type),
                            record::required<Text>("connectionId", &Changed::connection_id),
                            record::required<Revision>("revision", &Changed::revision));

using Request = CredentialRequestEvent;
constexpr auto kRequest = record::fields<Request>(
    kStrict, record::required<Text>("type", &Request::type),
    record::required<Text>("requestId", &Request::request_id),
    record::required<Text>("connectionId", &Request::connection_id),
    record::required<Revision>("connectionRevision", &Request::connection_revision));

// The event when the line reads as it and passes `valid`.
template <const auto& Description, class Valid>
std::optional<McpNativeEvent> read_event(const json::Value& value, Valid&& valid) {
  // Two gates: the record description checks members and their types, then `valid` checks the
  // values. Failing either gives the same empty result, with no reason kept.
  auto event = record::read(Description, value);
  if (!event || !valid(*event))
    return std::nullopt;
  return McpNativeEvent(std::move(*event));
}

}  // namespace

std::optional<McpNativeEvent> parse_native_event(std::string_view line) {
  auto value = json::parse(line, line_options());
  if (!value)
    return std::nullopt;
  // The type is read ahead of the rest because it selects which record description the whole value
  // must fit.
  auto type = live::line_type(*value);
  if (!type)
    return std::nullopt;
  using broker::valid_connection_id;
  if (*type == kRenewalType) {
    return read_event<kRenewal>(*value, [](const Renewal& e) {
      // A request id must meet the same rule as a connection id. Revisions start at 1, so a line
      // carrying 0 is dropped although it is a well-formed integer.
      return valid_connection_id(e.request_id) && valid_connection_id(e.connection_id) &&
             e.credential_revision >= 1;
    });
  }
  if (*type == kChangedType) {
    return read_event<kChanged>(*value, [](const Changed& e) {
      return valid_connection_id(e.connection_id) && e.revision >= 1;
    });
  }
  if (*type == kRequestType) {
    return read_event<kRequest>(*value, [](const Request& e) {
      return valid_connection_id(e.request_id) && valid_connection_id(e.connection_id) &&
             e.connection_revision >= 1;
    });
  }
  return std::nullopt;
}

json::Value changed_payload(const ConnectionChangedEvent& event) {
  json::Value payload = json::Value::object();
  payload["connectionId"] = event.connection_id;
  payload["revision"] = event.revision;
  return payload;
}

json::Value failed_report(const CredentialRequestEvent& event) {
  json::Value body = json::Value::object();
  body["connectionId"] = event.connection_id;
  body["connectionRevision"] = event.connection_revision;
  body["requestId"] = event.request_id;
  return body;
}

void deliver_credentials(const Services& services, const CredentialRequestEvent& event,
                         std::uint64_t generation) {
  const sidecar::SidecarSupervisor& supervisor = *services.supervisor;
  // The task may start well after its line arrived, so the launch is compared before any
  // credentials are touched.
  if (supervisor.generation() != generation)
    return;  // the launch that asked is gone
  auto delivered = broker::deliver_for_generation(
      supervisor, *services.secrets, event.connection_id, event.connection_revision, generation);
  // The second comparison covers a launch replaced during the delivery. Without it the new launch
  // would be told of the failure of a request it never made.
  if (delivered || supervisor.generation() != generation)
    return;
  // Why it failed stays here: the report names no reason, and its own outcome changes nothing.
  (void)sidecar::supervisor_http::post_sidecar_json(supervisor, kFailedPath, failed_report(event));
}

void deliver_native_event(McpNativeEvent event, std::uint64_t generation, live::EventSink& sink,
                          async_runtime::Runtime& runtime, const FindServices& find) {
  // A change is emitted on the calling thread and does not use the generation. `sink` is needed
  // just for this call, and no task captures it.
  if (auto* changed = std::get_if<ConnectionChangedEvent>(&event)) {
    (void)sink.emit(kChangedEvent, changed_payload(*changed));
    return;
  }
  if (auto* request = std::get_if<CredentialRequestEvent>(&event)) {
    // The task may outlive this call, so it holds its own copy of `find` and takes over the
    // request instead of keeping references to the arguments.
    runtime.spawn([find, request = std::move(*request), generation] {
      if (auto services = find())
        deliver_credentials(*services, request, generation);
    });
    return;
  }
  // The renewal is the one alternative left, so std::get cannot throw here. The event is still
  // intact, because the branches that use the others have returned.
  runtime.spawn([find, renewal = std::get<CredentialRenewalEvent>(std::move(event)), generation] {
    // Once the application is gone the lookup gives nothing and the task ends without doing
    // anything.
    if (auto services = find()) {
      (void)renewal::persist_for_generation(*services->supervisor, *services->secrets,
                                            renewal.request_id, renewal.connection_id,
                                            renewal.credential_revision, generation);
    }
  });
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry,
                                                std::shared_ptr<async_runtime::Runtime> runtime,
                                                FindServices find) {
  // The handler is kept by the registry after this function returns, so it captures the shared
  // runtime pointer and the lookup by value.
  const auto deliver = [runtime, find](const live::EventLine& line) {
    auto event = parse_native_event(line.text);
    if (!event)
      return live::StdoutEventOutcome::ignored;
    deliver_native_event(std::move(*event), line.generation, line.sink, *runtime, find);
    return live::StdoutEventOutcome::delivered;
  };
  // Stops at the first type the registry refuses and returns that error; types added before it are
  // not taken back here.
  for (std::string_view type : {kRenewalType, kChangedType, kRequestType})
    CALDERMOSS_CHECK(registry.add_type(type, deliver));
  return {};
}

}  // namespace caldermoss::mcp_connections::native_events
