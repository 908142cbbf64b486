/*
 * Turns copy plans and finished-copy records into JSON and back, and decides whether their values
 * belong together. Reading and validity are separate steps: read and from_json only follow the
 * field tables below, so a caller that relies on the values must also ask valid(). CopyPlan::valid
 * builds on OwnedImportCopy::valid and then ties the nested record to the plan's own ids, revision
 * and path. The path helpers work on text alone and never touch the file system.
 */
#include "imports/source/copy/types/source_copy_types.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "digest/digest.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "imports/source/types/acquisition/source_acquisition_types.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_copy_types {
namespace {

using json::ReadError;

// Revisions count from 1, so zero, the value of an unset number, is refused.
bool revision(std::uint64_t value) {
  return value >= 1 && value <= kMaxSourceRevision;
}

// Upper-case digits are refused because digests are compared as text, as remove_copied does with
// markerDigest.
bool digest64(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// Paths travel as JSON strings; a path that is not UTF-8 cannot be written.
std::expected<void, json::WriteError> writable_path(const std::filesystem::path& path) {
  // Writes the path as a JSON value of its own and discards the text; only the error is of
  // interest, so it surfaces before a whole record is built.
  auto probe = json::write(json::Value(path.native()));
  if (!probe)
    return std::unexpected(probe.error());
  return {};
}

namespace record = json::record;
using record::nullable;
using record::required;
using record::Text;

// The publishing policy is kept in its canonical text; its own reader checks it with valid().
struct Canonical {
  using type = std::string;
  // Stores the nested JSON value as text, so the policy's fields are not looked at here; a policy
  // with wrong fields is still read and fails only in valid().
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    auto canonical = json::write_canonical(v);
    if (!canonical)
      return std::unexpected(ReadError::invalid(std::string(path), "not writable"));
    return std::move(*canonical);
  }
  static void write(const type& text, json::Value& out) {
    auto value = json::parse(text);
    // This writer cannot report an error, so text that does not parse becomes null.
    // OwnedImportCopy::to_json refuses such text beforehand, and other callers that write this
    // form need the same check.
    out = value ? std::move(*value) : json::Value();
  }
};

using StageIdentityKind = record::Own<StageIdentity>;
constexpr record::Options kLocated{.array_form = false, .located = true};

constexpr auto kWorkspace = record::fields<CopyWorkspace>(
    kLocated, required<record::Path>("path", &CopyWorkspace::path),
    required<StageIdentityKind>("identity", &CopyWorkspace::identity));

// The keys are the stored format, shared by reading and writing. Only selectedSha and selectedRef
// may be null; which source kinds need a selectedSha is decided in valid().
constexpr auto kOwnedCopy = record::fields<OwnedImportCopy>(
    kLocated, required<Text>("kind", &OwnedImportCopy::kind),
    required<Text>("importRef", &OwnedImportCopy::importRef),
    required<Text>("copyOperationId", &OwnedImportCopy::copyOperationId),
    required<record::U64>("sourceRevision", &OwnedImportCopy::sourceRevision),
    required<Text>("sourceReceiptRef", &OwnedImportCopy::sourceReceiptRef),
    required<Text>("sourceKind", &OwnedImportCopy::sourceKind),
    nullable<Text>("selectedSha", &OwnedImportCopy::selectedSha),
    nullable<Text>("selectedRef", &OwnedImportCopy::selectedRef),
    required<Text>("baselineSha", &OwnedImportCopy::baselineSha),
    required<Text>("expectedTreeSha", &OwnedImportCopy::expectedTreeSha),
    required<Text>("managedBranch", &OwnedImportCopy::managedBranch),
    required<Text>("contentDigest", &OwnedImportCopy::contentDigest),
    required<Text>("markerDigest", &OwnedImportCopy::markerDigest),
    required<StageIdentityKind>("gitDirectoryIdentity", &OwnedImportCopy::gitDirectoryIdentity),
    required<record::Of<kWorkspace>>("workspace", &OwnedImportCopy::workspace),
    required<Canonical>("publishing", &OwnedImportCopy::publishing));

// `source` is null until the plan has a record of its finished copy; when present, it is read with
// the same table as a record standing alone.
constexpr auto kPlan =
    record::fields<CopyPlan>(kLocated, required<Text>("kind", &CopyPlan::kind),
                             required<Text>("operationId", &CopyPlan::operationId),
                             required<Text>("importRef", &CopyPlan::importRef),
                             required<Text>("projectId", &CopyPlan::projectId),
                             required<Text>("workspaceGrantId", &CopyPlan::workspaceGrantId),
                             required<Text>("workspaceRootId", &CopyPlan::workspaceRootId),
                             required<Text>("projectName", &CopyPlan::projectName),
                             required<record::Path>("projectPath", &CopyPlan::projectPath),
                             required<record::Path>("operationPath", &CopyPlan::operationPath),
                             required<record::Path>("stagingPath", &CopyPlan::stagingPath),
                             required<record::U64>("sourceRevision", &CopyPlan::sourceRevision),
                             required<Text>("markerNonce", &CopyPlan::markerNonce),
                             required<Text>("phase", &CopyPlan::phase),
                             nullable<record::Of<kOwnedCopy>>("source", &CopyPlan::source),
                             required<Text>("createdAt", &CopyPlan::createdAt));

}  // namespace

// Splits a path so that spelling differences vanish: "/a/./b/" gives "/", "a", "b", the same as
// "/a/b". A ".." is kept, since resolving it by text could name another directory when a link is
// involved.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (!text.empty() && text != ".")
      parts.push_back(text);
  }
  return parts;
}

std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path) {
  const auto parts = path_components(path);
  // None for a relative path, for the root, which has a single component, and for a path ending in
  // "..", whose last component is not the name of an entry.
  if (!path.is_absolute() || parts.size() < 2 || parts.back() == "..")
    return std::nullopt;
  std::filesystem::path parent = parts.front();
  // Joins all components but the last: "/work/app/" has "/", "work" and "app" and gives "/work",
  // while "/app" gives "/".
  for (std::size_t i = 1; i + 1 < parts.size(); ++i)
    parent /= parts[i];
  return parent;
}

// Equal by components, not by what is on disk: "/a/b/" equals "/a/./b", but "/a/x/../b" differs
// from "/a/b", and a link differs from its target.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.is_absolute() != b.is_absolute())
    return false;
  return path_components(a) == path_components(b);
}

// A full object name, 40 hex digits for SHA-1 or 64 for SHA-256; abbreviated names and upper-case
// digits are refused.
bool git_object_name(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && digest::is_lower_hex(text);
}

std::expected<CopyWorkspace, ReadError> CopyWorkspace::from_json(const json::Value& value,
                                                                 std::string_view path) {
  return record::Of<kWorkspace>::read(value, path);
}

std::expected<json::Value, json::WriteError> CopyWorkspace::to_json() const {
  CALDERMOSS_CHECK(writable_path(path));
  return record::write(kWorkspace, *this);
}

std::expected<OwnedImportCopy, ReadError> OwnedImportCopy::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

std::expected<OwnedImportCopy, ReadError> OwnedImportCopy::from_json(const json::Value& value,
                                                                     std::string_view path) {
  return record::Of<kOwnedCopy>::read(value, path);
}

// Checks the record by itself, without the disk or the repository: a true answer says that the
// values are well formed and fit each other, not that the copy exists.
bool OwnedImportCopy::valid() const {
  if (kind != "owned_import_copy")
    return false;
  if (!safe_text::uuid(importRef) || !safe_text::uuid(copyOperationId) ||
      !safe_text::uuid(sourceReceiptRef))
    return false;
  if (!revision(sourceRevision))
    return false;
  // The commit and its tree live in one repository, which uses one hash format, so a 40-digit
  // baseline with a 64-digit tree is refused.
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
  // `publishing` is held as text, so it is parsed again and passed to the policy's own form before
  // its rules can be asked.
  auto publishing_value = json::parse(publishing);
  if (!publishing_value)
    return false;
  auto policy = source_acquisition_types::PublishingPolicyForm::read(*publishing_value);
  if (!policy || !policy->valid())
    return false;
  // A plain folder has no commit to select and may only carry a local-only policy. Both Git kinds
  // must name the selected commit, and a kind not listed here is invalid.
  if (sourceKind == "local_folder")
    return !selectedSha && policy->local_only();
  if (sourceKind == "local_git" || sourceKind == "github")
    return selectedSha.has_value();
  return false;
}

std::expected<json::Value, json::WriteError> OwnedImportCopy::to_json() const {
  CALDERMOSS_CHECK(writable_path(workspace.path));
  // Checked before the write because the field's writer would otherwise put null in place of the
  // policy without an error.
  if (!json::parse(publishing))
    return std::unexpected(json::WriteError{"publishing"});
  return record::write(kOwnedCopy, *this);
}

std::expected<std::string, json::WriteError> OwnedImportCopy::write() const {
  CALDERMOSS_TRY(value, to_json());
  return json::write(value);
}

std::expected<CopyPlan, ReadError> CopyPlan::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

std::expected<CopyPlan, ReadError> CopyPlan::from_json(const json::Value& value,
                                                       std::string_view path) {
  return record::Of<kPlan>::read(value, path);
}

// The checks run from the plan's own fields to the nested record, and `parent` must be known to
// exist before the expected operation path is built from it.
bool CopyPlan::valid() const {
  static constexpr std::array<std::string_view, 6> kPhases = {
      "copying", "reserved", "complete", "promoted", "registered", "cleanup_pending"};
  if (kind != "import_copy")
    return false;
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
  // The working paths are derived again and not taken on trust from the plan. For a project at
  // /work/app the operation directory must lie directly in /work, named by prefix, operationId and
  // suffix, with staging at "tree" inside it. That name has to agree with source_copy::kTree.
  const auto operation =
      *parent / (std::string(kOperationPrefix) + operationId + std::string(kOperationSuffix));
  if (!same_path(operationPath, operation) || !same_path(stagingPath, operation / "tree"))
    return false;
  if (std::find(kPhases.begin(), kPhases.end(), phase) == kPhases.end())
    return false;
  // A record that is valid by itself may still belong to another import, so its ids, revision and
  // workspace path must equal the plan's. A plan without a record passes.
  if (source) {
    if (!source->valid() || source->importRef != importRef ||
        source->copyOperationId != operationId || source->sourceRevision != sourceRevision ||
        !same_path(source->workspace.path, projectPath))
      return false;
  }
  return true;
}

}  // namespace caldermoss::imports::source_copy_types
