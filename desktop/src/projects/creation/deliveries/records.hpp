#pragma once

// Task deliveries as the agent service reports them, and the records the delivery commands send.
// Every field is passed through as read: the agent service owns the files and their states.
//
// Readers skip members they do not know and refuse a missing required member, a null where a
// value is required, a wrong JSON type, an integer out of its width and a word outside its
// enumeration.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::project_creation::deliveries {

enum class ProjectDeliveryRole : std::uint8_t { primary_output, supporting_file, production_input };
inline constexpr auto kRoleNames = named_enum::name_table<ProjectDeliveryRole::production_input>(
    {"primary_output", "supporting_file", "production_input"});
constexpr const auto& enum_names(ProjectDeliveryRole) {
  return kRoleNames;
}

enum class ProjectDeliveryAcceptanceState : std::uint8_t { pending, accepted };
inline constexpr auto kAcceptanceStateNames =
    named_enum::name_table<ProjectDeliveryAcceptanceState::accepted>({"pending", "accepted"});
constexpr const auto& enum_names(ProjectDeliveryAcceptanceState) {
  return kAcceptanceStateNames;
}

enum class ProjectDeliveryFinalFileDisposition : std::uint8_t { eligible, internal };
inline constexpr auto kDispositionNames =
    named_enum::name_table<ProjectDeliveryFinalFileDisposition::internal>({"eligible", "internal"});
constexpr const auto& enum_names(ProjectDeliveryFinalFileDisposition) {
  return kDispositionNames;
}

struct ProjectDeliveryRecord {
  std::string delivery_id;
  std::string project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> result_id;
  std::string resource_id;
  ProjectDeliveryRole delivery_role = ProjectDeliveryRole::primary_output;
  std::optional<std::string> final_file_outcome_id;
  std::optional<ProjectDeliveryFinalFileDisposition> final_file_disposition;  // none: unclassified
  std::string display_name;
  std::string relative_path;
  std::string sha256;
  std::uint64_t byte_size = 0;
  std::optional<std::string> mime_type;
  std::string status;  // any word, passed through
  std::optional<std::string> failure_reason;
  std::optional<std::string> published_at;
  bool retryable = false;
  std::string repository_backup_status;  // any word, passed through
  std::optional<std::string> repository_backup_detail;
  bool superseded = false;
  ProjectDeliveryAcceptanceState acceptance_state = ProjectDeliveryAcceptanceState::pending;

  friend bool operator==(const ProjectDeliveryRecord&, const ProjectDeliveryRecord&) = default;
};
std::expected<ProjectDeliveryRecord, json::ReadError> read_delivery(const json::Value& value,
                                                                    std::string path = {});
// All 21 members in order; absent values as null.
json::Value to_json(const ProjectDeliveryRecord& record);

struct ProjectDeliveryListResult {
  std::vector<ProjectDeliveryRecord> deliveries;
};
std::expected<ProjectDeliveryListResult, json::ReadError> read_list_result(
    const json::Value& value);
json::Value to_json(const ProjectDeliveryListResult& result);

struct ProjectDeliveryRecoveryResult {
  std::uint32_t recovered = 0;
  std::vector<ProjectDeliveryRecord> deliveries;
};
std::expected<ProjectDeliveryRecoveryResult, json::ReadError> read_recovery_result(
    const json::Value& value);
json::Value to_json(const ProjectDeliveryRecoveryResult& result);

struct ProjectDeliveryRecoveryCandidate {
  std::string resource_id;
  std::string task_id;
  std::string result_id;
  std::string display_name;
  std::uint64_t byte_size = 0;
  std::optional<std::string> mime_type;
  ProjectDeliveryRole suggested_role = ProjectDeliveryRole::primary_output;
  std::string suggested_path;
  std::optional<std::string> final_file_outcome_id;

  friend bool operator==(const ProjectDeliveryRecoveryCandidate&,
                         const ProjectDeliveryRecoveryCandidate&) = default;
};
struct ProjectDeliveryRecoveryCandidates {
  std::vector<ProjectDeliveryRecoveryCandidate> candidates;
};
std::expected<ProjectDeliveryRecoveryCandidates, json::ReadError> read_recovery_candidates(
    const json::Value& value);
// A candidate's absent mimeType is null; its absent finalFileOutcomeId is left out.
json::Value to_json(const ProjectDeliveryRecoveryCandidates& result);

struct ProjectDeliveryExportResult {
  bool exported = false;
  std::string file_name;
  std::optional<std::string> unrevealed_path;  // left out when absent
};
std::expected<ProjectDeliveryExportResult, json::ReadError> read_export_result(
    const json::Value& value);
json::Value to_json(const ProjectDeliveryExportResult& result);

struct ProjectDeliveryActionResult {
  std::optional<bool> opened;
  std::optional<bool> revealed;
};
std::expected<ProjectDeliveryActionResult, json::ReadError> read_action_result(
    const json::Value& value);
json::Value to_json(const ProjectDeliveryActionResult& result);

struct ProjectDeliverySettings {
  std::string directory;
};
std::expected<ProjectDeliverySettings, json::ReadError> read_settings(const json::Value& value);
json::Value to_json(const ProjectDeliverySettings& settings);

// One file the page asks to recover as a delivery.
struct ProjectDeliveryRecoveryInput {
  std::string resource_id;
  ProjectDeliveryRole role = ProjectDeliveryRole::primary_output;
  std::optional<std::string> final_file_outcome_id;  // left out of the body when absent
  std::string display_name;
  std::string delivery_path;

  friend bool operator==(const ProjectDeliveryRecoveryInput&,
                         const ProjectDeliveryRecoveryInput&) = default;
};
json::Value to_json(const ProjectDeliveryRecoveryInput& input);

// The `deliveries` argument: an array of inputs, all of them readable.
struct ProjectDeliveryRecoveryInputs {
  std::vector<ProjectDeliveryRecoveryInput> value;
  static std::expected<ProjectDeliveryRecoveryInputs, std::string> from_json_arg(
      const json::Value& value);
};

}  // namespace caldermoss::project_creation::deliveries
