/*
 * Turns single JSON lines about sign-in sessions into typed events, and those into named page
 * events. The registered handler parses a line, picks the event name from the kind of record it
 * got and writes the record out again through the table that read it. A line that fails at any
 * step gives no event and no error.
 */
#include "providers/sign_in/sign_in_events.hpp"

#include <nlohmann/json.hpp>

#include "providers/sign_in/session_record.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::provider_sign_in {
namespace {

namespace live = sidecar::live_event_delivery;

namespace record = json::record;
using session_record::kForm;

using O = ProviderSignInOutputEvent;
// Unlike a session record, an output event must name its session and provider, since a chunk
// without them could not be attached to anything.
constexpr auto kOutput =
    record::fields<O>(kForm, record::required<record::Text>("sessionId", &O::session_id),
                      record::required<record::Name<ExternalProviderId>>("provider", &O::provider),
                      record::required<record::U64>("sequence", &O::sequence),
                      record::required<record::Text>("data", &O::data),
                      record::required<record::Text>("createdAt", &O::created_at));

// A status line is the session's members with the line's own after them.
struct StatusLine : ProviderSignInSessionStatus {
  std::optional<std::string> message;
  std::string created_at;
};
// Extending `kSession` means that a member added to the session record reaches status events
// without a change here.
constexpr auto kStatusLine = record::extend<StatusLine>(
    session_record::kSession, record::or_null<record::Text>("message", &StatusLine::message),
    record::required<record::Text>("createdAt", &StatusLine::created_at));

}  // namespace

std::optional<ProviderSignInEvent> parse_sidecar_provider_sign_in_line(std::string_view line) {
  // The router's reading keeps the last of a repeated member; these records refuse it.
  json::ReadOptions options = live::line_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  // The line's type is checked before a record is read, because the tables skip unknown members
  // and so would not notice a foreign `type`.
  const auto type = live::line_type(*value);
  if (type != kOutputLineType && type != kStatusLineType)
    return std::nullopt;
  if (type == kOutputLineType) {
    auto output = record::read(kOutput, *value);
    if (!output)
      return std::nullopt;
    return ProviderSignInEvent(std::move(*output));
  }
  // The type can only be the status one here; the other two cases have returned.
  auto status = record::read(kStatusLine, *value);
  if (!status)
    return std::nullopt;
  // The cast moves just the session part out of the line. `message` and `created_at` belong to the
  // derived struct, so they are still whole when they are moved next.
  return ProviderSignInEvent(
      ProviderSignInStatusEvent{std::move(static_cast<ProviderSignInSessionStatus&>(*status)),
                                std::move(status->message), std::move(status->created_at)});
}

// Both names are constants, so the view outlives the event it was asked about.
std::string_view event_name(const ProviderSignInEvent& event) {
  return std::holds_alternative<ProviderSignInOutputEvent>(event) ? kOutputEvent : kStatusEvent;
}

json::Value to_json(const ProviderSignInEvent& event) {
  if (const auto* output = std::get_if<ProviderSignInOutputEvent>(&event))
    return record::write(kOutput, *output);
  // The variant has two alternatives and output is handled above, so this `get` cannot throw. The
  // flat line is then rebuilt from copies, base part first, to put the session's members beside
  // `message` and `createdAt` instead of nesting them.
  const auto& status = std::get<ProviderSignInStatusEvent>(event);
  return record::write(kStatusLine, StatusLine{status.session, status.message, status.created_at});
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  // Captures nothing, so no state passes from one line to the next, and the same handler can serve
  // both line types.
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
