#pragma once

// Whether a copy holds exactly the reviewed bytes, asked in Git's own terms: each file is hashed
// as a Git blob and compared by object id and mode (100644, 100755 or 120000), so a copy, a
// commit and a review can be compared with one another. A difference is reported as Git
// attributes at work, the usual reason a checkout's bytes differ from the reviewed ones.

#include <expected>
#include <map>
#include <string>

#include "file_access/directory.hpp"
#include "imports/source/git/records/source_git_records.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_copy_verification {

using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_records::TreeFile;

// Repository-relative path to object id and mode, in ascending byte order.
using FileListing = std::map<std::string, TreeFile>;

// Every expected path is in `tree` with the expected mode and blob id. `sha256` picks the object
// format of the ids.
std::expected<void, SourceFault> verify_files(const SourceDirectory& tree,
                                              const FileListing& expected, bool sha256,
                                              const InspectionControl& control);

// Same paths with the same ids and modes; sizes are not compared. Fails only on the control.
std::expected<bool, SourceFault> git_files_match(const FileListing& first,
                                                 const FileListing& second,
                                                 const InspectionControl& control);

// Every tracked path of a work tree, re-hashed, has its tracked id and mode. A missing or
// changing file is SourceChanged.
std::expected<void, SourceFault> verify_tracked_files(const SourceDirectory& work_tree,
                                                      const FileListing& tracked, bool sha256,
                                                      const InspectionControl& control);

}  // namespace caldermoss::imports::source_copy_verification
