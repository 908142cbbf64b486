#pragma once

// The records of one native copy of an imported project: the plan the agent service hands over,
// the finished owned copy and the working directory it lives in. Readers check form only; valid()
// checks the rules, and a record that is not valid is never acted on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/stage_identity.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::source_copy_types {

using file_access::StageIdentity;

inline constexpr std::uint64_t kMaxSourceRevision = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::string_view kOperationPrefix = ".caldermoss-copy-";
inline constexpr std::string_view kOperationSuffix = ".pending";

// Paths equal component by component: repeated separators, a trailing separator and "." in the
// middle make no difference; everything else does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The components that count in that comparison: "/" first for an absolute path, no empty or "."
// component.
std::vector<std::string> path_components(const std::filesystem::path& path);
// The parent of an absolute path with a final name, in the same terms; none otherwise.
std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path);
// 40 or 64 lower-case hexadecimal digits.
bool git_object_name(std::string_view text);

struct CopyWorkspace {
  std::filesystem::path path;
  StageIdentity identity;

  bool operator==(const CopyWorkspace&) const = default;

  static std::expected<CopyWorkspace, json::ReadError> from_json(const json::Value& value,
                                                                 std::string_view path = {});
  // Fails only on a path that is not UTF-8.
  std::expected<json::Value, json::WriteError> to_json() const;
};

struct OwnedImportCopy {
  std::string kind;
  std::string importRef;
  std::string copyOperationId;
  std::uint64_t sourceRevision = 0;
  std::string sourceReceiptRef;
  std::string sourceKind;  // "local_folder", "local_git" or "github"
  std::optional<std::string> selectedSha;
  std::optional<std::string> selectedRef;
  std::string baselineSha;
  std::string expectedTreeSha;
  std::string managedBranch;
  std::string contentDigest;
  std::string markerDigest;
  StageIdentity gitDirectoryIdentity;
  CopyWorkspace workspace;
  // Kept as compact JSON with the members of every object sorted by name, so that a record read
  // back renders to the same bytes whatever order it arrived in.
  std::string publishing;

  bool operator==(const OwnedImportCopy&) const = default;

  static std::expected<OwnedImportCopy, json::ReadError> read(std::string_view text);
  static std::expected<OwnedImportCopy, json::ReadError> from_json(const json::Value& value,
                                                                   std::string_view path = {});
  bool valid() const;

  // Members in declaration order, objects inside `publishing` sorted by name: the same record
  // always renders to the same bytes, which is what complete.json is compared with.
  std::expected<json::Value, json::WriteError> to_json() const;
  std::expected<std::string, json::WriteError> write() const;
};

struct CopyPlan {
  std::string kind;
  std::string operationId;
  std::string importRef;
  std::string projectId;
  std::string workspaceGrantId;
  std::string workspaceRootId;
  std::string projectName;
  std::filesystem::path projectPath;
  std::filesystem::path operationPath;
  std::filesystem::path stagingPath;
  std::uint64_t sourceRevision = 0;
  std::string markerNonce;
  std::string phase;
  std::optional<OwnedImportCopy> source;
  std::string createdAt;

  static std::expected<CopyPlan, json::ReadError> read(std::string_view text);
  static std::expected<CopyPlan, json::ReadError> from_json(const json::Value& value,
                                                            std::string_view path = {});
  bool valid() const;
};

}  // namespace caldermoss::imports::source_copy_types
