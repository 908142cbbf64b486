/*
 * Produces runtime candidates for activation, either by extracting an archive into the staging
 * directory or by checking a version directory already in the store. The staging entry points all
 * end in `stage`, which checks the manifest, the free space and any leftover directory before it
 * extracts, then writes the manifest and verifies the result. `stage_candidate` and
 * `inspect_installed` open the store and take its update lock themselves; the functions that are
 * handed a store take no lock and rely on the caller for it. A step that fails ends the operation
 * with its error code, and a partly filled staging directory may stay behind for a later attempt
 * to resume.
 */
#include "runtime/installer/candidates/candidates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "result/try.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/archive/archive.hpp"
#include "runtime/manifest/integrity/integrity.hpp"
#include "runtime/task_tool_catalog/task_tool_catalog.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::candidates {
namespace fs = std::filesystem;
namespace codes = error::codes;

namespace {

// A fixed reserve on top of the proportional one, which matters for small bundles: a tenth of 10
// MiB alone would leave just 1 MiB of slack.
constexpr std::uint64_t kStagingHeadroom = 268435456;  // 256 MiB

// Clamps at the largest value where a plain sum would wrap round. A wrapped sum would be small and
// would pass the free space check. The comparison subtracts, so it cannot overflow itself: with a
// = max - 1 and b = 3, a is greater than max - 3 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The rest of `path` below `base` when `base` is a leading part of it, compared by component.
std::optional<fs::path> below(const fs::path& base, const fs::path& path) {
  // Both paths are walked in step. Whole components are compared, so `/data/app` is not a leading
  // part of `/data/application/x`, although the text of the one begins with the other.
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    // `/data/app/` iterates as `/`, `data`, `app` and an empty last component. Comparing that
    // empty one would reject `/data/app/file`.
    if (b->empty() && std::next(b) == base.end())
      break;  // a trailing separator
    if (p == path.end() || *p != *b)
      return std::nullopt;
  }
  // For base `/data/app` and path `/data/app/dl/x` this gathers `dl/x`. When both paths are the
  // same it stays empty, which differs from the nullopt for an unrelated path. The comparison is
  // purely textual, so `..` components are kept as they are.
  fs::path rest;
  for (; p != path.end(); ++p)
    rest /= *p;
  return rest;
}

// Fills schema version and key the way `validate_candidate` expects them: version 1, and the key
// computed from the same requirement that is stored beside it.
RuntimeCandidate candidate_of(update_runtime::RuntimeCandidateKind kind,
                              const AppRuntimeRequirement& requirement) {
  return {1, kind, requirement.version_key(), requirement};
}

// Goes one step beyond comparing files: it derives a receipt from the manifest and resolves the
// launch material against `root`, so a copy that could not be started is refused while it is still
// only staged.
Result<void> check_launchable(const fs::path& root, const contracts::RuntimeBundleManifest& m) {
  CALDERMOSS_TRY(receipt, activation_receipt::RuntimeActivationReceipt::from_manifest(m, {}));
  // Adapts the catalog validator to the callback shape of `resolve_launch_material`, splitting the
  // target into its system and architecture.
  auto check_catalog = [](const fs::path& version, const fs::path& catalog,
                          const contracts::RuntimeTarget& target) {
    return task_tool_catalog::validate_task_tool_catalog(version, catalog, target.os, target.arch);
  };
  CALDERMOSS_TRY(material, receipt.resolve_launch_material(root, check_catalog));
  (void)material;  // only proves the copy can be launched
  return {};
}

// `progress` may be null. That branch does not look at `trusted` when extracting, which holds
// together because the one caller passing null, `stage_verified`, also passes false. The caller
// must hold the store's lock, since this function writes into a staging directory that another run
// could choose as well.
Result<RuntimeCandidate> stage(const store::RuntimeStore& store,
                               const AppRuntimeRequirement& requirement,
                               const VerifiedManifest& manifest, const fs::path& archive_file,
                               std::stop_token cancelled, const Deadline& deadline,
                               const FreeSpace& free_space, const StageProgress* progress,
                               bool trusted) {
  // The requirement and the disk space are checked before anything is created, so a refusal here
  // leaves the store as it was.
  CALDERMOSS_CHECK(verify_requirement_manifest(requirement, manifest));
  auto available = free_space(store.root());
  if (!available)
    return std::unexpected(codes::disk_check_failed);
  // Exactly the needed amount is enough; one byte less is refused.
  if (*available < staging_bytes_needed(manifest.manifest))
    return std::unexpected(codes::disk_space_insufficient);

  CALDERMOSS_TRY(directory, store.staging_root(manifest.manifest));
  std::error_code ec;
  // Looks at the entry itself and does not follow a link, so a link in this place is not mistaken
  // for the directory it points to.
  const auto status = fs::symlink_status(directory, ec);
  // `ec` may also be set when the entry is simply absent, so the type has to be tested along with
  // it. Testing `ec` alone could turn a first installation into an I/O failure.
  if (ec && status.type() != fs::file_type::not_found)
    return std::unexpected(codes::io_failed);
  if (status.type() != fs::file_type::not_found) {
    // Left by an interrupted attempt: extraction resumes over it once it is consistent.
    CALDERMOSS_CHECK(integrity::real_directory(directory));
    CALDERMOSS_CHECK(
        integrity::validate_partial_paths(directory, manifest.manifest, cancelled, deadline));
  } else if (auto entry = data_folder::open_entry(directory);
             !entry || ::mkdirat(entry->folder.get(), entry->name.c_str(), 0777) != 0) {
    // Covers a parent folder that could not be opened and a failed mkdirat. The latter includes a
    // directory that appeared since the status call: it is not adopted, because its contents have
    // not been checked.
    return std::unexpected(codes::io_failed);
  }

  if (progress) {
    CALDERMOSS_CHECK(archive::extract_runtime_archive_until(archive_file, directory,
                                                            manifest.manifest, cancelled, deadline,
                                                            !trusted, progress->extraction));
    // Calling an empty std::function throws, so this callback stays optional.
    if (progress->verifying)
      progress->verifying();
  } else {
    CALDERMOSS_CHECK(archive::extract_runtime_archive_until(
        archive_file, directory, manifest.manifest, cancelled, deadline));
  }
  // Writes the bytes that were read, not a new serialization, because later checks compare the
  // digest of the manifest with the one in the requirement. It comes before the verification, so
  // that the finished tree is what gets verified.
  CALDERMOSS_CHECK(write_manifest(directory, manifest.bytes));
  if (!trusted) {
    // Skipped for a trusted source, together with the launch check. For the others the contents
    // are verified first, so the launch check works on files already known to match.
    CALDERMOSS_CHECK(
        integrity::verify_installed(directory, manifest.manifest, cancelled, deadline));
    CALDERMOSS_CHECK(check_launchable(directory, manifest.manifest));
  }
  // The candidate carries no path. Whoever activates it has to find the staging directory again
  // from the requirement.
  return candidate_of(update_runtime::RuntimeCandidateKind::staged, requirement);
}

}  // namespace

namespace detail {

// Cancellation is tested first, so when both conditions hold the result is `setup_cancelled` and
// not a timeout.
Result<void> check_stop(std::stop_token cancelled, const Deadline& deadline) {
  if (cancelled.stop_requested())
    return std::unexpected(codes::setup_cancelled);
  if (deadline.expired())
    return std::unexpected(codes::verification_timed_out);
  return {};
}

// Callers keep the result in a local variable for as long as they work on the store, as the lock
// lasts only as long as that object.
Result<store::RuntimeInstallLock> update_lock(const store::RuntimeStore& store,
                                              std::stop_token cancelled, const Deadline& deadline) {
  return store.wait_for_update_lock(cancelled, deadline.when(), deadline.clock());
}

}  // namespace detail

// The directory is checked before `ensure` runs, so nothing is set up below a path that is not a
// real directory. Callers get a store whose basic layout is already in place.
Result<store::RuntimeStore> checked_store(const fs::path& app_data_directory) {
  CALDERMOSS_CHECK(integrity::real_directory(app_data_directory));
  const auto known = data_folder::known_path(app_data_directory);
  if (!known)
    return std::unexpected(codes::io_failed);
  store::RuntimeStore store(*known);
  CALDERMOSS_CHECK(store.ensure());
  return store;
}

// Strips the root from the path and looks the remainder up again from the canonical root. The
// artifact may be spelled below either form of the root: with root `/tmp/app` and canonical
// `/private/tmp/app`, the artifact `/tmp/app/dl/x` gives `dl/x` and is then looked up below
// `/private/tmp/app`.
Result<fs::path> owned_artifact(const fs::path& root, const fs::path& artifact) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec)
    return std::unexpected(codes::io_failed);
  auto relative = below(canonical, artifact);
  if (!relative)
    relative = below(root, artifact);
  // An empty remainder means the artifact is the root itself, which cannot be a file.
  if (!relative || relative->empty())
    return std::unexpected(codes::path_invalid);
  const std::string text = relative->generic_string();
  if (!text::is_valid_utf8(text))
    return std::unexpected(codes::path_invalid);
  CALDERMOSS_TRY(entry, integrity::optional_entry(canonical, text));
  if (!entry)
    return std::unexpected(codes::io_failed);
  // Again without following links, so a link as the last component is refused as not regular, just
  // like a directory.
  const auto status = fs::symlink_status(*entry, ec);
  if (ec || status.type() == fs::file_type::not_found)
    return std::unexpected(codes::io_failed);
  if (status.type() != fs::file_type::regular)
    return std::unexpected(codes::path_invalid);
  return *entry;
}

// The digest is needed besides the field comparison: two manifests that agree in the compared
// fields but differ in their bytes must not pass for each other.
Result<void> verify_requirement_manifest(const AppRuntimeRequirement& requirement,
                                         const VerifiedManifest& manifest) {
  CALDERMOSS_CHECK(requirement.matches_manifest(manifest.manifest));
  if (manifest.sha256 != requirement.runtime.manifest_sha256)
    return std::unexpected(codes::requirement_mismatch);
  return {};
}

// The reader is a parameter because callers differ in which manifest reader they need; the
// directory and requirement checks stay the same for all of them.
Result<VerifiedManifest> checked_root_manifest(const fs::path& root,
                                               const AppRuntimeRequirement& requirement,
                                               const ManifestReader& reader) {
  CALDERMOSS_CHECK(integrity::real_directory(root));
  CALDERMOSS_TRY(verified, reader(root / store::kManifestFileName, requirement.app_version));
  CALDERMOSS_CHECK(verify_requirement_manifest(requirement, verified));
  return verified;
}

// A tree that does not match is an error here, whereas `inspect_payload` reports the same finding
// as an empty result.
Result<VerifiedManifest> verify_root_with(const fs::path& root,
                                          const AppRuntimeRequirement& requirement,
                                          std::stop_token cancelled, const Deadline& deadline,
                                          const ManifestReader& reader) {
  CALDERMOSS_TRY(verified, checked_root_manifest(root, requirement, reader));
  CALDERMOSS_TRY(matches, integrity::matches_payload(root, verified.manifest, cancelled, deadline));
  if (!matches)
    return std::unexpected(codes::active_integrity_failed);
  return verified;
}

// The requirement is validated first, so a malformed one is reported as such and not as a
// mismatch. The key is compared with a recomputed one, not merely with the stored requirement.
Result<void> validate_candidate(const RuntimeCandidate& candidate,
                                const AppRuntimeRequirement& requirement) {
  CALDERMOSS_CHECK(requirement.validate());
  if (candidate.schema_version != 1 || candidate.requirement != requirement ||
      candidate.key != requirement.version_key())
    return std::unexpected(codes::requirement_mismatch);
  return {};
}

// Removes the old file and creates a new one, all relative to one open folder. Between those steps
// the tree has no manifest or a partial one, so a caller must treat a failure as an unfinished
// tree.
Result<void> write_manifest(const fs::path& root, std::string_view bytes) {
  auto folder = data_folder::open_folder(root);
  // ENOTDIR and ELOOP say that something other than a real folder is at this path; other errors
  // count as I/O failures.
  if (!folder)
    return std::unexpected(folder.error() == ENOTDIR || folder.error() == ELOOP
                               ? codes::path_invalid
                               : codes::io_failed);
  const int at = folder->get();
  const std::string name(store::kManifestFileName);
  struct stat st {};
  // A link or a directory under the manifest's name is refused and left in place; only a regular
  // file is removed.
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      return std::unexpected(codes::path_invalid);
    if (::unlinkat(at, name.c_str(), 0) != 0)
      return std::unexpected(codes::io_failed);
  } else if (errno != ENOENT) {
    return std::unexpected(codes::io_failed);
  }
  // With O_EXCL the name must be free at this moment. An entry that appears after the unlink makes
  // the call fail instead of being written through.
  unique_fd::UniqueFd fd(
      ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return std::unexpected(codes::io_failed);
  // A single write may take only part of the bytes, so the view shrinks by what was written until
  // it is empty. A write of zero bytes counts as a failure, as the loop might otherwise never end.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return std::unexpected(codes::io_failed);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd.get()) != 0)
    return std::unexpected(codes::io_failed);
  // `release` gives up ownership first, so the descriptor is not closed twice, and the result of
  // close can still be reported.
  if (::close(fd.release()) != 0)
    return std::unexpected(codes::io_failed);
  return {};
}

// With 100,000,000 compressed and 400,000,000 installed bytes the sum is 500,000,000, a tenth more
// makes 550,000,000, and the fixed reserve brings it to 818,435,456. Sizes too large to add end at
// the maximum, which leads to a refusal for lack of space.
std::uint64_t staging_bytes_needed(const contracts::RuntimeBundleManifest& manifest) {
  const std::uint64_t archive =
      saturating_add(manifest.archive.compressed_bytes, manifest.archive.installed_bytes);
  return saturating_add(saturating_add(archive, archive / 10), kStagingHeadroom);
}

// Reports no progress and trusts nothing, so the full verification and the launch check run.
Result<RuntimeCandidate> stage_verified(const store::RuntimeStore& store,
                                        const AppRuntimeRequirement& requirement,
                                        const VerifiedManifest& manifest,
                                        const fs::path& archive_file, std::stop_token cancelled,
                                        const Deadline& deadline, const FreeSpace& free_space) {
  return stage(store, requirement, manifest, archive_file, cancelled, deadline, free_space, nullptr,
               false);
}

Result<RuntimeCandidate> stage_verified_with_progress(
    const store::RuntimeStore& store, const AppRuntimeRequirement& requirement,
    const VerifiedManifest& manifest, const fs::path& archive_file, const StageOptions& options,
    const StageProgress& progress, const FreeSpace& free_space) {
  return stage(store, requirement, manifest, archive_file, options.cancelled, options.deadline,
               free_space, &progress, options.trusted);
}

Result<RuntimeCandidate> stage_candidate(const fs::path& app_data_directory,
                                         const AppRuntimeRequirement& requirement,
                                         const fs::path& manifest_path,
                                         const fs::path& archive_path, std::stop_token cancelled,
                                         const Deadline& deadline, const FreeSpace& free_space) {
  CALDERMOSS_CHECK(requirement.validate());
  CALDERMOSS_CHECK(detail::check_stop(cancelled, deadline));
  CALDERMOSS_TRY(store, checked_store(app_data_directory));
  // Held until this function returns, so resolving the files, reading the manifest and staging all
  // happen under the one lock.
  CALDERMOSS_TRY(lock, detail::update_lock(store, cancelled, deadline));
  CALDERMOSS_TRY(manifest_file, owned_artifact(app_data_directory, manifest_path));
  CALDERMOSS_TRY(archive_file, owned_artifact(app_data_directory, archive_path));
  CALDERMOSS_TRY(verified, manifest::read_manifest(manifest_file, requirement.app_version, true));
  CALDERMOSS_CHECK(verify_requirement_manifest(requirement, verified));
  return stage_verified(store, requirement, verified, archive_file, cancelled, deadline,
                        free_space);
}

// Only a payload mismatch gives an empty result. A manifest that cannot be read or belongs to
// another requirement is still an error.
Result<std::optional<InstalledCandidate>> inspect_payload(const fs::path& root,
                                                          const AppRuntimeRequirement& requirement,
                                                          std::stop_token cancelled,
                                                          const Deadline& deadline) {
  CALDERMOSS_TRY(verified,
                 checked_root_manifest(root, requirement, manifest::read_release_manifest_file));
  CALDERMOSS_TRY(matches, integrity::matches_payload(root, verified.manifest, cancelled, deadline));
  if (!matches)
    return std::nullopt;
  return InstalledCandidate{
      candidate_of(update_runtime::RuntimeCandidateKind::installed, requirement),
      verified.manifest.archive.file_name};
}

Result<std::optional<InstalledCandidate>> inspect_installed(
    const fs::path& app_data_directory, const AppRuntimeRequirement& requirement,
    std::stop_token cancelled, const Deadline& deadline) {
  CALDERMOSS_CHECK(requirement.validate());
  CALDERMOSS_CHECK(detail::check_stop(cancelled, deadline));
  CALDERMOSS_TRY(store, checked_store(app_data_directory));
  CALDERMOSS_TRY(lock, detail::update_lock(store, cancelled, deadline));
  CALDERMOSS_TRY(version, store.version_root(requirement.version_key()));
  std::error_code ec;
  const auto status = fs::symlink_status(version, ec);
  // Absence is tested before `ec`, which may be set for a missing entry too. In the other order a
  // version that was never installed could be reported as an I/O failure.
  if (status.type() == fs::file_type::not_found)
    return std::nullopt;
  if (ec)
    return std::unexpected(codes::io_failed);
  return inspect_payload(version, requirement, cancelled, deadline);
}

}  // namespace caldermoss::runtime::candidates
