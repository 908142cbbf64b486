#pragma once

// Chooses which runtime version becomes active when setup runs, and installs one when none can be
// reused. The setup manager calls it on its worker thread.

#include <filesystem>
#include <optional>

#include "runtime_setup/manager/manager.hpp"

namespace caldermoss::runtime_setup::installer {

struct InstallerPaths {
  std::optional<std::filesystem::path> app_data_directory;  // none: it could not be resolved
  std::optional<std::filesystem::path> resource_directory;  // none: it could not be resolved
};

// The installer the application's setup manager runs, reading the embedded bundle below the
// resource directory and the runtime store below the application data directory.
manager::Installer make_installer(InstallerPaths paths);

}  // namespace caldermoss::runtime_setup::installer
