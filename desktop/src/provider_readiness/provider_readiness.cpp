#include "provider_readiness/provider_readiness.hpp"

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::provider_readiness {

namespace wire = json::members;
namespace {

using wire::or_null;
using wire::read_enum;
using wire::read_optional_enum;

std::expected<ProviderReadinessCheck, json::ReadError> read_check(json::ObjectReader& r) {
  ProviderReadinessCheck c;
  CALDERMOSS_TRY_ASSIGN(c.provider, read_enum<ExternalProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(c.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(c.installed, r.boolean("installed"));
  CALDERMOSS_TRY_ASSIGN(c.authenticated, r.optional_boolean("authenticated"));
  CALDERMOSS_TRY_ASSIGN(c.version, r.optional_string("version"));
  CALDERMOSS_TRY_ASSIGN(c.status, read_enum<ProviderReadinessStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(c.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY_ASSIGN(c.last_error, r.optional_string("lastError"));
  CALDERMOSS_TRY_ASSIGN(c.repair_action, r.optional_string("repairAction"));
  CALDERMOSS_TRY_ASSIGN(c.connection_required,
                        read_optional_enum<ProviderConnectionRequired>(r, "connectionRequired"));
  return c;
}

json::Value check_json(const ProviderReadinessCheck& c) {
  json::Value out = json::Value::object();
  out["provider"] = wire::name(c.provider);
  out["label"] = c.label;
  out["installed"] = c.installed;
  out["authenticated"] = or_null(c.authenticated);
  out["version"] = or_null(c.version);
  out["status"] = wire::name(c.status);
  out["checkedAt"] = c.checked_at;
  out["lastError"] = or_null(c.last_error);
  out["repairAction"] = or_null(c.repair_action);
  wire::set_if(out, "connectionRequired", c.connection_required);
  return out;
}

}  // namespace

std::expected<ProviderReadinessSummary, json::ReadError> read_summary(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  ProviderReadinessSummary s;
  CALDERMOSS_TRY_ASSIGN(s.status, read_enum<ProviderReadinessSummaryStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(s.checks,
                        wire::read_objects<ProviderReadinessCheck>(r, "checks", read_check));
  CALDERMOSS_TRY_ASSIGN(s.last_checked_at, r.optional_string("lastCheckedAt"));
  CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
  return s;
}

std::expected<void, std::string> validate(const ProviderReadinessSummary& summary) {
  for (const auto& c : summary.checks) {
    if (!c.connection_required)
      continue;
    // A sign-in step only makes sense for the one agent the app can sign in on its own, and only
    // when the agent service is sure it is signed out.
    const bool consistent = c.provider == ExternalProviderId::codex_cli &&
                            c.status == ProviderReadinessStatus::needs_auth && c.installed &&
                            c.authenticated == false;
    if (!consistent)
      return std::unexpected(std::string(kUnexpectedConnectionStateText));
  }
  return {};
}

json::Value to_json(const ProviderReadinessSummary& summary) {
  json::Value out = json::Value::object();
  out["status"] = wire::name(summary.status);
  json::Value checks = json::Value::array();
  for (const auto& c : summary.checks)
    checks.push_back(check_json(c));
  out["checks"] = std::move(checks);
  out["lastCheckedAt"] = or_null(summary.last_checked_at);
  out["lastError"] = or_null(summary.last_error);
  return out;
}

std::expected<ProviderReadinessSummary, std::string> get_provider_readiness(
    const sidecar::SidecarSupervisor& supervisor) {
  CALDERMOSS_TRY(
      summary, sidecar::supervisor_http::post_sidecar_json<ProviderReadinessSummary>(
                   supervisor, "/providers/readiness/check", json::Value::object(), read_summary));
  CALDERMOSS_CHECK(validate(summary));
  return summary;
}

}  // namespace caldermoss::provider_readiness
