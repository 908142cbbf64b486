/*
 * Reads, checks and rewrites what the agent service reports about provider limits, plan usage and
 * availability checks. Data arrives by two ways: as a snapshot answering a get or refresh request,
 * and as a live event line. Both go through the strict object readers first, which judge shape and
 * types, and then through the validity functions, which judge content; only then is JSON written
 * for the page. The incident reader, check and writer are shared by both ways, so a change to one
 * affects snapshots and events together.
 */
#include "provider_availability/availability.hpp"

#include <algorithm>
#include <cmath>

#include "json/members.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::provider_availability {
namespace {

namespace live = sidecar::live_event_delivery;
using json::ObjectReader;
using json::ReadError;
using json::members::name;
using json::members::or_null;
using json::members::read_enum;

// Unknown members are refused, so a member the service adds must be read here before it is sent,
// or the whole snapshot or event fails.
constexpr auto kReject = json::UnknownMembers::reject;

bool ascii_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// 1 to `max` bytes, each a letter, a digit or one of `extra`.
bool token(std::string_view text, std::size_t max, std::string_view extra) {
  // The emptiness test is needed because all_of holds for an empty text. Sizes are in bytes, and
  // bytes outside ASCII match none of the ranges.
  return !text.empty() && text.size() <= max && std::ranges::all_of(text, [&](char c) {
    return ascii_letter_or_digit(c) || extra.find(c) != std::string_view::npos;
  });
}

// Lower case only: "abc-1.5" passes, "Abc" and "a_b" do not.
bool model_name(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

bool model_alias(std::string_view alias) {
  constexpr std::string_view kWideContext = "[1m]";
  // Strips the suffix once before the name check, since brackets are not allowed in a model name.
  // "abc-1[1m]" is judged as "abc-1", while "[1m]" alone leaves an empty name and fails. The
  // 64-byte limit applies to what remains.
  if (alias.size() >= kWideContext.size() && alias.ends_with(kWideContext))
    alias.remove_suffix(kWideContext.size());
  return model_name(alias);
}

bool incident_id(std::string_view id) {
  return token(id, 128, "_-");
}

bool rfc3339_time(std::string_view text) {
  return rfc3339::parse(text).has_value();
}

std::expected<Number, ReadError> read_number(ObjectReader& r, std::string_view member) {
  CALDERMOSS_TRY(raw, r.value(member));
  CALDERMOSS_TRY(value, json::as_double(*raw, r.member_path(member)));
  // Keeps the JSON value beside the double: checks use the double, and the writers send the
  // original, so a number is not reformatted on its way through.
  return Number{value, *raw};
}

// Treats a missing member and a null alike as empty, but a present value that is not one of the
// enum's names is still an error.
template <named_enum::NamedEnum E>
std::expected<std::optional<E>, ReadError> optional_enum(ObjectReader& r, std::string_view member) {
  // The value is read and dropped so that a member given as null counts as taken when finish()
  // looks for unknown members.
  if (!r.has(member) || r.is_null(member)) {
    (void)r.optional_value(member);
    return std::nullopt;
  }
  CALDERMOSS_TRY(value, read_enum<E>(r, member));
  return value;
}

std::expected<std::optional<std::vector<std::string>>, ReadError> optional_strings(
    ObjectReader& r, std::string_view member) {
  // No array gives an empty optional, while [] gives an empty vector; the writers keep the two
  // apart.
  CALDERMOSS_TRY(items, r.optional_array(member));
  if (!items)
    return std::nullopt;
  CALDERMOSS_TRY(strings, items->strings());
  return strings;
}

// Each element read as one object by `read`, which finishes it.
template <class T, class F>
std::expected<std::vector<T>, ReadError> objects(json::ArrayReader& items, F&& read) {
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    CALDERMOSS_TRY(item, items.object(i));
    CALDERMOSS_TRY(record, read(item));
    // Comes after read has taken its members, because finish() refuses whatever is left over. The
    // first failing element ends the loop and discards those already read.
    CALDERMOSS_CHECK(item.finish());
    out.push_back(std::move(record));
  }
  return out;
}

// Settles only presence and types. Texts such as the times and the message are judged later by
// incident_passes.
std::expected<ProviderLimitIncident, ReadError> read_incident(ObjectReader& r) {
  ProviderLimitIncident x;
  CALDERMOSS_TRY_ASSIGN(x.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(x.version, r.u64("version"));
  CALDERMOSS_TRY_ASSIGN(x.provider, read_enum<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(x.kind, read_enum<ProviderLimitKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(x.message, r.string("message"));
  CALDERMOSS_TRY_ASSIGN(x.reset_at, r.optional_string("resetAt"));
  CALDERMOSS_TRY_ASSIGN(x.observed_at, r.string("observedAt"));
  CALDERMOSS_TRY_ASSIGN(x.source_run_id, r.optional_string("sourceRunId"));
  CALDERMOSS_TRY_ASSIGN(x.model_scope, r.optional_string("modelScope"));
  CALDERMOSS_TRY_ASSIGN(x.model_aliases, optional_strings(r, "modelAliases"));
  return x;
}

std::expected<std::vector<ProviderLimitIncident>, ReadError> read_incidents(ObjectReader& r) {
  // The array is required: a reply with no incidents has to say so with [].
  CALDERMOSS_TRY(items, r.array("incidents"));
  return objects<ProviderLimitIncident>(items, read_incident);
}

std::expected<UsageWindow, ReadError> read_window(ObjectReader& r) {
  UsageWindow w;
  CALDERMOSS_TRY_ASSIGN(w.kind, read_enum<UsageWindowKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(w.duration_minutes, r.optional_integer<std::uint32_t>("durationMinutes"));
  // Any number is accepted at this point; the range of 0 to 100 is enforced in usage_valid.
  CALDERMOSS_TRY_ASSIGN(w.used_percent, read_number(r, "usedPercent"));
  CALDERMOSS_TRY_ASSIGN(w.resets_at, r.optional_string("resetsAt"));
  return w;
}

std::expected<UsageBudget, ReadError> read_budget(ObjectReader& r) {
  UsageBudget b;
  CALDERMOSS_TRY_ASSIGN(b.currency, r.string("currency"));
  CALDERMOSS_TRY_ASSIGN(b.used, read_number(r, "used"));
  CALDERMOSS_TRY_ASSIGN(b.limit, read_number(r, "limit"));
  return b;
}

std::expected<ProviderPlanUsage, ReadError> read_usage(ObjectReader& r) {
  ProviderPlanUsage u;
  CALDERMOSS_TRY_ASSIGN(u.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY(windows, r.array("windows"));
  CALDERMOSS_TRY_ASSIGN(u.windows, objects<UsageWindow>(windows, read_window));
  CALDERMOSS_TRY(budget, r.optional_object("budget"));
  if (budget) {
    CALDERMOSS_TRY_ASSIGN(u.budget, read_budget(*budget));
    // The nested object has its own reader and needs its own finish(); the one on the enclosing
    // object does not cover the budget's members.
    CALDERMOSS_CHECK(budget->finish());
  }
  return u;
}

// Leaves the revision, the inconclusive ids and the usage empty when they are not given, so a
// check may consist of provider, status and time alone.
std::expected<ProviderAvailabilityCheck, ReadError> read_check(ObjectReader& r) {
  ProviderAvailabilityCheck c;
  CALDERMOSS_TRY_ASSIGN(c.provider, read_enum<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(c.status, read_enum<ProviderAvailabilityStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(c.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY_ASSIGN(c.connection_revision, r.optional_u64("connectionRevision"));
  CALDERMOSS_TRY_ASSIGN(c.inconclusive_incident_ids,
                        optional_strings(r, "inconclusiveIncidentIds"));
  CALDERMOSS_TRY(usage, r.optional_object("usage"));
  if (usage) {
    CALDERMOSS_TRY_ASSIGN(c.usage, read_usage(*usage));
    CALDERMOSS_CHECK(usage->finish());
  }
  return c;
}

// Accepts at most four windows, and none is fine too.
bool usage_valid(const ProviderPlanUsage& u) {
  if (!rfc3339_time(u.checked_at) || u.windows.size() > 4)
    return false;
  if (u.budget) {
    const auto& b = *u.budget;
    const bool currency = b.currency.size() == 3 && std::ranges::all_of(b.currency, [](char c) {
                            return c >= 'A' && c <= 'Z';
                          });
    // Written as !(limit > 0) so that a limit of 0 is refused along with negative ones. Use may
    // exceed the limit: 12 used of 10 passes, since being over budget is a state worth showing.
    if (!currency || !std::isfinite(b.used.value) || b.used.value < 0 ||
        !std::isfinite(b.limit.value) || !(b.limit.value > 0))
      return false;
  }
  return std::ranges::all_of(u.windows, [](const UsageWindow& w) {
    // Both ends count, so 0 and 100 pass and 100.5 fails. A NaN fails as well, because comparisons
    // with it are false.
    return w.used_percent.value >= 0 && w.used_percent.value <= 100 &&
           (!w.resets_at || rfc3339_time(*w.resets_at));
  });
}

// The inconclusive ids follow the same form as incident ids, but are not looked up among the
// snapshot's incidents.
bool check_valid(const ProviderAvailabilityCheck& c) {
  if (!rfc3339_time(c.checked_at))
    return false;
  if (c.inconclusive_incident_ids &&
      !std::ranges::all_of(*c.inconclusive_incident_ids, incident_id))
    return false;
  return !c.usage || usage_valid(*c.usage);
}

json::Value incident_json(const ProviderLimitIncident& x) {
  json::Value out = json::Value::object();
  out["id"] = x.id;
  out["version"] = x.version;
  out["provider"] = name(x.provider);
  out["kind"] = name(x.kind);
  out["message"] = x.message;
  // Missing times, run ids and scopes are written as null, so the page finds these members on
  // every incident; modelAliases below is left out instead.
  out["resetAt"] = or_null(x.reset_at);
  out["observedAt"] = x.observed_at;
  out["sourceRunId"] = or_null(x.source_run_id);
  out["modelScope"] = or_null(x.model_scope);
  if (x.model_aliases)
    out["modelAliases"] = *x.model_aliases;
  return out;
}

json::Value incidents_json(const std::vector<ProviderLimitIncident>& incidents) {
  json::Value out = json::Value::array();
  for (const auto& x : incidents)
    out.push_back(incident_json(x));
  return out;
}

json::Value usage_json(const ProviderPlanUsage& u) {
  json::Value out = json::Value::object();
  out["checkedAt"] = u.checked_at;
  json::Value windows = json::Value::array();
  for (const auto& w : u.windows) {
    json::Value window = json::Value::object();
    window["kind"] = name(w.kind);
    window["durationMinutes"] = or_null(w.duration_minutes);
    // The value as received, not the double, so 50 is not turned into 50.0.
    window["usedPercent"] = w.used_percent.as_read;
    window["resetsAt"] = or_null(w.resets_at);
    windows.push_back(std::move(window));
  }
  out["windows"] = std::move(windows);
  if (u.budget) {
    json::Value budget = json::Value::object();
    budget["currency"] = u.budget->currency;
    budget["used"] = u.budget->used.as_read;
    budget["limit"] = u.budget->limit.as_read;
    out["budget"] = std::move(budget);
  }
  return out;
}

// The three optional members are omitted when empty, never written as null.
json::Value check_json(const ProviderAvailabilityCheck& c) {
  json::Value out = json::Value::object();
  out["provider"] = name(c.provider);
  out["status"] = name(c.status);
  out["checkedAt"] = c.checked_at;
  if (c.connection_revision)
    out["connectionRevision"] = *c.connection_revision;
  if (c.inconclusive_incident_ids)
    out["inconclusiveIncidentIds"] = *c.inconclusive_incident_ids;
  if (c.usage)
    out["usage"] = usage_json(*c.usage);
  return out;
}

// The common last step of both commands. A failed request keeps its own text; a reply that was
// read but breaks a content rule gets the fixed text of validate_snapshot.
std::expected<json::Value, std::string> checked(
    std::expected<ProviderAvailabilitySnapshot, std::string> snapshot) {
  CALDERMOSS_TRY(s, std::move(snapshot));
  // Has to stand before to_json, which writes whatever it is given without checking.
  CALDERMOSS_CHECK(validate_snapshot(s));
  return to_json(s);
}

}  // namespace

std::expected<ProviderAvailabilitySnapshot, ReadError> read_snapshot(const json::Value& v) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, kReject));
  ProviderAvailabilitySnapshot s;
  CALDERMOSS_TRY_ASSIGN(s.incidents, read_incidents(r));
  CALDERMOSS_TRY_ASSIGN(s.held_task_count, r.u64("heldTaskCount"));
  CALDERMOSS_TRY_ASSIGN(s.held_plan_count, r.u64("heldPlanCount"));
  // Missing checks stay an empty optional and are left out again by to_json, whereas an empty
  // array is passed on as one.
  CALDERMOSS_TRY(checks, r.optional_array("providerChecks"));
  if (checks)
    CALDERMOSS_TRY_ASSIGN(s.provider_checks,
                          objects<ProviderAvailabilityCheck>(*checks, read_check));
  // Runs last, once every known member has been asked for; earlier it would refuse members still
  // waiting to be read.
  CALDERMOSS_CHECK(r.finish());
  return s;
}

// The content rules for one incident, applied to snapshots and event lines alike.
bool incident_passes(const ProviderLimitIncident& x) {
  // The message must equal the one sentence belonging to its kind, so no other wording reaches the
  // page through this member. A spending limit that carries the usage sentence fails.
  const std::string_view sentence =
      x.kind == ProviderLimitKind::spending_limit ? kSpendingLimitMessage : kUsageLimitMessage;
  if (x.message != sentence || x.version == 0 || !incident_id(x.id) || !rfc3339_time(x.observed_at))
    return false;
  // Aliases make sense only with a model scope, so even an empty list is refused without one. With
  // a scope, an empty list passes.
  if (x.model_aliases && (!x.model_scope || !std::ranges::all_of(*x.model_aliases, model_alias)))
    return false;
  if (x.model_scope && !model_name(*x.model_scope))
    return false;
  if (x.reset_at && !rfc3339_time(*x.reset_at))
    return false;
  // A run id may be missing; if given, it has 1 to 160 bytes and may contain colons, which
  // incident ids may not.
  return !x.source_run_id || token(*x.source_run_id, 160, ":_-");
}

std::expected<void, std::string> validate_snapshot(const ProviderAvailabilitySnapshot& s) {
  // One failing incident or check refuses the entire snapshot rather than being filtered out. At
  // most two provider checks are accepted, and the held counts are not restricted.
  const bool valid = std::ranges::all_of(s.incidents, incident_passes) &&
                     (!s.provider_checks || (s.provider_checks->size() <= 2 &&
                                             std::ranges::all_of(*s.provider_checks, check_valid)));
  if (!valid)
    return std::unexpected(std::string(kUnsafeSnapshotText));
  return {};
}

json::Value to_json(const ProviderAvailabilitySnapshot& s) {
  json::Value out = json::Value::object();
  out["incidents"] = incidents_json(s.incidents);
  out["heldTaskCount"] = s.held_task_count;
  out["heldPlanCount"] = s.held_plan_count;
  if (s.provider_checks) {
    json::Value checks = json::Value::array();
    for (const auto& c : *s.provider_checks)
      checks.push_back(check_json(c));
    out["providerChecks"] = std::move(checks);
  }
  return out;
}

json::Value to_json(const ProviderAvailabilityChanged& changed) {
  json::Value out = json::Value::object();
  out["incidents"] = incidents_json(changed.incidents);
  // Each of these two members appears only when the event named a provider, so the page can test
  // for presence.
  if (changed.connection_changed)
    out["connectionChanged"] = name(*changed.connection_changed);
  if (changed.check_finished)
    out["checkFinished"] = name(*changed.check_finished);
  return out;
}

// Returns nothing for a line that cannot be parsed, has another type or holds a bad incident; the
// reason is not passed on.
std::optional<ProviderAvailabilityChanged> parse_provider_availability_event(
    std::string_view line) {
  // Unlike the router's own reading, a member given twice makes the line invalid.
  json::ReadOptions options = live::line_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  // The lambda lets the TRY macros return a ReadError, which the outer function, returning an
  // optional, has no place for.
  auto read = [&]() -> std::expected<ProviderAvailabilityChanged, ReadError> {
    CALDERMOSS_TRY(value, json::parse(line, options));
    CALDERMOSS_TRY(r, ObjectReader::over(value, kReject));
    CALDERMOSS_TRY(type, r.string("type"));
    // Checked before the rest is read, so a line of another type is turned away by its type and
    // not by its members.
    if (type != kAvailabilityLineType)
      return std::unexpected(ReadError::invalid("type", "another line type"));
    ProviderAvailabilityChanged changed;
    CALDERMOSS_TRY_ASSIGN(changed.incidents, read_incidents(r));
    CALDERMOSS_TRY_ASSIGN(changed.connection_changed,
                          optional_enum<ExternalAgentProviderId>(r, "connectionChanged"));
    CALDERMOSS_TRY_ASSIGN(changed.check_finished,
                          optional_enum<ExternalAgentProviderId>(r, "checkFinished"));
    CALDERMOSS_CHECK(r.finish());
    return changed;
  };
  auto changed = read();
  // The order matters: changed->incidents may be touched only once the read has succeeded. An
  // event with no incidents passes.
  if (!changed || !std::ranges::all_of(changed->incidents, incident_passes))
    return std::nullopt;
  return std::move(*changed);
}

std::expected<json::Value, std::string> get_provider_availability(
    const sidecar::SidecarSupervisor& supervisor) {
  return checked(sidecar::supervisor_http::get_sidecar_json<ProviderAvailabilitySnapshot>(
      supervisor, "/providers/availability", read_snapshot));
}

std::expected<json::Value, std::string> refresh_provider_availability(
    const sidecar::SidecarSupervisor& supervisor, bool force,
    std::optional<ExternalAgentProviderId> provider) {
  json::Value body = json::Value::object();
  body["force"] = force;
  // Without a provider the member is left out of the body, not sent as null.
  if (provider)
    body["provider"] = name(*provider);
  return checked(sidecar::supervisor_http::post_sidecar_json<ProviderAvailabilitySnapshot>(
      supervisor, "/providers/availability/refresh", body, read_snapshot));
}

// Ties the line type to its parser and to the page event. An invalid line yields no event, and a
// valid one is rewritten from the typed record instead of being forwarded as text.
std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kAvailabilityLineType,
                              [](std::string_view line) -> std::optional<live::PageEvent> {
                                auto changed = parse_provider_availability_event(line);
                                if (!changed)
                                  return std::nullopt;
                                return live::PageEvent{kAvailabilityEvent, to_json(*changed)};
                              });
}

}  // namespace caldermoss::provider_availability
