#pragma once

// Git state of a working tree read through handles, never by running Git: what a reference
// names and which commit HEAD is at.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_git_refs {

using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::uint64_t kHeadLimit = 4096;
inline constexpr std::uint64_t kLooseRefLimit = 256;
inline constexpr std::uint64_t kPackedRefsLimit = 8388608;

// The object id a reference such as "refs/heads/main" names, from its loose file (as written,
// untrimmed) or else from packed-refs. A reference found nowhere is SourceChanged; packed
// entries that are not lower-case ids, or name it twice, are EvidenceIncomplete.
std::expected<std::string, SourceFault> resolve_reference(const SourceDirectory& git_directory,
                                                          std::string_view name,
                                                          const InspectionControl& control);

// True for 40 or 64 characters of 0-9 and a-f.
bool lower_hex_object_id(std::string_view text);

}  // namespace caldermoss::imports::process_git_refs
