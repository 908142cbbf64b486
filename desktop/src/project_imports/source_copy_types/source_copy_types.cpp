/*
 * Defines the JSON form and the rules of the copy pipeline's records: the plan for a copy, the
 * owned copy it may carry, and that copy's workspace. from_json() checks structure and types,
 * while valid() checks values and how they fit together, so callers need both before acting on a
 * record. CopyPlan::valid() calls OwnedImportCopy::valid() and then ties the nested copy to the
 * plan. Paths are compared by their components as text, without looking at the disk.
 */
#include "project_imports/source_copy_types/source_copy_types.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "digest/digest.hpp"
#include "project_imports/source_acquisition_types/source_acquisition_types.hpp"
#include "project_imports/source_review_input/source_review_input.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::source_copy_types {
namespace {

using json::ObjectReader;
using json::ReadError;

// Revisions start at 1, so a zero left by default initialisation is refused.
bool revision(std::uint64_t value) {
  return value >= 1 && value <= kMaxSourceRevision;
}

bool digest64(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// The key must be there; null reads as absent.
std::expected<std::optional<std::string>, ReadError> nullable_string(ObjectReader& r,
                                                                     std::string_view name) {
  // The presence test is separate so that a dropped key is reported as missing_member instead of
  // passing for a null.
  if (!r.has(name))
    return std::unexpected(
        ReadError{json::ReadErrorKind::missing_member, "missing member", r.member_path(name)});
  return r.optional_string(name);
}

// Takes the text as it is; whether the path is absolute or in the right place is decided later by
// valid().
std::expected<std::filesystem::path, ReadError> path_member(ObjectReader& r,
                                                            std::string_view name) {
  CALDERMOSS_TRY(text, r.string(name));
  return std::filesystem::path(std::move(text));
}

// Paths travel as JSON strings; a path that is not UTF-8 cannot be written.
std::expected<std::string, json::WriteError> path_text(const std::filesystem::path& path) {
  // The rendered JSON is thrown away; only whether writing succeeded matters. The caller gets the
  // plain path text, not the quoted form.
  auto probe = json::write(json::Value(path.native()));
  if (!probe)
    return std::unexpected(probe.error());
  return path.native();
}

ReadError invalid(const ObjectReader& r, std::string_view name, std::string message) {
  return ReadError::invalid(r.member_path(name), std::move(message));
}

}  // namespace

// Splits a path so that spellings of the same place compare equal. "/a/./b/" iterates as "/", "a",
// ".", "b" and an empty part for the trailing slash, and gives "/", "a", "b". A ".." is kept,
// because removing it by text alone can be wrong when a directory is a symbolic link.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (!text.empty() && text != ".")
      parts.push_back(text);
  }
  return parts;
}

// For "/a/b/" the components are "/", "a", "b" and the result is "/a", whereas the standard
// parent_path() would only drop the trailing slash. A relative path, the root itself and a path
// ending in ".." have no usable parent and give nothing.
std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path) {
  const auto parts = path_components(path);
  if (!path.is_absolute() || parts.size() < 2 || parts.back() == "..")
    return std::nullopt;
  std::filesystem::path parent = parts.front();
  // Starts after the root and stops before the last component. For "/a" the loop does not run and
  // the parent is "/".
  for (std::size_t i = 1; i + 1 < parts.size(); ++i)
    parent /= parts[i];
  return parent;
}

// "/a/./b" and "/a/b/" are the same here, but "/a/../b" and "/b" are not. Links are not resolved,
// so two names for one directory count as different.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.is_absolute() != b.is_absolute())
    return false;
  return path_components(a) == path_components(b);
}

// Full object names only: 40 hex digits for SHA-1 or 64 for SHA-256. Abbreviated and uppercase
// names are refused.
bool git_object_name(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && digest::is_lower_hex(text);
}

// The path given as argument is the position in the JSON document, used for error messages; it is
// not the workspace's path.
std::expected<CopyWorkspace, ReadError> CopyWorkspace::from_json(const json::Value& value,
                                                                 std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject, std::string(path)));
  CopyWorkspace workspace;
  CALDERMOSS_TRY_ASSIGN(workspace.path, path_member(r, "path"));
  CALDERMOSS_TRY(identity, r.value("identity"));
  CALDERMOSS_TRY_ASSIGN(workspace.identity,
                        StageIdentity::from_json(*identity, r.member_path("identity")));
  CALDERMOSS_CHECK(r.finish());
  return workspace;
}

std::expected<json::Value, json::WriteError> CopyWorkspace::to_json() const {
  // Done first because it can fail, when the path is not valid UTF-8.
  CALDERMOSS_TRY(text, path_text(path));
  json::Value out = json::Value::object();
  out["path"] = text;
  out["identity"] = identity.to_json();
  return out;
}

std::expected<OwnedImportCopy, ReadError> OwnedImportCopy::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

// Fills the record member by member and stops at the first error, so no partly read copy is
// returned.
std::expected<OwnedImportCopy, ReadError> OwnedImportCopy::from_json(const json::Value& value,
                                                                     std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject, std::string(path)));
  OwnedImportCopy copy;
  CALDERMOSS_TRY_ASSIGN(copy.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(copy.importRef, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(copy.copyOperationId, r.string("copyOperationId"));
  CALDERMOSS_TRY_ASSIGN(copy.sourceRevision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(copy.sourceReceiptRef, r.string("sourceReceiptRef"));
  CALDERMOSS_TRY_ASSIGN(copy.sourceKind, r.string("sourceKind"));
  CALDERMOSS_TRY_ASSIGN(copy.selectedSha, nullable_string(r, "selectedSha"));
  CALDERMOSS_TRY_ASSIGN(copy.selectedRef, nullable_string(r, "selectedRef"));
  CALDERMOSS_TRY_ASSIGN(copy.baselineSha, r.string("baselineSha"));
  CALDERMOSS_TRY_ASSIGN(copy.expectedTreeSha, r.string("expectedTreeSha"));
  CALDERMOSS_TRY_ASSIGN(copy.managedBranch, r.string("managedBranch"));
  CALDERMOSS_TRY_ASSIGN(copy.contentDigest, r.string("contentDigest"));
  CALDERMOSS_TRY_ASSIGN(copy.markerDigest, r.string("markerDigest"));
  CALDERMOSS_TRY(git_identity, r.value("gitDirectoryIdentity"));
  CALDERMOSS_TRY_ASSIGN(
      copy.gitDirectoryIdentity,
      StageIdentity::from_json(*git_identity, r.member_path("gitDirectoryIdentity")));
  CALDERMOSS_TRY(workspace, r.value("workspace"));
  CALDERMOSS_TRY_ASSIGN(copy.workspace,
                        CopyWorkspace::from_json(*workspace, r.member_path("workspace")));
  CALDERMOSS_TRY(publishing, r.value("publishing"));
  // The publishing policy is kept as canonical JSON text and not interpreted here. valid() and
  // to_json() parse that text again.
  auto canonical = json::write_canonical(*publishing);
  if (!canonical)
    return std::unexpected(invalid(r, "publishing", "not writable"));
  copy.publishing = std::move(*canonical);
  // Must stay after the last member is read, since it closes the check of the object against
  // unknown members.
  CALDERMOSS_CHECK(r.finish());
  return copy;
}

// Runs from single fields to the rules that join them. The publishing text is parsed before the
// source kind is judged, because a local folder's rule depends on the policy.
bool OwnedImportCopy::valid() const {
  if (kind != "owned_import_copy")
    return false;
  if (!safe_text::uuid(importRef) || !safe_text::uuid(copyOperationId) ||
      !safe_text::uuid(sourceReceiptRef))
    return false;
  if (!revision(sourceRevision))
    return false;
  // Both names must have the same length, as one repository uses one hash format: 40 with 40 or 64
  // with 64, never a mix.
  if (!git_object_name(baselineSha) || !git_object_name(expectedTreeSha) ||
      baselineSha.size() != expectedTreeSha.size())
    return false;
  if (selectedSha && !git_object_name(*selectedSha))
    return false;
  if (selectedRef && !source_review_input::git_ref(*selectedRef))
    return false;
  if (!source_review_input::git_ref(managedBranch))
    return false;
  if (!digest64(contentDigest) || !digest64(markerDigest))
    return false;
  if (!workspace.path.is_absolute() || !workspace.identity.valid() || !gitDirectoryIdentity.valid())
    return false;
  auto publishing_value = json::parse(publishing);
  if (!publishing_value)
    return false;
  auto policy = source_acquisition_types::PublishingPolicyForm::read(*publishing_value);
  if (!policy || !policy->valid())
    return false;
  // A plain folder has no commit to select, so a selected SHA is refused and publishing must be
  // local only. The two Git kinds require a selected SHA, and any other kind is invalid.
  if (sourceKind == "local_folder")
    return !selectedSha && policy->local_only();
  if (sourceKind == "local_git" || sourceKind == "github")
    return selectedSha.has_value();
  return false;
}

// Does not call valid(). It fails only when the workspace path cannot be written or the stored
// publishing text does not parse.
std::expected<json::Value, json::WriteError> OwnedImportCopy::to_json() const {
  CALDERMOSS_TRY(workspace_value, workspace.to_json());
  auto publishing_value = json::parse(publishing);
  if (!publishing_value)
    return std::unexpected(json::WriteError{"publishing"});
  json::Value out = json::Value::object();
  out["kind"] = kind;
  out["importRef"] = importRef;
  out["copyOperationId"] = copyOperationId;
  out["sourceRevision"] = sourceRevision;
  out["sourceReceiptRef"] = sourceReceiptRef;
  out["sourceKind"] = sourceKind;
  // Absent values are written as null and not left out, because nullable_string() insists on the
  // key.
  out["selectedSha"] = selectedSha ? json::Value(*selectedSha) : json::Value(nullptr);
  out["selectedRef"] = selectedRef ? json::Value(*selectedRef) : json::Value(nullptr);
  out["baselineSha"] = baselineSha;
  out["expectedTreeSha"] = expectedTreeSha;
  out["managedBranch"] = managedBranch;
  out["contentDigest"] = contentDigest;
  out["markerDigest"] = markerDigest;
  out["gitDirectoryIdentity"] = gitDirectoryIdentity.to_json();
  out["workspace"] = std::move(workspace_value);
  out["publishing"] = std::move(*publishing_value);
  return out;
}

std::expected<std::string, json::WriteError> OwnedImportCopy::write() const {
  CALDERMOSS_TRY(value, to_json());
  return json::write(value);
}

std::expected<CopyPlan, ReadError> CopyPlan::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

// Reads structure only, like the owned copy; phase, ids and paths are plain values until valid()
// is called.
std::expected<CopyPlan, ReadError> CopyPlan::from_json(const json::Value& value,
                                                       std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject, std::string(path)));
  CopyPlan plan;
  CALDERMOSS_TRY_ASSIGN(plan.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(plan.operationId, r.string("operationId"));
  CALDERMOSS_TRY_ASSIGN(plan.importRef, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(plan.projectId, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(plan.workspaceGrantId, r.string("workspaceGrantId"));
  CALDERMOSS_TRY_ASSIGN(plan.workspaceRootId, r.string("workspaceRootId"));
  CALDERMOSS_TRY_ASSIGN(plan.projectName, r.string("projectName"));
  CALDERMOSS_TRY_ASSIGN(plan.projectPath, path_member(r, "projectPath"));
  CALDERMOSS_TRY_ASSIGN(plan.operationPath, path_member(r, "operationPath"));
  CALDERMOSS_TRY_ASSIGN(plan.stagingPath, path_member(r, "stagingPath"));
  CALDERMOSS_TRY_ASSIGN(plan.sourceRevision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(plan.markerNonce, r.string("markerNonce"));
  CALDERMOSS_TRY_ASSIGN(plan.phase, r.string("phase"));
  CALDERMOSS_TRY(source, r.value("source"));
  // A null source leaves plan.source empty, meaning that the plan carries no owned copy. Anything
  // else must read as a complete one.
  if (!source->is_null()) {
    CALDERMOSS_TRY(copy, OwnedImportCopy::from_json(*source, r.member_path("source")));
    plan.source = std::move(copy);
  }
  CALDERMOSS_TRY_ASSIGN(plan.createdAt, r.string("createdAt"));
  CALDERMOSS_CHECK(r.finish());
  return plan;
}

// Most of the paths are not free choices: the operation and staging paths must be the ones derived
// from the project path and the operation id.
bool CopyPlan::valid() const {
  static constexpr std::array<std::string_view, 6> kPhases = {
      "copying", "reserved", "complete", "promoted", "registered", "cleanup_pending"};
  if (kind != "import_copy")
    return false;
  // The marker nonce is a UUID like the ids, unlike the 64-digit nonce used in reservations and
  // grants.
  for (const auto* id :
       {&operationId, &importRef, &projectId, &workspaceGrantId, &workspaceRootId, &markerNonce}) {
    if (!safe_text::uuid(*id))
      return false;
  }
  if (!revision(sourceRevision) || !safe_text::safe_text(projectName, 255))
    return false;
  const auto parent = parent_directory(projectPath);
  if (!parent)
    return false;
  // The operation directory is a sibling of the project. For project "/w/app" it lies directly in
  // "/w", named by prefix, operation id and suffix, and staging is "tree" inside it.
  const auto operation =
      *parent / (std::string(kOperationPrefix) + operationId + std::string(kOperationSuffix));
  // Compared by components, so a trailing slash or a "." in the stored paths does not invalidate
  // the plan.
  if (!same_path(operationPath, operation) || !same_path(stagingPath, operation / "tree"))
    return false;
  if (std::find(kPhases.begin(), kPhases.end(), phase) == kPhases.end())
    return false;
  // A nested copy repeats the import, operation, revision and project path, and each must match,
  // so a valid copy that belongs to another plan is refused.
  if (source) {
    if (!source->valid() || source->importRef != importRef ||
        source->copyOperationId != operationId || source->sourceRevision != sourceRevision ||
        !same_path(source->workspace.path, projectPath))
      return false;
  }
  return true;
}

}  // namespace caldermoss::project_imports::source_copy_types
