#pragma once

// The committed blobs that must be looked at before the import decides about them: environment
// templates and package-manager settings (do they hold real credentials?), small files (is one a
// Git LFS pointer whose content is not in the repository?) and symbolic links (their target is
// their content). Each distinct object is read once, in batches through one "cat-file --batch".

#include <expected>
#include <map>
#include <set>
#include <string>

#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/git/records/source_git_records.hpp"

namespace caldermoss::imports::source_copy_git_blobs {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_read_view::CopyGitReader;
using source_git_records::TreeFile;

inline constexpr std::uint64_t kSmallFileBytes = 1023;
inline constexpr std::uint64_t kBlobLimit = 67108864;
inline constexpr std::uint64_t kBatchBytes = 4194304;
inline constexpr std::size_t kLinkTargetMax = 4096;

// Adds to `sensitive` every path whose content makes it sensitive; returns each symbolic link's
// target. LfsUnavailable for an LFS pointer among the inspected files.
std::expected<std::map<std::string, std::string>, SourceFault> inspect(
    const CopyGitReader& reader, const std::map<std::string, TreeFile>& files,
    std::set<std::string>& sensitive, const InspectionControl& control);

}  // namespace caldermoss::imports::source_copy_git_blobs
