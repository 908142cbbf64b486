/*
 * Builds an installer that does no work and fails each run with required_runtime_unavailable,
 * whatever the paths, mode or cancel flag.
 */
#include "runtime_setup/installer/installer.hpp"

namespace caldermoss::runtime_setup::installer {

manager::Installer make_installer(InstallerPaths) {
  return [](manager::RuntimeSetupManager&, manager::SetupMode, const std::atomic<bool>&)
             -> std::expected<manager::InstalledRuntime, error::RuntimeSetupError> {
    return std::unexpected(error::codes::required_runtime_unavailable);
  };
}

}  // namespace caldermoss::runtime_setup::installer
