#pragma once

// A private bare view of a project's repository for the Git commands that verify it. The view
// has its own minimal configuration, a detached HEAD at the commit the project's HEAD names,
// empty refs, private copies of the index and shallow files, and borrows only the project's
// object store, read-only through alternates. Git pointed at the view never reads the project's
// configuration, hooks, attributes or alternates.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/directory.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_git_view {

using file_access::FileIdentity;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kViewPrefix = "git-view-";
inline constexpr std::uint64_t kShallowLimit = 8320;

class VerificationGitView {
 public:
  VerificationGitView(VerificationGitView&&) noexcept = default;
  VerificationGitView& operator=(VerificationGitView&&) noexcept = default;

  // A fresh "git-view-<ref>" directory inside `parent` for the repository whose working tree is
  // `project`. A failure after the directory was made leaves it where it is.
  static std::expected<VerificationGitView, SourceFault> create(const SourceDirectory& parent,
                                                                const SourceDirectory& project,
                                                                const InspectionControl& control);

  // The project's .git, objects and objects/info are still the directories borrowed, its index
  // and shallow files as they were copied, and it has gained no alternates.
  std::expected<void, SourceFault> verify() const;

  // Verifies, then removes the view from its parent. A failed check leaves the view in place.
  static std::expected<void, SourceFault> cleanup(VerificationGitView view,
                                                  const InspectionControl& control);

  const SourceDirectory& view() const { return view_; }
  const std::filesystem::path& path() const { return view_.path(); }
  const std::string& name() const { return name_; }
  // The commit the view's HEAD is pinned to.
  const std::string& commit() const { return commit_; }

 private:
  VerificationGitView(SourceDirectory view, SourceDirectory objects, SourceDirectory info,
                      SourceDirectory git_dir, SourceDirectory parent, std::string name,
                      std::string commit, std::optional<FileIdentity> shallow,
                      std::optional<FileIdentity> index)
      : view_(std::move(view)),
        objects_(std::move(objects)),
        info_(std::move(info)),
        git_dir_(std::move(git_dir)),
        parent_(std::move(parent)),
        name_(std::move(name)),
        commit_(std::move(commit)),
        shallow_identity_(std::move(shallow)),
        index_identity_(std::move(index)) {}

  SourceDirectory view_;
  SourceDirectory objects_;
  SourceDirectory info_;
  SourceDirectory git_dir_;
  SourceDirectory parent_;
  std::string name_;
  std::string commit_;
  std::optional<FileIdentity> shallow_identity_;
  std::optional<FileIdentity> index_identity_;
};

// The commit HEAD of `git_directory` names, a branch resolved; 40 or 64 lower-case hex digits.
std::expected<std::string, SourceFault> head(const SourceDirectory& git_directory,
                                             const InspectionControl& control);

// Git's options that keep hooks, the file-system monitor, attribute files and optional locks out
// of a command, then the Git directory, the work tree (or "--bare"), then `extra` unchanged.
std::expected<std::vector<std::string>, SourceFault> arguments(
    const std::filesystem::path& git_directory,
    const std::optional<std::filesystem::path>& work_tree, const std::vector<std::string>& extra);

// The upload-pack command for clone: the program single-quoted for the shell, then
// " upload-pack".
std::expected<std::string, SourceFault> quote_program(const std::filesystem::path& program);

}  // namespace caldermoss::imports::process_git_view
