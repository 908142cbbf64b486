#pragma once

// The failures that stop "finish" and "authorize_publication" when the private copy is not what
// the user reviewed.

#include <string>

#include "imports/types/safe_error.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::workflow_commands::copy_verification {

inline constexpr std::string_view kUnreadable =
    "Forvale couldn’t read the verified import. Refresh before continuing.";

// Another operation or a restart holds the import.
types::SafeError unavailable();
types::SafeError refuse(types::ErrorCode code, types::NextAction next, std::string message);
// The workflow could not be read back before the check.
types::SafeError unreadable();
// A fault of the check, in the words of the action it stopped.
types::SafeError verification_failure(const source_fault::SourceFault& fault, bool publication);

}  // namespace caldermoss::imports::workflow_commands::copy_verification
