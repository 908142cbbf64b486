#pragma once

// One granted imported command from its claim to the moment its last event is with the agent
// service: the run is made durable first (the sealed claim, its guard, "process-binding.json"),
// then launched, driven (inputs polled in, events appended out), settled, and either forgotten
// or kept for the shutdown to settle and resend.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "imports/process/delivery/process_delivery.hpp"
#include "imports/process/grant/process_grant.hpp"
#include "imports/process/jobs/process_jobs.hpp"
#include "imports/process/run/launch/process_launch.hpp"
#include "imports/process/run/setup/process_setup.hpp"
#include "imports/process/types/process_types.hpp"
#include "runtime/contracts/launch_material.hpp"

namespace caldermoss::imports::process_jobs {

// A run whose guard children or final delivery outlived its job's worker.
struct RetainedProcess {
  process_launch::VerificationProcesses processes;
  std::shared_ptr<process_delivery::ProcessDelivery> delivery;
};

}  // namespace caldermoss::imports::process_jobs

namespace caldermoss::imports::process_run {

using process_grant::ProcessGrant;
using source_fault::SourceFault;

inline constexpr std::string_view kRuntimeUnavailable = "Imported command runtime is unavailable.";
inline constexpr std::string_view kOwnershipUnavailable =
    "Imported command ownership is unavailable.";
inline constexpr std::string_view kWorkspaceUnavailable =
    "Imported command workspace is unavailable.";
inline constexpr std::string_view kProcessExitFile = "process-exit.json";
inline constexpr std::string_view kCheckoutFailed = "Preview checkout preparation failed: ";
inline constexpr std::string_view kProtectedUnavailable =
    "Protected project commands are unavailable on this platform. Unrelated coding can continue "
    "without project values.\n";

struct RunTimings {
  std::chrono::milliseconds tick{5};
  std::chrono::milliseconds cancel_deadline = std::chrono::seconds(12);
  std::chrono::milliseconds finish = std::chrono::seconds(10);
};

// One poll of the inputs queued for the job after a sequence; a stop ends it early.
using InputPoll = std::function<std::expected<process_types::ProcessInputBatch, std::string>(
    std::uint64_t after_sequence, std::stop_token stop)>;

struct RunContext {
  ProcessGrant grant;
  // The ready runtime's launch paths; absent while no runtime is ready.
  std::optional<runtime::contracts::RuntimeLaunchMaterial> material;
  process_exchange::Connection connection;  // the job's agent-service launch
  std::filesystem::path processes_root;
  std::optional<std::filesystem::path> data_directory;
  std::shared_ptr<project_secrets::service::ProjectSecretService> secrets;
  // The job's stop: requested when it is revoked or the application leaves.
  std::stop_token stop_requested;
  // Keeps a run that is not yet settled or delivered, replacing an older one of the job.
  std::function<void(const std::string& job_ref,
                     std::shared_ptr<process_jobs::RetainedProcess> process)>
      retain;
  // Empty: the drive context's poll of the agent service.
  InputPoll poll;
  // For tests: the program started in guard mode, shorter times, other value sources.
  std::filesystem::path executable;
  RunTimings timings;
  process_setup::ValueSource values;
  process_setup::SnapshotCheck snapshot;
};

// True: settled and delivered; false: kept for later settlement. A text: never launched.
std::expected<bool, std::string> run_granted(RunContext context);

// The same, with everything the run needs taken from the application and the job's service.
std::expected<bool, std::string> run_granted(const process_jobs::GrantedRun& run);

// "process-binding.json": every object's members in ascending order of their names.
std::string process_binding(const ProcessGrant& grant);

}  // namespace caldermoss::imports::process_run
