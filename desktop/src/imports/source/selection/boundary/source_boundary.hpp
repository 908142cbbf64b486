#pragma once

// What a picked local folder is as an import source: a plain folder, the root of a Git
// repository, or a folder inside a repository whose root the user still has to confirm. Only
// directory handles are used and links are never followed, so the boundary returned is the very
// set of directories that was examined.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "file_access/directory.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_boundary {

using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

// A repository: its root, its ".git" directory and its common directory. Only the layout without
// "commondir" is accepted, so the common directory is a second handle of ".git".
class GitBoundary {
 public:
  GitBoundary(SourceDirectory root, SourceDirectory git, SourceDirectory common)
      : root_(std::move(root)), git_(std::move(git)), common_(std::move(common)) {}

  const SourceDirectory& root() const { return root_; }
  const SourceDirectory& git() const { return git_; }
  const SourceDirectory& common() const { return common_; }

  // All three still name the very directories examined, in this order.
  std::expected<void, SourceFault> revalidate() const;

 private:
  SourceDirectory root_;
  SourceDirectory git_;
  SourceDirectory common_;
};

class SourceBoundary;

// A repository root found above the picked folder, waiting for the user to confirm it with the
// reference handed out here.
class BoundaryProposal {
 public:
  BoundaryProposal(std::string reference, SourceDirectory picked, SourceDirectory root)
      : reference_(std::move(reference)), picked_(std::move(picked)), root_(std::move(root)) {}

  const std::string& reference() const { return reference_; }
  const SourceDirectory& picked() const { return picked_; }
  const SourceDirectory& proposed_root() const { return root_; }

  // The repository boundary of the proposed root once the user confirmed it with this very
  // reference.
  std::expected<SourceBoundary, SourceFault> confirm(std::string_view reference,
                                                     const InspectionControl& control) const;

 private:
  std::string reference_;
  SourceDirectory picked_;
  SourceDirectory root_;
};

class SourceBoundary {
 public:
  enum class Kind { folder, repository, proposal };

  static SourceBoundary folder(SourceDirectory directory);
  static SourceBoundary repository(GitBoundary git);
  static SourceBoundary proposal(BoundaryProposal proposal);

  Kind kind() const { return static_cast<Kind>(held_.index()); }
  // The one matching the kind, else nullptr.
  const SourceDirectory* folder() const;
  const GitBoundary* repository() const;
  const BoundaryProposal* proposal() const;

  // The directories every later step must find unchanged: the folder; root, ".git" and common
  // directory; or a proposal's root. Each is revalidated before it is listed.
  std::expected<std::vector<std::filesystem::path>, SourceFault> control_paths(
      const InspectionControl& control) const;

 private:
  using Held = std::variant<SourceDirectory, std::unique_ptr<GitBoundary>, BoundaryProposal>;
  explicit SourceBoundary(Held held) : held_(std::move(held)) {}
  Held held_;
};

// Opens `path` as a directory whose handle matches what the path named, then discover_picked.
std::expected<SourceBoundary, SourceFault> discover(const std::filesystem::path& path,
                                                    const InspectionControl& control);

// The boundary of a picked folder: itself when it holds ".git" (or is a plain folder with no
// repository above it within the depth limit), else a proposal of the nearest ancestor with one.
std::expected<SourceBoundary, SourceFault> discover_picked(SourceDirectory picked,
                                                           const InspectionControl& control);

// A folder or repository boundary of `root` itself; a bare-repository layout is refused.
std::expected<SourceBoundary, SourceFault> classify_root(SourceDirectory root);

// The folder's display name: its final component, safe and at most 160 UTF-16 code units.
std::expected<std::string, SourceFault> label(const std::filesystem::path& path);

}  // namespace caldermoss::imports::source_boundary
