#pragma once

// The native side of a removal the agent service has committed: the temporary processes started
// for the project's (or task's) imported commands are shown to be gone, a deleted project's
// stored values leave the vault, and each step is reported under the removal's own path. Nothing
// is kept here between runs: every newly started agent service has its saved removals settled
// again, and what was done before is skipped by the state it reports.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "projects/deletion/contracts/contracts.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::deletion::settlement {

using contracts::FolderChoice;
using contracts::RemovalReceipt;

inline constexpr std::string_view kProcessEvidenceText =
    "Temporary-process cleanup evidence could not be verified. Files are kept; try checking "
    "cleanup again.";
inline constexpr std::string_view kStoredValuesText =
    "Deleted. Stored project values could not be removed. Restart Caldermoss to retry cleanup.";
inline constexpr std::string_view kListUnavailableLine =
    "Saved removal cleanup is unavailable; owned files remain retained.";
inline constexpr std::string_view kSettlementUncheckedLine =
    "Saved removal cleanup could not be checked; owned files remain retained.";
inline constexpr std::string_view kOwnersUnavailableText = "Native cleanup is unavailable.";

// Recovers the owners of the guarded imported-command processes of a project, of one of its
// tasks, or of one run of that task, and answers the settlement record of each process it
// settled, as its owner wrote it. Guards left by an earlier application instance are recovered
// first only when `settle_stale` is set. The shell fills it from the imported-command jobs; left
// empty, nothing can be shown settled.
class ProcessOwners {
 public:
  using Recover = std::function<std::expected<std::vector<json::Value>, std::string>(
      const std::string& project_id, const std::optional<std::string>& task_id,
      const std::optional<std::string>& run_id, bool settle_stale)>;

  ProcessOwners() = default;
  explicit ProcessOwners(Recover recover) : recover_(std::move(recover)) {}

  std::expected<std::vector<json::Value>, std::string> recover(
      const std::string& project_id, const std::optional<std::string>& task_id,
      const std::optional<std::string>& run_id = std::nullopt, bool settle_stale = true) const;

 private:
  Recover recover_;
};

struct Services {
  const sidecar::SidecarSupervisor& supervisor;
  project_secrets::service::ProjectSecretService& secrets;
  const ProcessOwners& owners;
};

// "/removals/<id>" with the id as one encoded segment, or nothing for an id that cannot be one
// (empty, "." or ".."), which must never reach the agent service.
std::optional<std::string> removal_path(std::string_view removal_id);

// Drives one removal through its native steps. An `attention` outcome is a result, not an error;
// a failed request is the loopback client's text.
std::expected<RemovalReceipt, std::string> settle_cleanup(RemovalReceipt receipt,
                                                          const Services& services,
                                                          std::optional<FolderChoice> folder);

// The last stage: a finished project removal has its stored values removed and confirmed.
std::expected<RemovalReceipt, std::string> finish_native_cleanup(RemovalReceipt receipt,
                                                                 const Services& services);

// Settles every saved removal for the agent service of `generation`, stopping as soon as another
// one has replaced it. Reports only on standard error.
void recover_saved_removals(const Services& services, std::uint64_t generation);

// A task run's job ended while its task may have been removed: when the agent service still
// holds that task's removal with its native cleanup outstanding, the run's settled processes are
// reported to it, but only to the agent service that was current when the check began. No such
// removal, or nothing settled, is success. Uses the application's supervisor and process owners.
std::expected<void, std::string> recover_late_task_removal(const platform::App& app,
                                                           const std::string& project_id,
                                                           const std::string& task_id,
                                                           const std::string& run_id);

}  // namespace caldermoss::deletion::settlement
