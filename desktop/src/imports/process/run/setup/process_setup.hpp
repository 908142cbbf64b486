#pragma once

// Turning a checked grant into a running guard child: the payload's private directories, the
// workspace held by handle, the child's environment, the admission record of a local preview,
// the approved project values from the vault, and every check repeated as late as it can be.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "file_access/directory.hpp"
#include "imports/guard/driver/guard_stream_driver.hpp"
#include "imports/process/environment/process_environment.hpp"
#include "imports/process/grant/process_grant.hpp"
#include "imports/process/run/launch/process_launch.hpp"
#include "runtime/contracts/launch_material.hpp"
#include "source_fault/inspection.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::process_setup {

using file_access::SourceDirectory;
using guard_stream_driver::StreamDriver;
using process_grant::ProcessGrant;
using process_launch::VerificationProcesses;
using source_fault::SourceFault;

inline constexpr std::string_view kAdmissionFile = "execution-admission.json";
inline constexpr std::string_view kAdmissionKind = "local_preview_execution_v1";
inline constexpr std::uint64_t kCheckoutTimeoutMs = 5000;

// The project values a command may receive, fetched under the project-secret service's lock
// and the vault's admission gate. Any refusal is EvidenceIncomplete.
using ValueSource =
    std::function<std::expected<guard_stream_types::Environment, SourceFault>(const ProcessGrant&)>;
// The last check that the project's secrets are still those the values came from.
using SnapshotCheck = std::function<std::expected<void, SourceFault>(const ProcessGrant&)>;

struct ProcessSetupContext {
  runtime::contracts::RuntimeLaunchMaterial material;
  const ProcessGrant* grant = nullptr;
  std::filesystem::path data_directory;  // canonical
  std::shared_ptr<project_secrets::service::ProjectSecretService> secrets;
  VerificationProcesses* processes = nullptr;
  // Empty: the project-secret service above.
  ValueSource values;
  SnapshotCheck snapshot;
};

struct Launched {
  StreamDriver driver;
  source_guard::GuardBinding child;
  std::string execution_receipt_ref;
  std::optional<std::string> tracked_before;
  SourceDirectory workspace;
  std::optional<process_environment::VerificationRuntime> runtime;
  process_environment::Environment environment;
  // What the child reported while it was driven.
  bool started = false;
  bool delivery_ready = false;
  // The child's end was confirmed; its guard may already be gone with the payload.
  bool ended = false;
};

std::expected<Launched, SourceFault> launch(ProcessSetupContext context);

// The approved values of the grant, or none when it carries no project environment.
std::expected<guard_stream_types::Environment, SourceFault> project_values(
    project_secrets::service::ProjectSecretService& secrets, const ProcessGrant& grant);
std::expected<void, SourceFault> unchanged_snapshot(
    project_secrets::service::ProjectSecretService& secrets, const ProcessGrant& grant);

// The admission record of a local preview, members in ascending order of their names.
std::string admission_record(const std::string& execution_receipt_ref, const ProcessGrant& grant,
                             const std::optional<std::string>& tracked_before);

}  // namespace caldermoss::imports::process_setup
