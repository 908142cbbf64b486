#pragma once

// The per-import check of a GitHub source: which repository it is, whether the user may read it,
// and which commit each offered version stands for. An inspection reads the identity over REST
// and the branches and tags with Git and keeps them; choosing another version of the same
// repository then answers from what was kept. Pinning reads the identity once more right before a
// copy and hands the copy everything it needs to fetch exactly the reviewed commit.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/github/identity/source_github_identity.hpp"
#include "imports/source/github/refs/source_github_refs.hpp"
#include "imports/source/github/secret/source_github_secret.hpp"
#include "imports/source/import/auth/source_import_auth.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "imports/source/types/source_types.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"

namespace caldermoss::imports::source_github_check {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_github_identity::GithubIdentity;
using source_github_identity::GithubLocator;
using source_github_refs::GithubReferences;
using source_github_refs::GithubSelection;
using source_github_secret::GithubToken;
using source_import_runtime::NativeImportRuntime;
using source_review_input::GithubVersionInspection;
using source_types::StoredSource;

inline constexpr std::uint64_t kTokenOutputBytes = 16386;
inline constexpr std::uint64_t kListingOutputBytes = 67108864;

struct GithubSnapshot {
  StoredSource source;
  GithubLocator locator;
  GithubIdentity identity;
  // The version the latest inspection chose, with the reference of that inspection.
  std::optional<std::pair<std::string, GithubSelection>> selection;
  GithubReferences references;
  // A pin failed after asking GitHub, or found the repository changed: no longer trusted.
  bool spent = false;

  // Taken for this source as it stands: same import, source revision, selection and locator.
  bool matches(const StoredSource& source) const;
};

struct GithubBase {
  std::string branch;  // short name
  std::string commit;
};

struct GithubPins {
  GithubLocator locator;
  GithubIdentity identity;  // as read by the pin itself
  GithubSelection selection;
  std::optional<GithubBase> base;
  // gh's configuration directory, only when the pin's read carried the user's token.
  std::optional<std::filesystem::path> gh_config_dir;
  GithubReferences references;
};

class GithubSourceCheck {
 public:
  // The check's private workspace goes inside `parent`.
  static std::expected<GithubSourceCheck, SourceFault> create(const std::filesystem::path& parent);

  std::expected<GithubVersionInspection, SourceFault> inspect(
      const StoredSource& source, const NativeImportRuntime& runtime,
      const std::optional<std::string>& requested, const InspectionControl& control);

  std::expected<GithubPins, SourceFault> pins(const StoredSource& source,
                                              std::string_view inspection_ref,
                                              const std::optional<std::string>& base,
                                              const NativeImportRuntime& runtime,
                                              const InspectionControl& control);

  // The inspection with this import, source revision and reference is still the check's own.
  bool matches(std::string_view import_ref, std::uint64_t source_revision,
               std::string_view inspection_ref) const;

  // The signed-in user's token from gh; none when gh reports no sign-in.
  std::expected<std::optional<GithubToken>, SourceFault> read_token(
      const NativeImportRuntime& runtime, const source_import_auth::NativeGithubAuthRoots& roots,
      const InspectionControl& control);

  // One supervised command in the workspace, at most 30 seconds.
  std::expected<source_sensitive_process::SensitiveOutput, SourceFault> run(
      source_git_process::Command command, std::uint64_t stdout_limit,
      const InspectionControl& control);

  const source_git_read_view::InspectionWorkspace& workspace() const { return workspace_; }
  const std::optional<GithubSnapshot>& snapshot() const { return snapshot_; }
  // The slot of the check's own supervised runs, for whoever must stop or observe them.
  source_git_process::GitProcess& process() { return process_; }

 private:
  explicit GithubSourceCheck(source_git_read_view::InspectionWorkspace workspace)
      : workspace_(std::move(workspace)) {}

  std::expected<void, SourceFault> read_fresh(const StoredSource& source,
                                              const NativeImportRuntime& runtime,
                                              const InspectionControl& control);

  source_git_read_view::InspectionWorkspace workspace_;
  std::optional<GithubSnapshot> snapshot_;
  source_git_process::GitProcess process_;
};

}  // namespace caldermoss::imports::source_github_check
