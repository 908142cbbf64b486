/*
 * Turns the agent service's live sign-in lines into events for the page. A line is parsed, told
 * apart by its type, read into an output or status record and then written out afresh, so the page
 * receives just the members listed here. A line that fails at any step gives nothing, with no
 * error text.
 */
#include "provider_sign_in/sign_in_events.hpp"

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::provider_sign_in {
namespace {

namespace live = sidecar::live_event_delivery;
namespace wire = json::members;

std::expected<ProviderSignInOutputEvent, json::ReadError> read_output(json::ObjectReader& r) {
  ProviderSignInOutputEvent e;
  CALDERMOSS_TRY_ASSIGN(e.session_id, r.string("sessionId"));
  CALDERMOSS_TRY_ASSIGN(e.provider, wire::read_enum<ExternalProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(e.sequence, r.u64("sequence"));
  CALDERMOSS_TRY_ASSIGN(e.data, r.string("data"));
  CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
  return e;
}

// The line is flat: the session's members and the event's own message and createdAt sit in one
// object, so both reads share the reader.
std::expected<ProviderSignInStatusEvent, json::ReadError> read_status(json::ObjectReader& r) {
  ProviderSignInStatusEvent e;
  CALDERMOSS_TRY_ASSIGN(e.session, read_session_members(r));
  CALDERMOSS_TRY_ASSIGN(e.message, r.optional_string("message"));
  CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
  return e;
}

json::Value output_json(const ProviderSignInOutputEvent& e) {
  json::Value out = json::Value::object();
  out["sessionId"] = e.session_id;
  out["provider"] = wire::name(e.provider);
  out["sequence"] = e.sequence;
  out["data"] = e.data;
  out["createdAt"] = e.created_at;
  return out;
}

// The session members go in first and the event's own follow at the same level, mirroring
// read_status.
json::Value status_json(const ProviderSignInStatusEvent& e) {
  json::Value out = json::Value::object();
  write_session_members(e.session, out);
  out["message"] = wire::or_null(e.message);
  out["createdAt"] = e.created_at;
  return out;
}

}  // namespace

std::optional<ProviderSignInEvent> parse_sidecar_provider_sign_in_line(std::string_view line) {
  // The router's reading keeps the last of a repeated member; these records refuse it.
  json::ReadOptions options = live::line_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  const auto type = live::line_type(*value);
  // Past this check a line that is not output must be a status line, which the end of the function
  // relies on. A third type would need its own branch below.
  if (type != kOutputLineType && type != kStatusLineType)
    return std::nullopt;
  auto r = json::ObjectReader::over(*value, json::UnknownMembers::ignore);
  if (!r)
    return std::nullopt;
  if (type == kOutputLineType) {
    auto output = read_output(*r);
    if (!output)
      return std::nullopt;
    return ProviderSignInEvent(std::move(*output));
  }
  auto status = read_status(*r);
  if (!status)
    return std::nullopt;
  return ProviderSignInEvent(std::move(*status));
}

// Anything that is not output is named a status event. A new alternative in the variant needs a
// branch here and in to_json, where std::get throws for an alternative it does not expect.
std::string_view event_name(const ProviderSignInEvent& event) {
  return std::holds_alternative<ProviderSignInOutputEvent>(event) ? kOutputEvent : kStatusEvent;
}

json::Value to_json(const ProviderSignInEvent& event) {
  if (const auto* output = std::get_if<ProviderSignInOutputEvent>(&event))
    return output_json(*output);
  return status_json(std::get<ProviderSignInStatusEvent>(event));
}

// One handler serves both line types, since the parser tells them apart and event_name picks the
// matching name. If the first registration fails, its error is returned and the second is not
// tried.
std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  constexpr auto page_event = [](std::string_view line) -> std::optional<live::PageEvent> {
    auto event = parse_sidecar_provider_sign_in_line(line);
    if (!event)
      return std::nullopt;
    return live::PageEvent{event_name(*event), to_json(*event)};
  };
  CALDERMOSS_CHECK(live::add_page_event(registry, kOutputLineType, page_event));
  return live::add_page_event(registry, kStatusLineType, page_event);
}

}  // namespace caldermoss::provider_sign_in
