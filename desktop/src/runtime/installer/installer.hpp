#pragma once

// Chooses which runtime version becomes active when setup runs, and installs one when none can be
// reused: an update's runtime, the installed required version, runtime files an update kept, and
// last the bundle embedded among the application's resources. The setup manager calls it on its
// worker thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "async_runtime/clock.hpp"
#include "runtime/activation/activation.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/manager/manager.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/store/store.hpp"
#include "runtime/update/transaction/update_transaction.hpp"

namespace caldermoss::runtime::installer {

using async_runtime::Deadline;
using error::RuntimeSetupError;
using requirements::AppRuntimeRequirement;
template <class T>
using Result = std::expected<T, RuntimeSetupError>;

struct InstallerPaths {
  std::optional<std::filesystem::path> app_data_directory;  // none: it could not be resolved
  std::optional<std::filesystem::path> resource_directory;  // none: it could not be resolved
};

// What a run works with besides the two directories. Empty members take the application's own.
struct InstallerServices {
  std::shared_ptr<store::ReplacementJournal> journal;                  // default_journal()
  std::shared_ptr<update_transaction::UpdateTransaction> transaction;  // none kept
  const async_runtime::Clock* clock = nullptr;  // the steady clock; it also paces the retries
  candidates::FreeSpace free_space;             // the volume's free bytes
};

// The installer the application's setup manager runs, reading the embedded bundle below the
// resource directory and the runtime store below the application data directory.
manager::Installer make_installer(InstallerPaths paths);
manager::Installer make_installer(InstallerPaths paths, InstallerServices services);

// One setup run in `mode`; the result carries the activation the update transaction accepted.
Result<manager::InstalledRuntime> install_or_reuse(manager::RuntimeSetupManager& manager,
                                                   manager::SetupMode mode,
                                                   std::stop_token cancelled,
                                                   const InstallerPaths& paths,
                                                   InstallerServices services);

// The journal the application runs with: the repair journal of the runtime store.
std::shared_ptr<store::ReplacementJournal> default_journal();

// "runtime-bundles/embedded" below the resource directory; nothing is looked at on disk.
Result<std::filesystem::path> embedded_runtime_root(const InstallerPaths& paths);

struct EmbeddedInputs {
  manifest::VerifiedManifest manifest;
  std::filesystem::path archive;
};

// Nothing when the bundle has no manifest. The manifest file itself must be the one the
// requirement names.
Result<std::optional<EmbeddedInputs>> embedded_inputs(const AppRuntimeRequirement& requirement,
                                                      const std::filesystem::path& bundle);

// Staging's reports as the setup status shows them: extraction progress, then "verifying" at 0.9.
candidates::StageProgress extract_required(manager::RuntimeSetupManager& manager,
                                           const AppRuntimeRequirement& requirement);

// Has the update transaction record the activation, retrying while its store is busy.
Result<manager::InstalledRuntime> accepted(update_transaction::UpdateTransaction& transaction,
                                           const std::filesystem::path& app_data_directory,
                                           const AppRuntimeRequirement& requirement,
                                           const activation::ActivationResult& activated,
                                           std::stop_token cancelled, const Deadline& deadline);

namespace detail {
// Repeats `attempt` while it reports the update store or the install lock busy, for at most
// `window` and never past `deadline`.
Result<void> busy_window(const Deadline& deadline, std::stop_token cancelled,
                         async_runtime::Duration window,
                         const std::function<Result<void>()>& attempt);
RuntimeSetupError update_error_code(update_transaction::UpdateError error);
}  // namespace detail

}  // namespace caldermoss::runtime::installer
