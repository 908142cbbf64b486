#pragma once

// A private bare repository through which a copy reads a picked repository's history: the view
// owns its configuration and refs (private copies of the source's HEAD, packed-refs, loose refs
// and info/exclude) and borrows only the source's object store. The source's configuration, hooks
// and index are never used. Afterwards every file that was copied is checked to be the same file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_access/directory.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_git_read_view {

using file_access::FileIdentity;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::uint64_t kViewFileLimit = 67108864;

// The bare repository shell of a view: its own config and HEAD, an object store that borrows the
// source's through info/alternates, and empty refs.
class VerificationGitView {
 public:
  // A fresh "git-view-<ref>" directory inside `parent`, for the repository at `source_root`.
  static std::expected<VerificationGitView, SourceFault> create(const SourceDirectory& parent,
                                                                const SourceDirectory& source_root,
                                                                const InspectionControl& control);
  // Its own files and the source parts it borrows are what they were.
  std::expected<void, SourceFault> verify() const;

  const SourceDirectory& directory() const { return directory_; }

 private:
  struct OwnFile {
    std::string path;  // relative to the view
    FileIdentity identity;
  };
  VerificationGitView(SourceDirectory directory, SourceDirectory source_git,
                      SourceDirectory source_objects)
      : directory_(std::move(directory)),
        source_git_(std::move(source_git)),
        source_objects_(std::move(source_objects)) {}

  SourceDirectory directory_;
  SourceDirectory source_git_;
  SourceDirectory source_objects_;
  std::vector<OwnFile> own_;
};

class GitReadView {
 public:
  static std::expected<GitReadView, SourceFault> create(const SourceDirectory& workspace,
                                                        const SourceDirectory& source_root,
                                                        const InspectionControl& control);

  // Every copied source file and every directory of the view is still the one recorded.
  std::expected<void, SourceFault> verify() const;
  // Verifies, then removes the view from `parent`; the view is used up either way.
  static std::expected<void, SourceFault> cleanup(GitReadView view, const SourceDirectory& parent,
                                                  const InspectionControl& control);

  const std::filesystem::path& path() const { return view_handle_.path(); }
  const std::string& name() const { return name_; }

  struct Captured {
    std::string path;  // relative to the source's .git, "/"-separated
    FileIdentity identity;
  };
  const std::vector<Captured>& captured() const { return captured_; }

 private:
  GitReadView(VerificationGitView view, SourceDirectory view_handle, std::string name,
              SourceDirectory source_git)
      : view_(std::move(view)),
        view_handle_(std::move(view_handle)),
        name_(std::move(name)),
        source_git_(std::move(source_git)) {}

  std::expected<void, SourceFault> capture(const std::string& path,
                                           const InspectionControl& control);
  std::expected<void, SourceFault> refs(const std::string& path, const InspectionControl& control,
                                        std::uint64_t depth, std::uint64_t& counter);

  VerificationGitView view_;
  SourceDirectory view_handle_;
  std::string name_;
  SourceDirectory source_git_;
  std::optional<SourceDirectory> work_;
  std::vector<Captured> captured_;
};

}  // namespace caldermoss::imports::source_git_read_view
