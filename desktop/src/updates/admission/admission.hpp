#pragma once

// The update side of native admission: the gates themselves (shared by every owner of native
// work), and whether the durable update transaction lets maintenance (reset, uninstall, cleanup)
// touch the application's files. Whether an installation runs right now is the update
// manager's to say.

#include <filesystem>

#include "admission/admission.hpp"
#include "updates/transaction/state/transaction_state.hpp"

namespace caldermoss::updates::admission {

using caldermoss::admission::NativeAdmission;
using caldermoss::admission::process_is_gone;
using transaction_state::EnvironmentOrigins;

// True without a transaction file and for a readable record that no installation stands
// behind: not installing, and when activated, its settling process gone. Every doubt (a file
// that cannot be examined, a busy or broken store, an unreadable record) is false.
bool maintenance_allowed(const std::filesystem::path& app_data_directory);
// The same with the update origins given instead of this build's.
bool maintenance_allowed(const std::filesystem::path& app_data_directory,
                         const EnvironmentOrigins& origins);

}  // namespace caldermoss::updates::admission
