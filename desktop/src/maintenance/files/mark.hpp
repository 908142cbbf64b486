#pragma once

// The pending markers of maintenance: a private file holding "1" directly in the data directory,
// whose presence alone tells the next launch that a run has not finished.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace caldermoss::maintenance {

inline constexpr std::string_view kMaintenancePendingMarker = "maintenance.pending";
inline constexpr std::string_view kEraseHistoryPendingMarker = "erase-history.pending";
inline constexpr std::string_view kSetupAfterMaintenanceMarker = "setup-after-maintenance";

// Creates `name` in `directory` unless it is already there (an existing marker is left as it is).
// A new marker counts only once its directory entry has been flushed.
std::expected<void, std::string> mark(const std::filesystem::path& directory,
                                      std::string_view name);

}  // namespace caldermoss::maintenance
