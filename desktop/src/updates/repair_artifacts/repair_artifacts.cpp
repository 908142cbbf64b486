/*
 * Finds a runtime manifest and archive that belong together, either in a stage under the
 * application data directory or among the packaged files, and copies a found pair into a stage.
 * The searches go through the ids in the caller's order and take the first stage that fits.
 * RepairFiles::find hands out open files, which retain consumes. Throughout, a missing or
 * mismatching file is a plain "no" that lets a search go on, while other errors end it at once.
 */
#include "updates/repair_artifacts/repair_artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "result/try.hpp"
#include "updates/installation/staging/staging.hpp"

namespace caldermoss::updates::repair_artifacts {
namespace {

using catalog::ArtifactKind;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// A mismatch is a "no"; anything else stops the search.
std::expected<bool, UpdateError> matches(std::expected<std::uint64_t, UpdateError> verified) {
  if (verified)
    return true;
  // Only artifact_invalid says that the content is wrong. A read error or a cancellation proves
  // nothing about the file and must not be taken for a mismatch.
  if (verified.error() == UpdateError::artifact_invalid)
    return false;
  return std::unexpected(verified.error());
}

// The distinct ids in order, each with whether a different one follows it.
std::vector<std::pair<std::string_view, bool>> candidates(
    std::span<const std::optional<std::string_view>> ids) {
  // For the ids a, none, b, a the result is a with true and b with false. The views point into the
  // caller's strings, which must outlive the result.
  std::vector<std::string_view> distinct;
  for (const auto& id : ids)
    if (id && std::find(distinct.begin(), distinct.end(), *id) == distinct.end())
      distinct.push_back(*id);
  std::vector<std::pair<std::string_view, bool>> out;
  for (std::size_t i = 0; i < distinct.size(); ++i)
    out.emplace_back(distinct[i], i + 1 < distinct.size());
  return out;
}

// The packaged file, when it is there as a regular file.
std::expected<std::optional<UniqueFd>, UpdateError> embedded_file(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return std::optional<UniqueFd>();
    return fail(UpdateError::stage_invalid);
  }
  // lstat does not follow links, so a link is refused here even when it leads to a regular file.
  if (!S_ISREG(st.st_mode))
    return fail(UpdateError::stage_invalid);
  // O_NOFOLLOW makes the open fail if the name has become a link since the lstat above.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd)
    return fail(UpdateError::storage_failed);
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

std::expected<std::optional<OwnedStage>, UpdateError> existing_stage(
    const std::filesystem::path& app_data_directory, std::string_view id) {
  const auto path = app_data_directory / staging_paths::kStoreDirectory /
                    staging_paths::kStagingDirectory / std::string(id);
  // Only a missing path gives "no stage". Any other lstat failure falls through, so that
  // OwnedStage::directory decides and its error is the one returned.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
    return std::optional<OwnedStage>();
  CALDERMOSS_TRY(stage, OwnedStage::directory(app_data_directory, id, false));
  return std::optional<OwnedStage>(std::move(stage));
}

// With verify false, the presence of both files is enough and their content is not read.
std::expected<bool, UpdateError> has_pair(const OwnedStage& stage, const RequiredRuntime& runtime,
                                          std::stop_token cancelled, bool verify) {
  CALDERMOSS_TRY(manifest,
                 stage.open_optional(staging_paths::file_name(ArtifactKind::runtime_manifest)));
  CALDERMOSS_TRY(archive,
                 stage.open_optional(staging_paths::file_name(ArtifactKind::runtime_archive)));
  if (!manifest || !archive)
    return false;
  if (!verify)
    return true;
  struct stat st {};
  if (::fstat(manifest->get(), &st) != 0)
    return fail(UpdateError::storage_failed);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The bound is applied before any hashing, so an oversized manifest costs no reading and simply
  // counts as a mismatch.
  if (size > kMaxManifestBytes)
    return false;
  // The size passed is the file's own, so only the digest can tell a wrong manifest. The archive
  // below is held to the size given in the runtime as well.
  CALDERMOSS_TRY(manifest_ok, matches(staging::verify_content(manifest->get(), size,
                                                              runtime.manifest_sha256, cancelled)));
  if (!manifest_ok)
    return false;
  return matches(staging::verify_content(archive->get(), runtime.compressed_bytes,
                                         runtime.archive_sha256, cancelled));
}

// Unlike has_pair, this measures both files against a release rather than a required runtime, and
// always checks their content.
std::expected<bool, UpdateError> verified_pair(const OwnedStage& stage,
                                               const VerifiedRelease& release,
                                               std::stop_token cancelled) {
  for (ArtifactKind kind : {ArtifactKind::runtime_manifest, ArtifactKind::runtime_archive}) {
    CALDERMOSS_TRY(file, stage.open_optional(staging_paths::file_name(kind)));
    if (!file)
      return false;
    CALDERMOSS_TRY(ok, matches(staging::verify_file(release, kind, cancelled, file->get())));
    if (!ok)
      return false;
  }
  return true;
}

std::expected<std::optional<OwnedStage>, UpdateError> available_stage(
    const std::filesystem::path& app_data_directory,
    const std::array<std::optional<std::string_view>, 3>& ids, const RequiredRuntime& runtime,
    std::stop_token cancelled, bool verify) {
  for (const auto& [id, more] : candidates(ids)) {
    CALDERMOSS_TRY(stage, existing_stage(app_data_directory, id));
    if (!stage)
      continue;
    // While another candidate follows, the content is checked even if the caller did not ask,
    // since a damaged pair here would hide a good one later. With verify false, only the last
    // candidate can be accepted on presence alone.
    CALDERMOSS_TRY(ok, has_pair(*stage, runtime, cancelled, verify || more));
    if (ok)
      return stage;
  }
  return std::optional<OwnedStage>();
}

std::expected<std::optional<RepairFiles>, UpdateError> RepairFiles::find(
    const std::filesystem::path& app_data_directory,
    const std::array<std::optional<std::string_view>, 2>& ids,
    const std::filesystem::path& embedded_directory, std::string_view archive_name,
    const RequiredRuntime& runtime, std::stop_token cancelled) {
  // The name must be a single path component, because it is joined to the embedded directory:
  // "runtime.tar" passes, "a/runtime.tar" and "a/" do not.
  const std::filesystem::path name(archive_name);
  if (archive_name.empty() || name.filename() != name || archive_name == "." ||
      archive_name == "..")
    return fail(UpdateError::runtime_invalid);

  // The packaged files are opened before the stages are searched, so an error here, such as a link
  // in place of the manifest, ends the search even if a stage would have fitted.
  CALDERMOSS_TRY(
      embedded_manifest,
      embedded_file(embedded_directory / staging_paths::file_name(ArtifactKind::runtime_manifest)));
  CALDERMOSS_TRY(embedded_archive, embedded_file(embedded_directory / name));
  // Half a packaged pair counts as none.
  const bool embedded = embedded_manifest && embedded_archive;

  for (const auto& [id, more] : candidates(ids)) {
    CALDERMOSS_TRY(stage, existing_stage(app_data_directory, id));
    if (!stage)
      continue;
    // A stage is checked fully whenever there is something to fall back on. Without packaged
    // files, ids a and b mean that a is verified and b is taken on presence; with them, both are
    // verified.
    CALDERMOSS_TRY(ok, has_pair(*stage, runtime, cancelled, embedded || more));
    if (!ok)
      continue;
    // has_pair closes the files it opened when it returns, so they are opened again to be handed
    // out.
    CALDERMOSS_TRY(manifest, stage->open_file(
                                 staging_paths::file_name(ArtifactKind::runtime_manifest), false));
    CALDERMOSS_TRY(
        archive, stage->open_file(staging_paths::file_name(ArtifactKind::runtime_archive), false));
    return std::optional<RepairFiles>(RepairFiles(std::move(manifest), std::move(archive)));
  }
  // Reached only when no stage fitted. The content of the packaged pair is not checked here; a
  // mismatch found while copying becomes a "no" in retain.
  if (embedded)
    return std::optional<RepairFiles>(
        RepairFiles(std::move(*embedded_manifest), std::move(*embedded_archive)));
  return std::optional<RepairFiles>();
}

// Takes the files by value, so a pair can be retained once and its descriptors do not outlive the
// call. The manifest goes first; if it does not match, the archive is not copied at all.
std::expected<bool, UpdateError> RepairFiles::retain(RepairFiles files, const OwnedStage& stage,
                                                     const VerifiedRelease& release,
                                                     std::stop_token cancelled) {
  UniqueFd archive = std::move(files.archive_);
  CALDERMOSS_TRY(
      manifest_ok, matches([&]() -> std::expected<std::uint64_t, UpdateError> {
        CALDERMOSS_CHECK(staging::copy_repair_file(stage, release, ArtifactKind::runtime_manifest,
                                                   cancelled, std::move(files.manifest_)));
        // matches looks only at success or error, so the number has no meaning.
        return 0;
      }()));
  if (!manifest_ok)
    return false;
  auto copied = staging::copy_repair_file(stage, release, ArtifactKind::runtime_archive, cancelled,
                                          std::move(archive));
  if (copied)
    return true;
  if (copied.error() != UpdateError::artifact_invalid)
    return std::unexpected(copied.error());
  // The manifest was already copied, so it is taken out again to avoid leaving half a pair in the
  // stage. If the removal fails, its error is returned instead of "no". Errors other than a
  // mismatch return above and leave the manifest where it is.
  CALDERMOSS_CHECK(
      staging::remove_verified(stage, release, ArtifactKind::runtime_manifest, cancelled));
  return false;
}

}  // namespace caldermoss::updates::repair_artifacts
