/*
 * Ties a job to the owned copy it may run in. held_root proves that the directory on disk matches
 * the copy's record and returns the open handle, while DirectSourceAdmission::admits compares an
 * admission with that record without touching the disk. Reading an admission from JSON does not
 * apply the value rules, so valid or admits must be called before one is relied upon.
 */
#include "imports/source/process_sources/source_process_sources.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "discovery_reader_fs/discovery_reader_fs.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_process_sources {
namespace {

using source_fault::SourceFault;
using Kind = SourceFault::Kind;
namespace record = json::record;
using record::required;
using record::Text;

// Both from_json and to_json use this table, so a member added to the struct but not here would be
// neither read nor written.
constexpr auto kAdmission = record::fields<DirectSourceAdmission>(
    record::Options{.array_form = false, .located = true},
    required<Text>("kind", &DirectSourceAdmission::kind),
    required<Text>("importRef", &DirectSourceAdmission::importRef),
    required<Text>("copyOperationId", &DirectSourceAdmission::copyOperationId),
    required<Text>("sourceReceiptRef", &DirectSourceAdmission::sourceReceiptRef),
    required<Text>("activationReceiptRef", &DirectSourceAdmission::activationReceiptRef),
    required<record::U64>("sourceRevision", &DirectSourceAdmission::sourceRevision),
    required<Text>("baselineSha", &DirectSourceAdmission::baselineSha));

}  // namespace

std::expected<ProcessSource, json::ReadError> ProcessSource::from_json(const json::Value& value,
                                                                       std::string_view path) {
  // The inner error and its position are dropped; only the path of the whole source is passed on.
  auto copy = OwnedImportCopy::from_json(value, path);
  if (!copy)
    return std::unexpected(json::ReadError::invalid(std::string(path), std::string(kNoVariant)));
  return ProcessSource{std::move(*copy)};
}

std::expected<SourceDirectory, SourceFault> held_root(const ProcessSource& source,
                                                      const InspectionControl& control) {
  const OwnedImportCopy& copy = source.copy;
  // The user works in the project and its repository: both are recognised as places, while the
  // marker and HEAD read from them are still compared in full.
  CALDERMOSS_TRY(root, SourceDirectory::open_place(copy.workspace.path));
  // A record made through a link never opens: the resolved path must be the recorded one.
  if (!source_copy_types::same_path(root.path(), copy.workspace.path))
    return std::unexpected(Kind::SourceChanged);
  // The right path is not enough, since another directory may have been put in its place; the
  // recorded identity has to match too.
  if (!copy.workspace.identity.matches_directory(root))
    return std::unexpected(Kind::SourceChanged);
  CALDERMOSS_TRY(git, root.directory(".git"));
  CALDERMOSS_TRY(commondir, git.metadata("commondir"));
  // A linked worktree's Git directory lives elsewhere; it is never the copy's.
  if (commondir)
    return std::unexpected(Kind::UnsafePath);
  if (!copy.gitDirectoryIdentity.matches_directory(git))
    return std::unexpected(Kind::SourceChanged);
  CALDERMOSS_TRY(marker,
                 discovery_reader_fs::read_small(git, kCopyMarkerName, kCopyMarkerLimit, control));
  // Only the digest is compared, so any changed byte in the marker refuses the copy and its
  // content needs no parsing here.
  auto marker_digest = digest::sha256_hex(marker);
  if (!marker_digest || *marker_digest != copy.markerDigest)
    return std::unexpected(Kind::SourceChanged);
  CALDERMOSS_TRY(head, discovery_reader_fs::read_small(git, "HEAD", kHeadLimit, control));
  // The whole content must match: for the branch "work" that is "ref: refs/heads/work" and one
  // newline. A detached HEAD, which holds a commit name, is refused.
  if (head != "ref: refs/heads/" + copy.managedBranch + "\n")
    return std::unexpected(Kind::SourceChanged);
  // Checked once more after the last read, so that a directory exchanged during the checks above
  // is not handed out.
  CALDERMOSS_CHECK(git.revalidate());
  CALDERMOSS_CHECK(root.revalidate());
  return root;
}

std::expected<DirectSourceAdmission, json::ReadError> DirectSourceAdmission::from_json(
    const json::Value& value, std::string_view path) {
  return record::Of<kAdmission>::read(value, path);
}

bool DirectSourceAdmission::valid() const {
  // Revision 0, the default, is out of range, so an admission that was never filled in is not
  // valid.
  return kind == "direct" && sourceRevision >= 1 &&
         sourceRevision <= source_copy_types::kMaxSourceRevision &&
         source_copy_types::git_object_name(baselineSha) && safe_text::uuid(importRef) &&
         safe_text::uuid(copyOperationId) && safe_text::uuid(sourceReceiptRef) &&
         safe_text::uuid(activationReceiptRef);
}

bool DirectSourceAdmission::admits(const OwnedImportCopy& copy) const {
  // valid comes first so that empty or malformed references cannot match merely by being equal on
  // both sides. activationReceiptRef is checked for form only and takes no part in the comparison.
  return valid() && importRef == copy.importRef && copyOperationId == copy.copyOperationId &&
         sourceReceiptRef == copy.sourceReceiptRef && sourceRevision == copy.sourceRevision &&
         baselineSha == copy.baselineSha;
}

json::Value DirectSourceAdmission::to_json() const {
  return record::write(kAdmission, *this);
}

std::expected<std::string, json::WriteError> DirectSourceAdmission::write() const {
  return json::write(to_json());
}

}  // namespace caldermoss::imports::source_process_sources
