#pragma once

// The update set-up of the application, run once by the set-up hook after product operations:
// builds the update configuration, opens and registers the update preferences and seeds the
// update manager. Nothing here can stop the application; whatever fails only shows as the
// preferences' state.

#include <filesystem>
#include <functional>
#include <optional>

#include "framework/app.hpp"
#include "updates/discovery/check/discovery_check.hpp"

namespace caldermoss::updates {

// The discovery selection the update store keeps for the environment, read with the store open
// only for that; none when nothing is stored or on any failure.
using StoredSelection = std::function<std::optional<discovery_check::Selection>(
    const std::filesystem::path& data_directory, bool production)>;

// Needs the update manager registered already. Registers UpdatePreferences.
void configure(platform::App& app, const StoredSelection& stored_selection = {});

}  // namespace caldermoss::updates
