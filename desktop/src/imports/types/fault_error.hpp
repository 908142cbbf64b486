#pragma once

// A source fault as the import error that leaves the application: its own user text, a fixed
// code and a hint of what to do next.

#include "imports/types/safe_error.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::types {

SafeError safe_error(const source_fault::SourceFault& fault);

}  // namespace caldermoss::imports::types
