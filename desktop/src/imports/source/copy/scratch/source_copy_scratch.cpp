/*
 * Removes the operation directory a finished copy left beside the project, after proving that it
 * is the one the copy made. ScratchProof::capture() fingerprints the directory's private files
 * through snapshot(), and a marker in the project's .git carries that proof. retire() later reads
 * the marker, takes a new snapshot and deletes only if both agree. Both sides must hash the same
 * names, in the same order, in the same byte form.
 */
#include "imports/source/copy/scratch/source_copy_scratch.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "file_access/owned_directory.hpp"
#include "imports/source/process_sources/source_process_sources.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_copy_scratch {
namespace {

using Kind = SourceFault::Kind;
namespace owned = file_access::owned_directory;

constexpr std::string_view kOwner = "owner.json";
constexpr std::string_view kWorkspace = "git-workspace.json";
constexpr std::string_view kHome = "home";
constexpr std::string_view kTmp = "tmp";
constexpr std::string_view kSourceView = "git-source-view.json";
constexpr std::string_view kComplete = "complete.json";

template <class T>
void feed_le(digest::Sha256& hash, T value) {
  // Bytes are laid out low to high whatever the machine's own order: a 32-bit 0x0102 is fed as 02
  // 01 00 00. The unsigned cast lets negative times be shifted as plain bit patterns.
  std::array<std::byte, sizeof(T)> bytes{};
  auto raw = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<std::byte>((raw >> (8 * i)) & 0xffu);
  hash.update(std::span<const std::byte>(bytes));
}

// Field order and widths are part of the fingerprint, so altering them would make proofs already
// stored in markers fail to match. The device is left out here; snapshot() compares it separately.
void feed_identity(digest::Sha256& hash, std::string_view name, const FileIdentity& identity) {
  hash.update(name);
  feed_le<std::uint64_t>(hash, identity.inode);
  feed_le<std::uint32_t>(hash, identity.mode);
  feed_le<std::int64_t>(hash, identity.modified.seconds);
  feed_le<std::int64_t>(hash, identity.modified.nanoseconds);
  feed_le<std::int64_t>(hash, identity.changed.seconds);
  feed_le<std::int64_t>(hash, identity.changed.nanoseconds);
}

namespace record = json::record;

constexpr auto kProof = record::fields<ScratchProof>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("fingerprint", &ScratchProof::fingerprint),
    record::required<record::Own<StageIdentity>>("operation", &ScratchProof::operation));
// The marker holds more than the proof; the rest is the copy records' to read.
constexpr auto kMarker = record::fields<Marker>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::optional<record::Of<kProof>>("scratch", &Marker::scratch));

// The order given here is also the hashing order in snapshot(), so moving a name changes the
// fingerprint.
std::vector<std::string_view> private_names(bool source_view) {
  std::vector<std::string_view> names = {kOwner, kWorkspace, kHome, kTmp, kTreeRecord};
  if (source_view)
    names.push_back(kSourceView);
  return names;
}

}  // namespace

// Demands exactly the private names plus `extra`, yet leaves `extra` out of both hash and entries.
// That lets capture(), which passes "tree", and retire(), which passes complete.json, reach the
// same fingerprint for unchanged private files.
std::expected<Snapshot, SourceFault> snapshot(const SourceDirectory& operation_directory,
                                              bool source_view, std::string_view extra,
                                              const InspectionControl& control) {
  const auto fixed = private_names(source_view);
  std::vector<std::string> expected(fixed.begin(), fixed.end());
  expected.emplace_back(extra);
  std::sort(expected.begin(), expected.end());
  CALDERMOSS_TRY(listed, operation_directory.names(expected.size(), control));
  // One unexpected or missing name is enough to stop, so a file put there by someone else keeps
  // the directory from being removed.
  if (listed != expected)
    return std::unexpected(Kind::SourceChanged);

  const std::uint64_t device = operation_directory.identity().device;
  digest::Sha256 hash;
  Snapshot result;
  for (std::string_view name : fixed) {
    FileIdentity identity;
    std::optional<std::string> content;
    // Both directories must be empty; retire() removes them with a single unlink each, which a
    // filled directory would refuse.
    if (name == kHome || name == kTmp) {
      CALDERMOSS_TRY(child, operation_directory.directory(name));
      CALDERMOSS_TRY(inside, child.names(1, control));
      if (!inside.empty())
        return std::unexpected(Kind::SourceChanged);
      identity = child.identity();
    } else {
      const auto limit = name == kTreeRecord ? kTreeRecordLimit : kPrivateFileLimit;
      CALDERMOSS_TRY(streamed, operation_directory.stream(name, limit, control));
      identity = streamed.identity;
      content = std::move(streamed.digest);
    }
    // A different device means another file system is mounted at that name.
    if (identity.device != device)
      return std::unexpected(Kind::SourceChanged);
    feed_identity(hash, name, identity);
    if (content)
      hash.update(*content);
    // Kept so that retire() can compare each entry again just before deleting it.
    result.entries.push_back({std::string(name), identity});
  }
  auto digest_bytes = hash.finish();
  if (!digest_bytes)
    return std::unexpected(Kind::DependencyUnavailable);
  result.fingerprint = digest::hex(*digest_bytes);
  return result;
}

std::expected<ScratchProof, SourceFault> ScratchProof::capture(
    const SourceDirectory& operation_directory, bool source_view,
    const InspectionControl& control) {
  CALDERMOSS_TRY(taken, snapshot(operation_directory, source_view, "tree", control));
  return ScratchProof{std::move(taken.fingerprint), StageIdentity::capture(operation_directory)};
}

std::expected<ScratchProof, json::ReadError> ScratchProof::from_json(const json::Value& value,
                                                                     std::string_view path) {
  return record::Of<kProof>::read(value, path);
}

json::Value ScratchProof::to_json() const {
  return record::write(kProof, *this);
}

std::expected<Marker, json::ReadError> Marker::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record::read(kMarker, value);
}

// The empty stop token can never request a stop, so only the limits given here bound the work.
std::expected<InspectionControl, SourceFault> control() {
  auto limits =
      source_fault::InspectionLimits::with_times(std::chrono::seconds(2), std::chrono::seconds(10));
  return InspectionControl::create(std::stop_token{}, limits);
}

// Checks a chain in which each link vouches for the next: Git directory, marker digest, proof,
// project entry, operation directory, fingerprint and complete.json. Deletion starts only after
// the last one, so an earlier failure leaves the scratch untouched.
std::expected<void, SourceFault> retire(OwnedImportCopy copy, const InspectionControl& control) {
  if (!copy.valid())
    return std::unexpected(Kind::EvidenceIncomplete);
  const source_process_sources::ProcessSource source{std::move(copy)};
  // Refers into `source`, because `copy` has been moved from and must not be read again.
  const OwnedImportCopy& record = source.copy;
  CALDERMOSS_TRY(root, source_process_sources::held_root(source, control));
  CALDERMOSS_TRY(git, root.directory(".git"));
  if (!record.gitDirectoryIdentity.matches_directory(git))
    return std::unexpected(Kind::SourceChanged);
  CALDERMOSS_TRY(marker_file, git.read(source_process_sources::kCopyMarkerName,
                                       source_process_sources::kCopyMarkerLimit, control));
  // The digest ties the marker to this copy record before its contents are parsed.
  auto marker_digest = digest::sha256_hex(marker_file.bytes);
  if (!marker_digest || *marker_digest != record.markerDigest)
    return std::unexpected(Kind::SourceChanged);
  auto marker = Marker::read(marker_file.bytes);
  if (!marker)
    return std::unexpected(Kind::EvidenceIncomplete);
  // A marker without a proof is a success with nothing deleted.
  if (!marker->scratch)
    return {};
  const ScratchProof& proof = *marker->scratch;

  const auto& workspace = record.workspace.path;
  const auto parent = source_copy_types::parent_directory(workspace);
  if (!parent)
    return std::unexpected(Kind::UnsafePath);
  CALDERMOSS_TRY(plan_root, SourceDirectory::open_place(*parent));
  const std::string project = source_copy_types::path_components(workspace).back();
  // Only tests that the project name can be written as JSON; the text itself is dropped.
  if (!json::write(json::Value(project)))
    return std::unexpected(Kind::UnsafePath);
  if (!source_copy_types::same_path(plan_root.path(), *parent))
    return std::unexpected(Kind::SourceChanged);
  // The name under the parent must still lead to the directory held as root, or the scratch beside
  // it may belong to another project.
  CALDERMOSS_TRY(project_entry, plan_root.metadata(project));
  if (!project_entry || !owned::same_inode(*project_entry, root.identity()))
    return std::unexpected(Kind::SourceChanged);

  const std::string scratch_name = std::string(source_copy_types::kOperationPrefix) +
                                   record.copyOperationId +
                                   std::string(source_copy_types::kOperationSuffix);
  CALDERMOSS_TRY(scratch, plan_root.directory(scratch_name));
  if (!proof.operation.matches_directory(scratch))
    return std::unexpected(Kind::SourceChanged);
  // Only a "local_git" source is expected to have git-source-view.json; a wrong answer here would
  // fail the name check in snapshot().
  CALDERMOSS_TRY(taken, snapshot(scratch, record.sourceKind == "local_git", kComplete, control));
  CALDERMOSS_TRY(complete, scratch.read(kComplete, kPrivateFileLimit, control));
  if (taken.fingerprint != proof.fingerprint)
    return std::unexpected(Kind::SourceChanged);
  auto rendered = record.write();
  if (!rendered)
    return std::unexpected(Kind::EvidenceIncomplete);
  // complete.json must be this very record, byte for byte.
  if (*rendered != complete.bytes)
    return std::unexpected(Kind::SourceChanged);
  // Added last and so deleted last: if removing an earlier entry fails, complete.json is still in
  // place.
  taken.entries.push_back({std::string(kComplete), complete.identity});
  CALDERMOSS_CHECK(scratch.revalidate());
  for (const auto& entry : taken.entries) {
    CALDERMOSS_CHECK(control.check());
    // Looked up again right before each unlink, so an entry replaced since the snapshot is not
    // deleted.
    CALDERMOSS_TRY(now, scratch.metadata(entry.name));
    if (!now || *now != entry.identity)
      return std::unexpected(Kind::SourceChanged);
    CALDERMOSS_CHECK(owned::unlink(scratch, entry.name, entry.identity.is_directory()));
  }
  // Only the inode is compared this time, because emptying the directory has changed its own
  // times.
  CALDERMOSS_TRY(still, plan_root.metadata(scratch_name));
  if (!still || !owned::same_inode(*still, scratch.identity()))
    return std::unexpected(Kind::SourceChanged);
  // Removes the directory only if it is empty, so a file added in the meantime keeps it in place.
  return owned::unlink(plan_root, scratch_name, true);
}

}  // namespace caldermoss::imports::source_copy_scratch
