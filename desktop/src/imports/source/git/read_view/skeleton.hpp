#pragma once

// Which paths of a folder without usable Git history its .gitignore files exclude. Every
// .gitignore is copied into a private skeleton tree, which is the work tree of a throw-away
// repository, and Git is asked in batches which of the folder's paths its ignore rules exclude.

#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imports/source/git/read_view/inspection.hpp"

namespace caldermoss::imports::source_git_read_view {

inline constexpr std::size_t kIgnoreBatch = 4096;
inline constexpr std::uint64_t kIgnoreOutputBytes = 67108864;

// The throw-away repository of a files-only import.
struct FilesOnlyRepository {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
  std::filesystem::path work_tree;
  std::filesystem::path index;
};

// Git on the files-only repository, supervised, started in its work tree. With input, exit
// status 1 is accepted too: it is check-ignore's answer when nothing is ignored. Any other
// failure is UnsupportedGitMetadata.
std::expected<secret::SecretBuffer, SourceFault> files_only_run(
    const NativeImportRuntime& runtime, GitProcess& process, const InspectionWorkspace& workspace,
    const FilesOnlyRepository& repository, const std::vector<std::string>& arguments,
    std::string_view input, const InspectionControl& control);

namespace skeleton {

// Answers one batch: NUL-terminated paths on stdin, the ignored ones NUL-separated on stdout.
using IgnoreQuery =
    std::function<std::expected<secret::SecretBuffer, SourceFault>(std::string_view input)>;

// The folder's ignored paths (a directory with its trailing "/"), walked breadth-first one level
// at a time; `skeleton` (empty, private) receives the copies of the .gitignore files.
std::expected<std::set<std::string>, SourceFault> scan(const SourceDirectory& root,
                                                       const SourceDirectory& skeleton,
                                                       const InspectionControl& control,
                                                       const IgnoreQuery& query);

// The query of a files-only repository: "check-ignore --no-index -z --stdin".
IgnoreQuery files_only_query(const NativeImportRuntime& runtime, GitProcess& process,
                             const InspectionWorkspace& workspace,
                             const FilesOnlyRepository& repository,
                             const InspectionControl& control);

}  // namespace skeleton
}  // namespace caldermoss::imports::source_git_read_view
