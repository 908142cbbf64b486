#pragma once

// A source fault as the import error that leaves the application: its own user text, a fixed
// code and a hint of what to do next.

#include "project_imports/source_fault/source_fault.hpp"
#include "project_imports/types/safe_error.hpp"

namespace caldermoss::project_imports::source_fault {

types::SafeError safe_error(const SourceFault& fault);

}  // namespace caldermoss::project_imports::source_fault
