/*
 * Carries the agent service's migration audit to the page: fetched through the supervisor, read
 * into structs by constexpr field tables, and written back out by those same tables. The item
 * table is nested in the audit table, so one read or write covers the rows too. A failed fetch or
 * read ends as an audit marked unavailable.
 */
#include "agents/bundles/migration_audit/migration_audit.hpp"

#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::migration_audit {

namespace sv = shared_values;

namespace {

namespace record = json::record;
using record::Text;

using I = AgentBundleMigrationAuditItem;
// `classification` has to be given, while the old source type, the bundle name and the note may be
// null, so code that uses a row must allow for one without a matching bundle.
constexpr auto kItem = record::fields<I>(
    sv::kForm, record::required<Text>("hostedName", &I::hosted_name),
    record::required<Text>("hostedDisplayName", &I::hosted_display_name),
    record::or_null<sv::Choice<sv::LegacyAgentSourceType>>("legacySourceType",
                                                           &I::legacy_source_type),
    record::required<sv::Choice<sv::MigrationClassification>>("classification", &I::classification),
    record::or_null<Text>("forvaleBundleName", &I::forvale_bundle_name),
    record::required<sv::Choices<sv::LocalAgentTarget>>("localTargets", &I::local_targets),
    record::or_null<Text>("note", &I::note));

using A = AgentBundleMigrationAudit;
// The seven counts are taken over as sent. An answer with `hostedCount` 12 and ten items stays 12
// and ten.
constexpr auto kAudit = record::fields<A>(
    sv::kForm, record::required<sv::Choice<sv::BundleStatusKind>>("status", &A::status),
    record::or_null<Text>("sourceRoot", &A::source_root),
    record::required<sv::Count>("hostedCount", &A::hosted_count),
    record::required<sv::Count>("forvaleBundleCount", &A::forvale_bundle_count),
    record::required<sv::Count>("migratedCount", &A::migrated_count),
    record::required<sv::Count>("redesignedCount", &A::redesigned_count),
    record::required<sv::Count>("deferredCount", &A::deferred_count),
    record::required<sv::Count>("droppedCount", &A::dropped_count),
    record::required<sv::Count>("missingCount", &A::missing_count),
    record::required<record::List<record::Of<kItem>>>("items", &A::items),
    record::required<record::List<record::Of<sv::kValidationError>>>("validationErrors",
                                                                     &A::validation_errors),
    record::or_null<Text>("lastAuditedAt", &A::last_audited_at),
    record::or_null<Text>("lastError", &A::last_error));

}  // namespace

// The zero counts left here say that nothing is known, not that nothing is hosted; `status` and
// `last_error` tell the two apart.
AgentBundleMigrationAudit AgentBundleMigrationAudit::unavailable(std::string message) {
  AgentBundleMigrationAudit out;
  out.status = sv::BundleStatusKind::unavailable;
  out.last_error = std::move(message);
  return out;
}

// Takes a value that is already parsed and reports a failure as such, with no fallback audit.
sv::Read<AgentBundleMigrationAudit> read_audit(const json::Value& value) {
  return record::read(kAudit, value);
}

json::Value to_json(const AgentBundleMigrationAuditItem& item) {
  return record::write(kItem, item);
}

json::Value to_json(const AgentBundleMigrationAudit& audit) {
  return record::write(kAudit, audit);
}

// The table is a template argument of `get_view`, which is why `kAudit` must be constexpr. It also
// settles the type of the result, and so whose `unavailable` fills in.
AgentBundleMigrationAudit get_agent_bundle_migration_audit(
    const sidecar::SidecarSupervisor& supervisor) {
  return sv::or_unavailable(sv::get_view<kAudit>(supervisor, kAuditPath));
}

}  // namespace caldermoss::agent_bundles::migration_audit
