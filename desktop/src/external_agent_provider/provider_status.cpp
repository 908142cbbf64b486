/*
 * Fetches the readiness of the external agent providers from the sidecar and passes it on as JSON.
 * The reply is read into typed records and written again from them, so only members known here get
 * through, and values that are missing come out as null. The fetch itself cannot report an error
 * to its caller: a failure becomes an ordinary summary with the reason in lastError.
 */
#include "external_agent_provider/provider_status.hpp"

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::external_agent_provider {

namespace wire = json::members;
namespace {

using wire::name;
using wire::or_null;
using wire::read_enum;

std::expected<AgentProviderStatusCheck, json::ReadError> read_check(json::ObjectReader& r) {
  AgentProviderStatusCheck c;
  CALDERMOSS_TRY_ASSIGN(c.provider, read_enum<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(c.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(c.installed, r.boolean("installed"));
  // Three states: true, false, and no value when the sidecar does not say. check_json keeps the
  // third apart by writing null, so it must not be folded into false.
  CALDERMOSS_TRY_ASSIGN(c.authenticated, r.optional_boolean("authenticated"));
  CALDERMOSS_TRY_ASSIGN(c.version, r.optional_string("version"));
  CALDERMOSS_TRY_ASSIGN(c.status, read_enum<ProviderReadinessStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(c.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY_ASSIGN(c.last_error, r.optional_string("lastError"));
  CALDERMOSS_TRY_ASSIGN(c.repair_action, r.optional_string("repairAction"));
  return c;
}

json::Value check_json(const AgentProviderStatusCheck& c) {
  json::Value out = json::Value::object();
  out["provider"] = name(c.provider);
  out["label"] = c.label;
  out["installed"] = c.installed;
  out["authenticated"] = or_null(c.authenticated);
  out["version"] = or_null(c.version);
  out["status"] = name(c.status);
  out["checkedAt"] = c.checked_at;
  out["lastError"] = or_null(c.last_error);
  out["repairAction"] = or_null(c.repair_action);
  return out;
}

}  // namespace

std::expected<AgentProviderStatusSummary, json::ReadError> read_status_summary(
    const json::Value& value) {
  // Unknown members are ignored, so extra members in the sidecar's reply do not make the summary
  // unreadable.
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  AgentProviderStatusSummary s;
  CALDERMOSS_TRY_ASSIGN(s.status, read_enum<AgentProviderStatusKind>(r, "status"));
  CALDERMOSS_TRY(rows, r.array("providers"));
  // A single unreadable row fails the whole summary; rows are not skipped, so a shorter list never
  // passes for a complete one.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    CALDERMOSS_TRY(row, rows.object(i));
    CALDERMOSS_TRY(check, read_check(row));
    s.providers.push_back(std::move(check));
  }
  CALDERMOSS_TRY_ASSIGN(s.last_checked_at, r.optional_string("lastCheckedAt"));
  CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
  return s;
}

json::Value to_json(const AgentProviderStatusSummary& summary) {
  json::Value out = json::Value::object();
  out["status"] = name(summary.status);
  // An explicit array keeps an empty provider list as [] instead of null.
  json::Value rows = json::Value::array();
  for (const auto& c : summary.providers)
    rows.push_back(check_json(c));
  out["providers"] = std::move(rows);
  out["lastCheckedAt"] = or_null(summary.last_checked_at);
  out["lastError"] = or_null(summary.last_error);
  return out;
}

json::Value get_external_agent_provider_status(const sidecar::SidecarSupervisor& supervisor) {
  auto summary = sidecar::supervisor_http::get_sidecar_json<AgentProviderStatusSummary>(
      supervisor, "/agent-providers/status", read_status_summary);
  if (summary)
    return to_json(*summary);
  // Only the error is filled in. The status is the one a new AgentProviderStatusSummary starts
  // with, so changing that default changes what a failed fetch reports.
  AgentProviderStatusSummary unavailable;
  unavailable.last_error = std::move(summary.error());
  return to_json(unavailable);
}

}  // namespace caldermoss::external_agent_provider
