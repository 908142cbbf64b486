#pragma once

// Symbolic links of a source are copied as links and never followed on disk, so each must make
// sense inside the copy: relative, resolving (through the source's other links) to a file or
// directory of the source, never leaving its root or passing through a file, and never naming a
// sensitive file. All links of a source are checked at once against its full list of paths.

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_links {

using source_fault::InspectionControl;
using source_fault::SourceFault;

// The target split at every "/" (empty, "." and ".." kept); UnsafePath for an empty, absolute,
// over-long or malformed target.
std::expected<std::vector<std::string>, SourceFault> parts(std::string_view target);

// `entry_paths`: every import path of the source; `links`: each link's path and its target text.
// The first link that does not resolve inside the source ends the check with its fault.
std::expected<void, SourceFault> validate(const std::set<std::string>& entry_paths,
                                          const std::map<std::string, std::string>& links,
                                          const InspectionControl& control);

}  // namespace caldermoss::imports::source_links
