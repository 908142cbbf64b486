/*
 * Fetches the provider status from the agent service, reads it into typed structs and writes it
 * out again as JSON. One pair of field tables serves both directions, so a member has the same
 * name coming in and going out, and one without an entry is dropped on the way.
 */
#include "providers/external/provider_status.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::external_agent_provider {

namespace {

namespace record = json::record;
using record::Name;
using record::Text;

// Ignoring unknown members lets the agent service add some without making its answer unreadable
// here.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using C = AgentProviderStatusCheck;
constexpr auto kCheck = record::fields<C>(
    kForm, record::required<Name<ExternalAgentProviderId>>("provider", &C::provider),
    record::required<Text>("label", &C::label),
    record::required<record::Bool>("installed", &C::installed),
    record::or_null<record::Bool>("authenticated", &C::authenticated),
    record::or_null<Text>("version", &C::version),
    record::required<Name<ProviderReadinessStatus>>("status", &C::status),
    record::required<Text>("checkedAt", &C::checked_at),
    record::or_null<Text>("lastError", &C::last_error),
    record::or_null<Text>("repairAction", &C::repair_action));

using S = AgentProviderStatusSummary;
// Each provider entry is read through `kCheck`, so a single malformed entry fails the whole
// summary and the command then answers "unavailable".
constexpr auto kSummary = record::fields<S>(
    kForm, record::required<Name<AgentProviderStatusKind>>("status", &S::status),
    record::required<record::List<record::Of<kCheck>>>("providers", &S::providers),
    record::or_null<Text>("lastCheckedAt", &S::last_checked_at),
    record::or_null<Text>("lastError", &S::last_error));

}  // namespace

std::expected<AgentProviderStatusSummary, json::ReadError> read_status_summary(
    const json::Value& value) {
  return record::read(kSummary, value);
}

json::Value to_json(const AgentProviderStatusSummary& summary) {
  return record::write(kSummary, summary);
}

json::Value get_external_agent_provider_status(const sidecar::SidecarSupervisor& supervisor) {
  // The reader is passed into the request, so a failed exchange and a misshapen answer both arrive
  // as one error text.
  auto summary = sidecar::supervisor_http::get_sidecar_json<AgentProviderStatusSummary>(
      supervisor, "/agent-providers/status", read_status_summary);
  if (summary)
    return to_json(*summary);
  // A default summary already has status `unavailable` and no providers, so the error text is all
  // that needs setting.
  AgentProviderStatusSummary unavailable;
  unavailable.last_error = std::move(summary.error());
  return to_json(unavailable);
}

}  // namespace caldermoss::external_agent_provider
