/*
 * Deletes a staged runtime copy after checking that its contents could only have come from the
 * given manifest. Under the update lock it notes the identity of the staging entry, checks the
 * tree, reads the identity again and removes the entry only if both agree. The identity reads and
 * the removal go through the same open parent folder, so they refer to the same name in the same
 * place.
 */
#include "runtime/installer/candidates/discard.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "data_folder/data_folder.hpp"
#include "file_access/identity.hpp"
#include "result/try.hpp"
#include "runtime/archive/tree.hpp"
#include "runtime/manifest/integrity/integrity.hpp"

namespace caldermoss::runtime::discard {
namespace fs = std::filesystem;
namespace codes = error::codes;
using file_access::FileIdentity;

candidates::Result<void> discard_verified(const fs::path& app_data_directory,
                                          const candidates::AppRuntimeRequirement& requirement,
                                          const candidates::VerifiedManifest& manifest,
                                          std::stop_token cancelled,
                                          const candidates::Deadline& deadline) {
  CALDERMOSS_CHECK(candidates::verify_requirement_manifest(requirement, manifest));
  CALDERMOSS_TRY(store, candidates::checked_store(app_data_directory));
  CALDERMOSS_TRY(lock, candidates::detail::update_lock(store, cancelled, deadline));
  CALDERMOSS_TRY(directory, store.staging_root(manifest.manifest));
  // The stage as the held data folder has it, wherever that folder was moved.
  auto entry = data_folder::open_entry(directory);
  if (!entry)
    return entry.error() == ENOENT ? candidates::Result<void>() : std::unexpected(codes::io_failed);
  // Leaves errno as fstatat set it; the caller reads it straight afterwards to tell a missing
  // entry from a failure, so no other call may come between.
  const auto examined = [&]() -> std::optional<FileIdentity> {
    struct stat st {};
    if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::nullopt;
    return FileIdentity::from_stat(st);
  };
  const auto before = examined();
  if (!before) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(codes::io_failed);
  }
  CALDERMOSS_CHECK(integrity::real_directory(directory));
  // Only what this runtime could have put there may be deleted.
  CALDERMOSS_CHECK(
      integrity::validate_partial_paths(directory, manifest.manifest, cancelled, deadline));
  CALDERMOSS_CHECK(candidates::detail::check_stop(cancelled, deadline));
  // The checks above went by path and took time. If the name now refers to another entry, that one
  // was not checked and must not be deleted.
  const auto after = examined();
  if (!after || *after != *before)
    return std::unexpected(codes::path_invalid);
  CALDERMOSS_CHECK(archive::remove_entry_at(entry->folder.get(), entry->name.c_str()));
  return {};
}

}  // namespace caldermoss::runtime::discard
