#pragma once

// The file helpers' faults as the import spells them.

#include "file_access/faults.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_fs {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_fault::SourceLimit;

namespace faults {
using namespace file_access::faults;
}  // namespace faults

}  // namespace caldermoss::imports::source_fs
