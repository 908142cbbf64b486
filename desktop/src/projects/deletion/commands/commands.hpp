#pragma once

// The page's removal commands: what a removal would touch, deleting a project or a task, and the
// receipts that follow a removal until the user dismisses them. Each identifier becomes one path
// segment of an agent-service route; one that cannot (empty, "." or "..") is refused before
// anything is sent.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "projects/deletion/contracts/contracts.hpp"
#include "projects/deletion/settlement/settlement.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::deletion::commands {

inline constexpr std::string_view kProjectMismatchText =
    "The deletion response did not match this project.";
inline constexpr std::string_view kTaskMismatchText =
    "The deletion response did not match this task.";
inline constexpr std::string_view kProjectCleanupLine =
    "Project removal committed but cleanup could not be confirmed.";
inline constexpr std::string_view kTaskEvidenceLine =
    "Saved task shutdown evidence could not be checked after deletion.";

// An identifier as the page sent it, beside its encoded path segment.
struct Identifier {
  std::string text;
  std::string segment;
  static std::expected<Identifier, std::string> from_call(const command_binding::Call& call,
                                                          std::string_view name);
};

// The same, or none when the argument is absent or null.
struct OptionalIdentifier {
  std::optional<Identifier> id;
  static std::expected<OptionalIdentifier, std::string> from_call(const command_binding::Call& call,
                                                                  std::string_view name);
};

std::expected<json::Value, std::string> get_removal_target(
    const sidecar::SidecarSupervisor& supervisor, contracts::RemovalKind entity_kind,
    Identifier entity_id);

std::expected<json::Value, std::string> delete_project(
    project_secrets::service::ProjectSecretService& secrets,
    const settlement::ProcessOwners& processes, const sidecar::SidecarSupervisor& supervisor,
    Identifier project_id, std::optional<std::string> delete_folder_token);

// Answers once the agent service has deleted the task; the shutdown evidence of the task's
// guarded processes follows on the application's runtime, to that same agent service only.
std::expected<json::Value, std::string> delete_project_task(
    const sidecar::SidecarSupervisor& supervisor, const settlement::ProcessOwners& processes,
    const platform::App& app, Identifier task_id);

// The detached report of a deleted task: one attempt, failures on standard error only.
void reconcile_saved_task_proof(const sidecar::SidecarSupervisor& supervisor,
                                const settlement::ProcessOwners& processes,
                                const contracts::RemovalReceipt& receipt, std::uint64_t generation);

std::expected<json::Value, std::string> list_removal_receipts(
    const sidecar::SidecarSupervisor& supervisor, OptionalIdentifier removal_id);

std::expected<json::Value, std::string> settle_removal(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets,
    const settlement::ProcessOwners& processes, Identifier removal_id,
    std::optional<contracts::FolderChoice> folder_choice);

std::expected<json::Value, std::string> acknowledge_removal(
    const sidecar::SidecarSupervisor& supervisor, Identifier removal_id);

std::expected<json::Value, std::string> reveal_removal_files(
    const sidecar::SidecarSupervisor& supervisor, Identifier removal_id);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::deletion::commands
