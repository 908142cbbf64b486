#pragma once

// Native faults and the agent service's import errors, each turned into the other where the copy
// crosses between them.

#include "imports/types/fault_error.hpp"
#include "imports/types/safe_error.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_jobs_types {

using source_fault::SourceFault;
using types::safe_error;

// The fault of the same name when `code` reports a copy condition the agent service met while
// copying history; `fallback` for every other code.
SourceFault from_copy_git(types::ErrorCode code, SourceFault fallback);

}  // namespace caldermoss::imports::source_jobs_types
