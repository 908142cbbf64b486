#pragma once

// Makes one runtime version the active one when setup runs: a candidate the installer chose, or
// during a repair the installed required version when it is still intact. Both verify the version
// against its signed manifest under the install lock, keep "active.json" in step and return what
// the update transaction records and the agent service is launched with.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/contracts/launch_material.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/repair_journal/identity/identity.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/store/store.hpp"
#include "runtime/update/version/update_runtime.hpp"

namespace caldermoss::runtime::activation {

using async_runtime::Deadline;
using error::RuntimeSetupError;
using requirements::AppRuntimeRequirement;
using update_runtime::RuntimeCandidate;
template <class T>
using Result = std::expected<T, RuntimeSetupError>;

struct ActivationResult {
  update_runtime::RuntimeActivation activation;
  contracts::RuntimeLaunchMaterial launch;     // resolved against the version directory
  repair_journal::DirectoryIdentity identity;  // of the version directory, taken last
};

// Why a candidate is activated. It decides which trees have every file hashed again.
enum class ActivationReason : std::uint8_t {
  pending_update = 0,  // an update's runtime that was never activated
  startup = 1,         // an activated update's runtime, an installed version, a fresh install
  repair = 2,          // a repair installation
};

// What one activation runs under.
struct ActivationRun {
  std::filesystem::path app_data_directory;
  std::stop_token cancelled;
  Deadline deadline = Deadline::never();         // its clock also paces the install lock wait
  store::ReplacementJournal* journal = nullptr;  // required
};

// `from_embedded`: the staged copy was extracted from the embedded bundle during this run.
Result<ActivationResult> activate_for_startup(const ActivationRun& run,
                                              const AppRuntimeRequirement& requirement,
                                              const RuntimeCandidate& candidate,
                                              ActivationReason reason, bool from_embedded);

// Nothing when the installed version is absent or no longer intact: it has to be staged again.
Result<std::optional<ActivationResult>> reuse_installed_for_repair(
    const ActivationRun& run, const AppRuntimeRequirement& requirement,
    const candidates::ManifestReader& reader);

// The key a new receipt for `key` names as previous: re-activating the active version keeps what
// it already named.
std::optional<std::string> previous_key(
    const std::optional<activation_receipt::StoredActivationReceipt>& active, std::string_view key);

}  // namespace caldermoss::runtime::activation
