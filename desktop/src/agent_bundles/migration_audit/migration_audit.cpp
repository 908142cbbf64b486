/*
 * Reads the sidecar's audit of how hosted agents were carried over to bundles, and writes it back
 * out as JSON. The fetch parses the reply with read_audit, which reads the totals and then passes
 * each entry of items to read_item. A failure on the way is folded into an ordinary audit value,
 * so the caller handles one type. Readers and writers share their member names and have to be kept
 * in step.
 */
#include "agent_bundles/migration_audit/migration_audit.hpp"

#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::migration_audit {

namespace sv = shared_values;
using json::ObjectReader;

namespace {

// Reads one audited agent. The classification must be present and known, whereas the legacy source
// type, the bundle name and the note may be missing, as for an agent that has no matching bundle.
sv::Read<AgentBundleMigrationAuditItem> read_item(ObjectReader& r) {
  AgentBundleMigrationAuditItem out;
  CALDERMOSS_TRY_ASSIGN(out.hosted_name, r.string("hostedName"));
  CALDERMOSS_TRY_ASSIGN(out.hosted_display_name, r.string("hostedDisplayName"));
  CALDERMOSS_TRY_ASSIGN(out.legacy_source_type,
                        sv::optional_choice<sv::LegacyAgentSourceType>(r, "legacySourceType"));
  CALDERMOSS_TRY_ASSIGN(out.classification,
                        sv::choice<sv::MigrationClassification>(r, "classification"));
  CALDERMOSS_TRY_ASSIGN(out.forvale_bundle_name, r.optional_string("forvaleBundleName"));
  CALDERMOSS_TRY_ASSIGN(out.local_targets, sv::choices<sv::LocalAgentTarget>(r, "localTargets"));
  CALDERMOSS_TRY_ASSIGN(out.note, r.optional_string("note"));
  return out;
}

}  // namespace

// Sets just the state and the message; the totals and lists stay as default construction leaves
// them, so they say nothing about the real migration.
AgentBundleMigrationAudit AgentBundleMigrationAudit::unavailable(std::string message) {
  AgentBundleMigrationAudit out;
  out.status = sv::BundleStatusKind::unavailable;
  out.last_error = std::move(message);
  return out;
}

// Takes the parsed value alone, with no FreeForms, because no member of an audit has an open
// shape.
sv::Read<AgentBundleMigrationAudit> read_audit(const json::Value& value) {
  CALDERMOSS_TRY(r, sv::record_of(value));
  AgentBundleMigrationAudit out;
  CALDERMOSS_TRY_ASSIGN(out.status, sv::choice<sv::BundleStatusKind>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.source_root, r.optional_string("sourceRoot"));
  // The totals are independent numbers from the reply: nothing here adds them up or checks them
  // against items. With hostedCount 5 and four items, hosted_count is 5 and the list holds four.
  CALDERMOSS_TRY_ASSIGN(out.hosted_count, sv::count(r, "hostedCount"));
  CALDERMOSS_TRY_ASSIGN(out.forvale_bundle_count, sv::count(r, "forvaleBundleCount"));
  CALDERMOSS_TRY_ASSIGN(out.migrated_count, sv::count(r, "migratedCount"));
  CALDERMOSS_TRY_ASSIGN(out.redesigned_count, sv::count(r, "redesignedCount"));
  CALDERMOSS_TRY_ASSIGN(out.deferred_count, sv::count(r, "deferredCount"));
  CALDERMOSS_TRY_ASSIGN(out.dropped_count, sv::count(r, "droppedCount"));
  CALDERMOSS_TRY_ASSIGN(out.missing_count, sv::count(r, "missingCount"));
  // read_item needs no captured state, so it is passed directly instead of through a lambda.
  CALDERMOSS_TRY_ASSIGN(out.items, sv::records(r, "items", read_item));
  CALDERMOSS_TRY_ASSIGN(out.validation_errors,
                        sv::records(r, "validationErrors", sv::read_validation_error));
  CALDERMOSS_TRY_ASSIGN(out.last_audited_at, r.optional_string("lastAuditedAt"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  return out;
}

// Each key is written whether or not its optional holds a value, so all items have the same set of
// keys.
json::Value to_json(const AgentBundleMigrationAuditItem& item) {
  json::Value out = json::Value::object();
  out["hostedName"] = item.hosted_name;
  out["hostedDisplayName"] = item.hosted_display_name;
  out["legacySourceType"] = sv::nullable(item.legacy_source_type);
  out["classification"] = sv::name_of(item.classification);
  out["forvaleBundleName"] = sv::nullable(item.forvale_bundle_name);
  out["localTargets"] = sv::names_of(item.local_targets);
  out["note"] = sv::nullable(item.note);
  return out;
}

// Writes the stored totals unchanged; they are not recomputed from items, so code that edits the
// list must also update the counts.
json::Value to_json(const AgentBundleMigrationAudit& audit) {
  json::Value out = json::Value::object();
  out["status"] = sv::name_of(audit.status);
  out["sourceRoot"] = sv::nullable(audit.source_root);
  out["hostedCount"] = audit.hosted_count;
  out["forvaleBundleCount"] = audit.forvale_bundle_count;
  out["migratedCount"] = audit.migrated_count;
  out["redesignedCount"] = audit.redesigned_count;
  out["deferredCount"] = audit.deferred_count;
  out["droppedCount"] = audit.dropped_count;
  out["missingCount"] = audit.missing_count;
  out["items"] = sv::list_of(audit.items);
  out["validationErrors"] = sv::list_of(audit.validation_errors);
  out["lastAuditedAt"] = sv::nullable(audit.last_audited_at);
  out["lastError"] = sv::nullable(audit.last_error);
  return out;
}

// Failure shows up only inside the returned audit, through its status and last_error.
AgentBundleMigrationAudit get_agent_bundle_migration_audit(
    const sidecar::SidecarSupervisor& supervisor) {
  return sv::or_unavailable(sidecar::supervisor_http::get_sidecar_json<AgentBundleMigrationAudit>(
      supervisor, kAuditPath, read_audit));
}

}  // namespace caldermoss::agent_bundles::migration_audit
