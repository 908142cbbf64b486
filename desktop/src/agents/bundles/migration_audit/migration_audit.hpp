#pragma once

// The agent service's audit of how the hosted agent definitions map onto the local instruction
// bundles. Its figures are its own: nothing here counts the rows. The caller always gets an
// audit; when none can be had, the unavailable one that says why.
//
// For the sources of the view modules: it needs the whole JSON library.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bundles/shared_values/shared_values.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_bundles::migration_audit {

inline constexpr std::string_view kAuditPath = "/agent-bundles/migration-audit";

struct AgentBundleMigrationAuditItem {
  std::string hosted_name;
  std::string hosted_display_name;
  std::optional<shared_values::LegacyAgentSourceType> legacy_source_type;
  shared_values::MigrationClassification classification =
      shared_values::MigrationClassification::missing;
  std::optional<std::string> forvale_bundle_name;
  std::vector<shared_values::LocalAgentTarget> local_targets;
  std::optional<std::string> note;
};

struct AgentBundleMigrationAudit {
  shared_values::BundleStatusKind status = shared_values::BundleStatusKind::unavailable;
  std::optional<std::string> source_root;
  std::uint32_t hosted_count = 0;
  std::uint32_t forvale_bundle_count = 0;
  std::uint32_t migrated_count = 0;
  std::uint32_t redesigned_count = 0;
  std::uint32_t deferred_count = 0;
  std::uint32_t dropped_count = 0;
  std::uint32_t missing_count = 0;
  std::vector<AgentBundleMigrationAuditItem> items;
  std::vector<shared_values::AgentBundleValidationError> validation_errors;
  std::optional<std::string> last_audited_at;
  std::optional<std::string> last_error;

  static AgentBundleMigrationAudit unavailable(std::string message);
};

shared_values::Read<AgentBundleMigrationAudit> read_audit(const json::Value& value);
json::Value to_json(const AgentBundleMigrationAuditItem& item);
json::Value to_json(const AgentBundleMigrationAudit& audit);

AgentBundleMigrationAudit get_agent_bundle_migration_audit(
    const sidecar::SidecarSupervisor& supervisor);

}  // namespace caldermoss::agent_bundles::migration_audit
