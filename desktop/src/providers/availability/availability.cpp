/*
 * Reads provider availability from HTTP snapshots and live change lines, checks it and writes it
 * out for the page. Each record has one field table that serves both reading and writing, so the
 * two directions cannot drift apart. The tables settle shape and type; the functions after them
 * settle content such as time formats, lengths and ranges. A snapshot must therefore be read,
 * validated and only then converted, which is the order that checked keeps for both requests.
 */
#include "providers/availability/availability.hpp"

#include <algorithm>
#include <cmath>

#include "json/members.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::provider_availability {
namespace {

namespace live = sidecar::live_event_delivery;
namespace record = json::record;
using json::ReadError;
using json::members::name;
using record::Name;
using record::Text;

// Compares ranges directly, because std::isalnum depends on the locale and is undefined for
// negative char values. Bytes outside ASCII fail.
bool ascii_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// 1 to `max` bytes, each a letter, a digit or one of `extra`.
bool token(std::string_view text, std::size_t max, std::string_view extra) {
  return !text.empty() && text.size() <= max && std::ranges::all_of(text, [&](char c) {
    return ascii_letter_or_digit(c) || extra.find(c) != std::string_view::npos;
  });
}

// Narrower than token: 1 to 64 bytes, lower case only, with dot and hyphen as the only marks.
// "abc-4.1" passes; "Abc" and "abc_4" do not.
bool model_name(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// The suffix is taken off once and the rest must be a model name. "abc-4[1m]" is judged as "abc-4"
// and passes, "[1m]" alone leaves nothing and fails, and "abc[1m][1m]" still holds brackets and
// fails. The 64-byte limit applies after the cut, so an alias may be 68 bytes long. Only the local
// view is shortened, not the caller's string.
bool model_alias(std::string_view alias) {
  constexpr std::string_view kWideContext = "[1m]";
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

// A number, kept as it came as well, so that it is passed on unchanged.
struct KeptNumber {
  using type = Number;
  // The double is for range checks and the JSON value is for writing. Since write uses only the
  // JSON value, changing the double after reading has no effect on what is sent.
  static std::expected<Number, ReadError> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(value, json::as_double(v, path));
    return Number{value, v};
  }
  static void write(const Number& n, json::Value& out) { out = n.as_read; }
};

constexpr record::Options kStrict{.array_form = false, .located = true};

using X = ProviderLimitIncident;
// The table checks that message is text and version is a whole number; whether they are acceptable
// is decided in incident_passes. An or_null member shows absence as null, an optional one by being
// left out, so changing the kind changes what the page receives.
constexpr auto kIncident = record::fields<X>(
    kStrict, record::required<Text>("id", &X::id),
    record::required<record::U64>("version", &X::version),
    record::required<Name<ExternalAgentProviderId>>("provider", &X::provider),
    record::required<Name<ProviderLimitKind>>("kind", &X::kind),
    record::required<Text>("message", &X::message), record::or_null<Text>("resetAt", &X::reset_at),
    record::required<Text>("observedAt", &X::observed_at),
    record::or_null<Text>("sourceRunId", &X::source_run_id),
    record::or_null<Text>("modelScope", &X::model_scope),
    record::optional<record::Texts>("modelAliases", &X::model_aliases));
using Incidents = record::List<record::Of<kIncident>>;

using W = UsageWindow;
constexpr auto kWindow = record::fields<W>(
    kStrict, record::required<Name<UsageWindowKind>>("kind", &W::kind),
    record::or_null<record::Int<std::uint32_t>>("durationMinutes", &W::duration_minutes),
    record::required<KeptNumber>("usedPercent", &W::used_percent),
    record::or_null<Text>("resetsAt", &W::resets_at));

using B = UsageBudget;
constexpr auto kBudget =
    record::fields<B>(kStrict, record::required<Text>("currency", &B::currency),
                      record::required<KeptNumber>("used", &B::used),
                      record::required<KeptNumber>("limit", &B::limit));

using U = ProviderPlanUsage;
// Nested tables are template arguments, so each must be defined before the table that names it:
// windows and budget here, then usage in the check, then the check in the snapshot.
constexpr auto kUsage =
    record::fields<U>(kStrict, record::required<Text>("checkedAt", &U::checked_at),
                      record::required<record::List<record::Of<kWindow>>>("windows", &U::windows),
                      record::optional<record::Of<kBudget>>("budget", &U::budget));

using C = ProviderAvailabilityCheck;
constexpr auto kCheck = record::fields<C>(
    kStrict, record::required<Name<ExternalAgentProviderId>>("provider", &C::provider),
    record::required<Name<ProviderAvailabilityStatus>>("status", &C::status),
    record::required<Text>("checkedAt", &C::checked_at),
    record::optional<record::U64>("connectionRevision", &C::connection_revision),
    record::optional<record::Texts>("inconclusiveIncidentIds", &C::inconclusive_incident_ids),
    record::optional<record::Of<kUsage>>("usage", &C::usage));

using S = ProviderAvailabilitySnapshot;
constexpr auto kSnapshot = record::fields<S>(
    kStrict, record::required<Incidents>("incidents", &S::incidents),
    record::required<record::U64>("heldTaskCount", &S::held_task_count),
    record::required<record::U64>("heldPlanCount", &S::held_plan_count),
    record::optional<record::List<record::Of<kCheck>>>("providerChecks", &S::provider_checks));

// The event line: its type member is checked on its own.
using E = ProviderAvailabilityChanged;
constexpr auto kChanged = record::fields<E>(
    record::Options{.array_form = false, .tag = "type", .located = true},
    record::required<Incidents>("incidents", &E::incidents),
    record::optional<Name<ExternalAgentProviderId>>("connectionChanged", &E::connection_changed),
    record::optional<Name<ExternalAgentProviderId>>("checkFinished", &E::check_finished));

// Allows at most four windows, and none at all also passes. A budget needs a three-letter
// upper-case currency, a used amount of zero or more and a limit above zero. Used is not compared
// with the limit, so 12 used of 10 is valid.
bool usage_valid(const ProviderPlanUsage& u) {
  if (!rfc3339_time(u.checked_at) || u.windows.size() > 4)
    return false;
  if (u.budget) {
    const auto& b = *u.budget;
    const bool currency = b.currency.size() == 3 && std::ranges::all_of(b.currency, [](char c) {
                            return c >= 'A' && c <= 'Z';
                          });
    // The finite test is needed because infinity would pass both sign comparisons.
    if (!currency || !std::isfinite(b.used.value) || b.used.value < 0 ||
        !std::isfinite(b.limit.value) || !(b.limit.value > 0))
      return false;
  }
  // Both ends are allowed, so 0 and 100 pass and 100.5 fails. NaN fails every comparison and
  // infinity fails the upper one, so no separate finite test is needed here.
  return std::ranges::all_of(u.windows, [](const UsageWindow& w) {
    return w.used_percent.value >= 0 && w.used_percent.value <= 100 &&
           (!w.resets_at || rfc3339_time(*w.resets_at));
  });
}

// Optional parts are judged only when present. The incident ids are checked for form alone and are
// not looked up among the snapshot's incidents.
bool check_valid(const ProviderAvailabilityCheck& c) {
  if (!rfc3339_time(c.checked_at))
    return false;
  if (c.inconclusive_incident_ids &&
      !std::ranges::all_of(*c.inconclusive_incident_ids, incident_id))
    return false;
  return !c.usage || usage_valid(*c.usage);
}

// Takes the outcome of a request, so a failed request keeps its own error text and skips
// validation.
std::expected<json::Value, std::string> checked(
    std::expected<ProviderAvailabilitySnapshot, std::string> snapshot) {
  CALDERMOSS_TRY(s, std::move(snapshot));
  CALDERMOSS_CHECK(validate_snapshot(s));
  return to_json(s);
}

}  // namespace

std::expected<ProviderAvailabilitySnapshot, ReadError> read_snapshot(const json::Value& v) {
  return record::read(kSnapshot, v);
}

// The message must be the fixed sentence for its kind, so a usage_limit incident carrying the
// spending sentence fails, as does any free text. Version 0, which is also the field's default, is
// refused.
bool incident_passes(const ProviderLimitIncident& x) {
  const std::string_view sentence =
      x.kind == ProviderLimitKind::spending_limit ? kSpendingLimitMessage : kUsageLimitMessage;
  if (x.message != sentence || x.version == 0 || !incident_id(x.id) || !rfc3339_time(x.observed_at))
    return false;
  // Aliases make sense only beside a model scope, so a list without one fails, even an empty list.
  // With a scope, an empty list passes.
  if (x.model_aliases && (!x.model_scope || !std::ranges::all_of(*x.model_aliases, model_alias)))
    return false;
  if (x.model_scope && !model_name(*x.model_scope))
    return false;
  if (x.reset_at && !rfc3339_time(*x.reset_at))
    return false;
  return !x.source_run_id || token(*x.source_run_id, 160, ":_-");
}

// At most two provider checks are allowed, while the number of incidents has no limit here. Every
// failure gives the same text, so the result does not tell which rule was broken.
std::expected<void, std::string> validate_snapshot(const ProviderAvailabilitySnapshot& s) {
  const bool valid = std::ranges::all_of(s.incidents, incident_passes) &&
                     (!s.provider_checks || (s.provider_checks->size() <= 2 &&
                                             std::ranges::all_of(*s.provider_checks, check_valid)));
  if (!valid)
    return std::unexpected(std::string(kUnsafeSnapshotText));
  return {};
}

json::Value to_json(const ProviderAvailabilitySnapshot& s) {
  return record::write(kSnapshot, s);
}

json::Value to_json(const ProviderAvailabilityChanged& changed) {
  return record::write(kChanged, changed);
}

std::optional<ProviderAvailabilityChanged> parse_provider_availability_event(
    std::string_view line) {
  // Unlike the router's own reading, a member given twice makes the line invalid.
  json::ReadOptions options = live::line_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  // The inner function lets the early-return macros work with ReadError, although the outer
  // function returns an optional. The error itself is then dropped.
  auto read = [&]() -> std::expected<ProviderAvailabilityChanged, ReadError> {
    CALDERMOSS_TRY(value, json::parse(line, options));
    if (live::line_type(value) != kAvailabilityLineType)
      return std::unexpected(ReadError::invalid("type", "another line type"));
    return record::read(kChanged, value);
  };
  auto changed = read();
  // The test for a failed read must come first, because incidents exist only when the read
  // succeeded.
  if (!changed || !std::ranges::all_of(changed->incidents, incident_passes))
    return std::nullopt;
  return std::move(*changed);
}

std::expected<json::Value, std::string> get_provider_availability(
    const sidecar::SidecarSupervisor& supervisor) {
  return checked(sidecar::supervisor_http::get_sidecar_json<ProviderAvailabilitySnapshot>(
      supervisor, "/providers/availability", read_snapshot));
}

// Force is always sent, but provider only when one is given. The answer is a full snapshot and
// passes the same checks as the plain get.
std::expected<json::Value, std::string> refresh_provider_availability(
    const sidecar::SidecarSupervisor& supervisor, bool force,
    std::optional<ExternalAgentProviderId> provider) {
  json::Value body = json::Value::object();
  body["force"] = force;
  if (provider)
    body["provider"] = name(*provider);
  return checked(sidecar::supervisor_http::post_sidecar_json<ProviderAvailabilitySnapshot>(
      supervisor, "/providers/availability/refresh", body, read_snapshot));
}

// The parser has already applied the incident rules when to_json runs, so the handler needs no
// check of its own. A refused line produces no page event.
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
