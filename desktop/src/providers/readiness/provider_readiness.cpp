/*
 * Asks the agent service for the readiness of the external providers and returns the summary only
 * if it is consistent. The record tables describe the JSON form once and serve both directions,
 * reading the service's reply and writing the summary out again. A reply passes through
 * read_summary for its form and then through validate for a rule that spans several fields, and a
 * failure at either step takes the place of the summary.
 */
#include "providers/readiness/provider_readiness.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::provider_readiness {

namespace {

namespace record = json::record;
using record::Name;
using record::Text;

constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using C = ProviderReadinessCheck;
// Read and write share this table, so a change to a member name or its kind alters what is
// accepted from the service as well as what to_json produces. kSummary refers to it and must come
// after it.
constexpr auto kCheck =
    record::fields<C>(kForm, record::required<Name<ExternalProviderId>>("provider", &C::provider),
                      record::required<Text>("label", &C::label),
                      record::required<record::Bool>("installed", &C::installed),
                      record::or_null<record::Bool>("authenticated", &C::authenticated),
                      record::or_null<Text>("version", &C::version),
                      record::required<Name<ProviderReadinessStatus>>("status", &C::status),
                      record::required<Text>("checkedAt", &C::checked_at),
                      record::or_null<Text>("lastError", &C::last_error),
                      record::or_null<Text>("repairAction", &C::repair_action),
                      record::optional<Name<ProviderConnectionRequired>>("connectionRequired",
                                                                         &C::connection_required));

using S = ProviderReadinessSummary;
constexpr auto kSummary = record::fields<S>(
    kForm, record::required<Name<ProviderReadinessSummaryStatus>>("status", &S::status),
    record::required<record::List<record::Of<kCheck>>>("checks", &S::checks),
    record::or_null<Text>("lastCheckedAt", &S::last_checked_at),
    record::or_null<Text>("lastError", &S::last_error));

}  // namespace

std::expected<ProviderReadinessSummary, json::ReadError> read_summary(const json::Value& value) {
  return record::read(kSummary, value);
}

// Only checks that ask for a connection are examined; the rest, and an empty list, pass. The first
// inconsistent one fails the whole summary, so no partial result gets through.
std::expected<void, std::string> validate(const ProviderReadinessSummary& summary) {
  for (const auto& c : summary.checks) {
    if (!c.connection_required)
      continue;
    // A sign-in step only makes sense for the one agent the app can sign in on its own, and only
    // when the agent service is sure it is signed out.
    const bool consistent = c.provider == ExternalProviderId::codex_cli &&
                            c.status == ProviderReadinessStatus::needs_auth && c.installed &&
                            c.authenticated == false;
    // A null authenticated does not equal false, so a check with an unknown sign-in state that
    // still asks for a connection is refused.
    if (!consistent)
      return std::unexpected(std::string(kUnexpectedConnectionStateText));
  }
  return {};
}

json::Value to_json(const ProviderReadinessSummary& summary) {
  return record::write(kSummary, summary);
}

std::expected<ProviderReadinessSummary, std::string> get_provider_readiness(
    const sidecar::SidecarSupervisor& supervisor) {
  CALDERMOSS_TRY(
      summary, sidecar::supervisor_http::post_sidecar_json<ProviderReadinessSummary>(
                   supervisor, "/providers/readiness/check", json::Value::object(), read_summary));
  // Must follow the read, since the table looks at fields one by one and cannot see that
  // connectionRequired contradicts the provider or status beside it.
  CALDERMOSS_CHECK(validate(summary));
  return summary;
}

}  // namespace caldermoss::provider_readiness
