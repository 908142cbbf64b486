/*
 * Reads provider availability from HTTP replies and live event lines, checks it, and writes it
 * back out as JSON. Both routes take two steps: the read_ functions settle shape and types, then
 * the _passes functions judge the values. The two commands run read_snapshot and then checked(),
 * so a reply that fails either step comes back as an error. A live line goes through
 * parse_provider_availability_event, where a failure yields nothing instead of an error. The
 * to_json functions check nothing themselves, and no state is kept between calls.
 */
#include "provider_availability/provider_availability.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "provider_readiness/wire.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::provider_availability {
namespace {

namespace http = sidecar::supervisor_http;
namespace live = sidecar::live_event_delivery;
namespace wire = provider_readiness::wire;
using wire::or_null;
using wire::read_enum;
using wire::read_optional_enum;

// Readers fail with a ReadError, while the commands further down fail with plain text.
template <class T>
using Read = std::expected<T, json::ReadError>;

// ---- the character rules ----

bool ascii_alnum(char c) {
  // Plain range comparisons do not depend on the locale, and a byte outside ASCII simply fails
  // them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <class Allowed>
bool bounded(std::string_view text, std::size_t max, Allowed allowed) {
  // Empty text fails, so an optional id or name that is present must also have content. The limit
  // counts bytes.
  if (text.empty() || text.size() > max)
    return false;
  for (char c : text)
    if (!allowed(c))
      return false;
  return true;
}

bool valid_incident_id(std::string_view id) {
  return bounded(id, 128, [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}
bool valid_run_id(std::string_view id) {
  return bounded(id, 160,
                 [](char c) { return ascii_alnum(c) || c == ':' || c == '_' || c == '-'; });
}
bool valid_model_name(std::string_view name) {
  return bounded(name, 64, [](char c) { return lower_alnum(c) || c == '.' || c == '-'; });
}
bool valid_alias(std::string_view alias) {
  // The long-context marker some agents append is not part of the model's name.
  constexpr std::string_view kLongContext = "[1m]";
  // The suffix comes off once, before the length and character rules apply. "abc[1m]" is judged as
  // "abc"; "[1m]" alone becomes empty and fails; "abc[1m][1m]" keeps one bracketed part and fails
  // on '['. An alias with the marker may therefore be 68 bytes long, 64 without it.
  if (alias.size() >= kLongContext.size() && alias.ends_with(kLongContext))
    alias.remove_suffix(kLongContext.size());
  return valid_model_name(alias);
}
bool valid_time(std::string_view text) {
  return rfc3339::parse(text).has_value();
}
bool valid_currency(std::string_view code) {
  // The size test demands exactly three letters, since bounded() alone would accept fewer. "USD"
  // passes; "usd" and "US" do not.
  return code.size() == 3 && bounded(code, 3, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The one sentence an incident of this kind may carry; incident_passes compares the received
// message with it.
std::string_view sentence_of(ProviderLimitKind kind) {
  return kind == ProviderLimitKind::spending_limit ? kSpendingLimitMessage : kUsageLimitMessage;
}

// ---- reading ----

Read<std::optional<std::vector<std::string>>> optional_strings(json::ObjectReader& r,
                                                               std::string_view member) {
  CALDERMOSS_TRY(items, r.optional_array(member));
  // No list stays apart from an empty list: the writers leave the member out for the first and
  // write [] for the second.
  if (!items)
    return std::nullopt;
  CALDERMOSS_TRY(strings, items->strings());
  return strings;
}

// Settles only that the members are there with the right types. Ids, times, scope and the message
// text are judged later by incident_passes, so a result from here is not yet fit to pass on.
Read<ProviderLimitIncident> read_incident(json::ObjectReader& r) {
  ProviderLimitIncident i;
  CALDERMOSS_TRY_ASSIGN(i.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(i.version, r.u64("version"));
  CALDERMOSS_TRY_ASSIGN(i.provider, read_enum<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(i.kind, read_enum<ProviderLimitKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(i.message, r.string("message"));
  CALDERMOSS_TRY_ASSIGN(i.reset_at, r.optional_string("resetAt"));
  CALDERMOSS_TRY_ASSIGN(i.observed_at, r.string("observedAt"));
  CALDERMOSS_TRY_ASSIGN(i.source_run_id, r.optional_string("sourceRunId"));
  CALDERMOSS_TRY_ASSIGN(i.model_scope, r.optional_string("modelScope"));
  CALDERMOSS_TRY_ASSIGN(i.model_aliases, optional_strings(r, "modelAliases"));
  // Must stay after the last read, because a member that has not been asked for by now counts as
  // unlisted. A new field needs its read above this line.
  CALDERMOSS_CHECK(r.finish());
  return i;
}

Read<UsageWindow> read_window(json::ObjectReader& r) {
  UsageWindow w;
  CALDERMOSS_TRY_ASSIGN(w.kind, read_enum<UsageWindowKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(w.duration_minutes, r.optional_integer<std::uint32_t>("durationMinutes"));
  // Any number is accepted here; the range 0 to 100 is enforced in usage_passes.
  CALDERMOSS_TRY_ASSIGN(w.used_percent, r.number("usedPercent"));
  CALDERMOSS_TRY_ASSIGN(w.resets_at, r.optional_string("resetsAt"));
  CALDERMOSS_CHECK(r.finish());
  return w;
}

Read<UsageBudget> read_budget(json::ObjectReader& r) {
  UsageBudget b;
  CALDERMOSS_TRY_ASSIGN(b.currency, r.string("currency"));
  CALDERMOSS_TRY_ASSIGN(b.used, r.number("used"));
  CALDERMOSS_TRY_ASSIGN(b.limit, r.number("limit"));
  CALDERMOSS_CHECK(r.finish());
  return b;
}

Read<ProviderPlanUsage> read_usage(json::ObjectReader& r) {
  ProviderPlanUsage u;
  CALDERMOSS_TRY_ASSIGN(u.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY_ASSIGN(u.windows, wire::read_objects<UsageWindow>(r, "windows", read_window));
  CALDERMOSS_TRY(budget, r.optional_object("budget"));
  // A plan without a budget is valid and leaves the field empty. A budget that is present but
  // malformed fails the whole usage record.
  if (budget) {
    CALDERMOSS_TRY(b, read_budget(*budget));
    u.budget = std::move(b);
  }
  CALDERMOSS_CHECK(r.finish());
  return u;
}

Read<ProviderAvailabilityCheck> read_check(json::ObjectReader& r) {
  ProviderAvailabilityCheck c;
  CALDERMOSS_TRY_ASSIGN(c.provider, read_enum<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(c.status, read_enum<ProviderAvailabilityStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(c.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY_ASSIGN(c.connection_revision, r.optional_u64("connectionRevision"));
  CALDERMOSS_TRY_ASSIGN(c.inconclusive_incident_ids,
                        optional_strings(r, "inconclusiveIncidentIds"));
  CALDERMOSS_TRY(usage, r.optional_object("usage"));
  if (usage) {
    CALDERMOSS_TRY(u, read_usage(*usage));
    c.usage = std::move(u);
  }
  CALDERMOSS_CHECK(r.finish());
  return c;
}

// ---- checking ----

bool usage_passes(const ProviderPlanUsage& usage) {
  // Up to four windows may be listed, and none at all is accepted too.
  if (!valid_time(usage.checked_at) || usage.windows.size() > 4)
    return false;
  // The limit must be above zero, while the amount used may exceed it: 120 used of 100 passes. The
  // finite tests are needed because NaN would slip through the comparisons with zero.
  if (const auto& b = usage.budget) {
    // Negative zero compares equal to zero, so it passes as spent nothing.
    if (!valid_currency(b->currency) || !std::isfinite(b->used) || b->used < 0 ||
        !std::isfinite(b->limit) || b->limit <= 0)
      return false;
  }
  for (const auto& w : usage.windows) {
    // Asks whether the value lies inside the range and negates that, so NaN fails as well. Testing
    // for below 0 or above 100 would let NaN through, since both comparisons are false for it.
    if (!(w.used_percent >= 0 && w.used_percent <= 100))
      return false;
    if (w.resets_at && !valid_time(*w.resets_at))
      return false;
  }
  return true;
}

bool check_passes(const ProviderAvailabilityCheck& check) {
  if (!valid_time(check.checked_at))
    return false;
  // A missing list and an empty list both pass; one malformed id fails the whole check.
  if (const auto& ids = check.inconclusive_incident_ids) {
    for (const auto& id : *ids)
      if (!valid_incident_id(id))
        return false;
  }
  return !check.usage || usage_passes(*check.usage);
}

// ---- writing ----

json::Value strings_json(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items)
    out.push_back(item);
  return out;
}

// Missing optional values are written in two ways here: resetAt, sourceRunId and modelScope appear
// as null, while modelAliases is left out.
json::Value incident_json(const ProviderLimitIncident& i) {
  json::Value out = json::Value::object();
  out["id"] = i.id;
  out["version"] = i.version;
  out["provider"] = wire::name(i.provider);
  out["kind"] = wire::name(i.kind);
  out["message"] = i.message;
  out["resetAt"] = or_null(i.reset_at);
  out["observedAt"] = i.observed_at;
  out["sourceRunId"] = or_null(i.source_run_id);
  out["modelScope"] = or_null(i.model_scope);
  if (i.model_aliases)
    out["modelAliases"] = strings_json(*i.model_aliases);
  return out;
}

json::Value incidents_json(const std::vector<ProviderLimitIncident>& incidents) {
  json::Value out = json::Value::array();
  for (const auto& i : incidents)
    out.push_back(incident_json(i));
  return out;
}

json::Value usage_json(const ProviderPlanUsage& u) {
  json::Value out = json::Value::object();
  out["checkedAt"] = u.checked_at;
  json::Value windows = json::Value::array();
  for (const auto& w : u.windows) {
    json::Value window = json::Value::object();
    window["kind"] = wire::name(w.kind);
    window["durationMinutes"] = or_null(w.duration_minutes);
    window["usedPercent"] = w.used_percent;
    window["resetsAt"] = or_null(w.resets_at);
    windows.push_back(std::move(window));
  }
  out["windows"] = std::move(windows);
  // Unlike the window members above, a missing budget is left out, not written as null.
  if (u.budget) {
    json::Value budget = json::Value::object();
    budget["currency"] = u.budget->currency;
    budget["used"] = u.budget->used;
    budget["limit"] = u.budget->limit;
    out["budget"] = std::move(budget);
  }
  return out;
}

json::Value check_json(const ProviderAvailabilityCheck& c) {
  json::Value out = json::Value::object();
  out["provider"] = wire::name(c.provider);
  out["status"] = wire::name(c.status);
  out["checkedAt"] = c.checked_at;
  wire::set_if(out, "connectionRevision", c.connection_revision);
  if (c.inconclusive_incident_ids)
    out["inconclusiveIncidentIds"] = strings_json(*c.inconclusive_incident_ids);
  if (c.usage)
    out["usage"] = usage_json(*c.usage);
  return out;
}

// An error from the request or the reader passes through with its own text. Only a snapshot that
// was read successfully reaches validate_snapshot, whose failure replaces it with
// kUnsafeSnapshotText.
std::expected<ProviderAvailabilitySnapshot, std::string> checked(
    std::expected<ProviderAvailabilitySnapshot, std::string> snapshot) {
  CALDERMOSS_TRY(s, std::move(snapshot));
  CALDERMOSS_CHECK(validate_snapshot(s));
  return s;
}

}  // namespace

std::expected<ProviderAvailabilitySnapshot, json::ReadError> read_snapshot(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::reject));
  ProviderAvailabilitySnapshot s;
  CALDERMOSS_TRY_ASSIGN(s.incidents,
                        wire::read_objects<ProviderLimitIncident>(r, "incidents", read_incident));
  CALDERMOSS_TRY_ASSIGN(s.held_task_count, r.u64("heldTaskCount"));
  CALDERMOSS_TRY_ASSIGN(s.held_plan_count, r.u64("heldPlanCount"));
  // An explicit null means the same as a missing list. The else branch still asks for the member,
  // so that finish() counts a null as read and does not refuse it as unlisted.
  if (r.has("providerChecks") && !r.is_null("providerChecks")) {
    CALDERMOSS_TRY(checks,
                   wire::read_objects<ProviderAvailabilityCheck>(r, "providerChecks", read_check));
    s.provider_checks = std::move(checks);
  } else {
    (void)r.optional_value("providerChecks");
  }
  CALDERMOSS_CHECK(r.finish());
  return s;
}

bool incident_passes(const ProviderLimitIncident& i) {
  // The message must equal the fixed sentence for its kind byte for byte, so free text from the
  // service never gets past this point. A usage_limit incident carrying the spending sentence
  // fails too. Version 0, the default of the struct, is refused.
  if (i.message != sentence_of(i.kind) || i.version == 0 || !valid_incident_id(i.id) ||
      !valid_time(i.observed_at))
    return false;
  // Aliases only make sense beside a scope: even an empty alias list fails when modelScope is
  // missing.
  if (i.model_aliases) {
    if (!i.model_scope)
      return false;
    for (const auto& alias : *i.model_aliases)
      if (!valid_alias(alias))
        return false;
  }
  // The scope follows the plain model name rule, so the "[1m]" marker that an alias may end with
  // is refused here.
  if (i.model_scope && !valid_model_name(*i.model_scope))
    return false;
  if (i.reset_at && !valid_time(*i.reset_at))
    return false;
  return !i.source_run_id || valid_run_id(*i.source_run_id);
}

std::expected<void, std::string> validate_snapshot(const ProviderAvailabilitySnapshot& snapshot) {
  // Every failure gives the same text, so the caller cannot tell which incident or check was at
  // fault.
  const auto unsafe = [] { return std::unexpected(std::string(kUnsafeSnapshotText)); };
  for (const auto& incident : snapshot.incidents)
    if (!incident_passes(incident))
      return unsafe();
  // Checks are optional, so their absence is a success once the incidents have passed.
  if (!snapshot.provider_checks)
    return {};
  // The limit equals the number of ExternalAgentProviderId values, so adding a provider there
  // means revisiting it.
  if (snapshot.provider_checks->size() > 2)
    return unsafe();
  for (const auto& check : *snapshot.provider_checks)
    if (!check_passes(check))
      return unsafe();
  return {};
}

json::Value to_json(const ProviderAvailabilitySnapshot& snapshot) {
  json::Value out = json::Value::object();
  out["incidents"] = incidents_json(snapshot.incidents);
  out["heldTaskCount"] = snapshot.held_task_count;
  out["heldPlanCount"] = snapshot.held_plan_count;
  // An empty list is still written as [], which keeps it distinct from a missing one.
  if (snapshot.provider_checks) {
    json::Value checks = json::Value::array();
    for (const auto& c : *snapshot.provider_checks)
      checks.push_back(check_json(c));
    out["providerChecks"] = std::move(checks);
  }
  return out;
}

std::optional<ProviderAvailabilityChanged> parse_provider_availability_event(
    std::string_view line) {
  json::ReadOptions options = live::line_read_options();
  // Starts from the options shared by live lines and adds one rule: a member given twice makes the
  // line unreadable, so no choice between two values arises.
  options.duplicate_members = json::DuplicateMembers::reject;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  auto r = json::ObjectReader::over(*value, json::UnknownMembers::reject);
  if (!r)
    return std::nullopt;
  // The CALDERMOSS macros return an error from the function they stand in. The lambda gives them a
  // matching return type, because the outer function returns an optional, and its error is then
  // dropped.
  const auto read = [&]() -> Read<ProviderAvailabilityChanged> {
    // Reading the type also marks it as a known member, which finish() needs. Another line type
    // stops here before its incidents are looked at.
    CALDERMOSS_TRY(type, r->string("type"));
    if (type != kChangedLineType)
      return std::unexpected(json::ReadError::invalid("type", "another line type"));
    ProviderAvailabilityChanged c;
    CALDERMOSS_TRY_ASSIGN(
        c.incidents, wire::read_objects<ProviderLimitIncident>(*r, "incidents", read_incident));
    CALDERMOSS_TRY_ASSIGN(c.connection_changed,
                          read_optional_enum<ExternalAgentProviderId>(*r, "connectionChanged"));
    CALDERMOSS_TRY_ASSIGN(c.check_finished,
                          read_optional_enum<ExternalAgentProviderId>(*r, "checkFinished"));
    CALDERMOSS_CHECK(r->finish());
    return c;
  };
  auto changed = read();
  if (!changed)
    return std::nullopt;
  // One bad incident drops the whole line, since passing on the rest would present an incomplete
  // list as the full one.
  for (const auto& incident : changed->incidents)
    if (!incident_passes(incident))
      return std::nullopt;
  return std::move(*changed);
}

json::Value to_json(const ProviderAvailabilityChanged& changed) {
  json::Value out = json::Value::object();
  out["incidents"] = incidents_json(changed.incidents);
  wire::set_if(out, "connectionChanged", changed.connection_changed);
  wire::set_if(out, "checkFinished", changed.check_finished);
  return out;
}

std::expected<ProviderAvailabilitySnapshot, std::string> get_provider_availability(
    const sidecar::SidecarSupervisor& supervisor) {
  // The path here and the reader are all that is specific to this command; checked() applies the
  // same value rules as for a refresh.
  return checked(http::get_sidecar_json<ProviderAvailabilitySnapshot>(
      supervisor, "/providers/availability", read_snapshot));
}

std::expected<ProviderAvailabilitySnapshot, std::string> refresh_provider_availability(
    const sidecar::SidecarSupervisor& supervisor, bool force,
    std::optional<ExternalAgentProviderId> provider) {
  json::Value body = json::Value::object();
  body["force"] = force;
  // Without a provider the member is left out of the body, while force is sent either way.
  wire::set_if(body, "provider", provider);
  return checked(http::post_sidecar_json<ProviderAvailabilitySnapshot>(
      supervisor, "/providers/availability/refresh", body, read_snapshot));
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  constexpr auto page_event = [](std::string_view line) -> std::optional<live::PageEvent> {
    auto changed = parse_provider_availability_event(line);
    if (!changed)
      return std::nullopt;
    // The page receives JSON rebuilt from the parsed record, not the received line, so only listed
    // and checked members reach it.
    return live::PageEvent{kChangedEvent, to_json(*changed)};
  };
  // The lambda captures nothing, so it holds no reference that could outlive this call. The type
  // given here must stay the one the parser compares with, or each line would be dropped.
  return live::add_page_event(registry, kChangedLineType, page_event);
}

}  // namespace caldermoss::provider_availability
