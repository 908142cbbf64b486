#pragma once

// Whether a picked folder or file may become an import source. A pick that is, holds or lies
// inside the application's own data, or a credential store of the tools the application drives
// (coding agents, Git, gh, SSH, cloud command lines, netrc), is refused. The policy is rebuilt
// from the machine's current state for every decision; nothing of it is kept.

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "file_access/directory.hpp"
#include "imports/source/import/auth/source_import_auth.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "imports/types/safe_error.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::platform {
class App;
class PathResolver;
}  // namespace caldermoss::platform
namespace caldermoss::runtime::manager {
class RuntimeSetupManager;
}

namespace caldermoss::imports::source_selection_policy {

using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

// The canonical form of a private location that may not exist yet: its deepest existing ancestor
// resolved, with the missing names after it. PolicyUnavailable for a relative path, a ".."
// component, a dangling link or anything that cannot be examined.
std::expected<std::filesystem::path, SourceFault> canonical_private(
    const std::filesystem::path& path);

// One lies inside the other, by components or by the identities of their ancestors (another
// spelling of the same directory, a hard link).
std::expected<bool, SourceFault> overlap(const std::filesystem::path& candidate,
                                         const std::filesystem::path& location);

class SourceSelectionPolicy {
 public:
  // Every location through canonical_private, in order.
  static std::expected<SourceSelectionPolicy, SourceFault> create(
      const std::vector<std::filesystem::path>& locations);

  const std::vector<std::filesystem::path>& locations() const { return locations_; }

  // The opened folder when neither it nor the boundary it belongs to touches a private location.
  std::expected<SourceDirectory, SourceFault> authorize(const std::filesystem::path& path) const;
  // The canonical path of a picked regular file outside every private location.
  std::expected<std::filesystem::path, SourceFault> authorize_file(
      const std::filesystem::path& path) const;
  // Every control path of the boundary against every location.
  std::expected<void, SourceFault> check_boundary(const source_boundary::SourceBoundary& boundary,
                                                  const InspectionControl& control) const;

 private:
  explicit SourceSelectionPolicy(std::vector<std::filesystem::path> locations)
      : locations_(std::move(locations)) {}
  std::expected<void, SourceFault> outside_all(const std::filesystem::path& candidate) const;

  std::vector<std::filesystem::path> locations_;
};

// Where this application keeps its own data; none for a directory the resolver cannot give.
struct NativeLocations {
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::filesystem::path> app_local_data_dir;
  std::optional<std::filesystem::path> runtime_root;  // none until a runtime is ready
};

// The private locations in the order they are tested: the application's directories, the
// runtime, then the credential files and directories below HOME and the gh configuration.
std::expected<std::vector<std::filesystem::path>, SourceFault> private_locations(
    const NativeLocations& places, const source_import_auth::NativeGithubAuthRoots& roots);

// The policy of this machine now: the given places with the sign-in roots of this process.
std::expected<SourceSelectionPolicy, SourceFault> native_policy(const NativeLocations& places);
// The places as the running application knows them: its path resolver and the runtime that is
// ready now, if any.
NativeLocations native_locations(const platform::PathResolver& resolver,
                                 const runtime::manager::RuntimeSetupManager* setup);
NativeLocations native_locations(const platform::App& app);
std::expected<SourceSelectionPolicy, SourceFault> native_policy(const platform::App& app);

// What the user is told when a pick is refused: a private location gets its own sentence, any
// other fault its ordinary text.
types::SafeError selection_failure(const SourceFault& fault);

}  // namespace caldermoss::imports::source_selection_policy
