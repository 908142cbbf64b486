#pragma once

// A project's task deliveries: list, classify, retry, open, reveal, export and recover them, and
// read or set the folder they go to. The agent service does the work; each command sends it one
// request and passes its reply on as read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "projects/creation/deliveries/records.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::project_creation::deliveries {

using sidecar::SidecarSupervisor;

inline constexpr std::string_view kInvalidProjectText = "The project identifier is invalid.";
inline constexpr std::string_view kInvalidDeliveryText = "The delivery identifier is invalid.";

// "eligible" or "internal"; anything else is refused before the command runs.
struct DispositionArgument {
  ProjectDeliveryFinalFileDisposition value = ProjectDeliveryFinalFileDisposition::eligible;
  static std::expected<DispositionArgument, std::string> from_call(
      const command_binding::Call& call, std::string_view name);
};

std::expected<ProjectDeliveryListResult, std::string> list_project_deliveries(
    const SidecarSupervisor& supervisor, std::string project_id);
std::expected<ProjectDeliverySettings, std::string> get_project_delivery_settings(
    const SidecarSupervisor& supervisor, std::string project_id);
std::expected<ProjectDeliverySettings, std::string> save_project_delivery_settings(
    const SidecarSupervisor& supervisor, std::string project_id, std::string directory);
std::expected<ProjectDeliveryRecord, std::string> classify_project_delivery(
    const SidecarSupervisor& supervisor, std::string project_id, std::string delivery_id,
    DispositionArgument disposition, std::optional<std::string> final_file_outcome_id);
std::expected<ProjectDeliveryRecord, std::string> retry_project_delivery(
    const SidecarSupervisor& supervisor, std::string project_id, std::string delivery_id);
std::expected<ProjectDeliveryActionResult, std::string> open_project_delivery(
    const SidecarSupervisor& supervisor, std::string project_id, std::string delivery_id);
std::expected<ProjectDeliveryActionResult, std::string> reveal_project_delivery(
    const SidecarSupervisor& supervisor, std::string project_id, std::string delivery_id);
std::expected<ProjectDeliveryExportResult, std::string> export_project_deliveries(
    const SidecarSupervisor& supervisor, std::string project_id);
std::expected<ProjectDeliveryRecoveryCandidates, std::string>
list_project_delivery_recovery_candidates(const SidecarSupervisor& supervisor,
                                          std::string project_id);
std::expected<ProjectDeliveryRecoveryResult, std::string> recover_project_deliveries(
    const SidecarSupervisor& supervisor, std::string project_id,
    ProjectDeliveryRecoveryInputs deliveries);

}  // namespace caldermoss::project_creation::deliveries
