#include "runtime/installer/candidates/discard.hpp"

#include <system_error>

#include "file_access/identity.hpp"
#include "result/try.hpp"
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
  std::error_code ec;
  const auto status = fs::symlink_status(directory, ec);
  if (status.type() == fs::file_type::not_found)
    return {};
  if (ec)
    return std::unexpected(codes::io_failed);
  CALDERMOSS_CHECK(integrity::real_directory(directory));
  auto before = FileIdentity::at(directory);
  if (!before)
    return std::unexpected(codes::path_invalid);
  // Only what this runtime could have put there may be deleted.
  CALDERMOSS_CHECK(
      integrity::validate_partial_paths(directory, manifest.manifest, cancelled, deadline));
  CALDERMOSS_CHECK(candidates::detail::check_stop(cancelled, deadline));
  auto after = FileIdentity::at(directory);
  if (!after || *after != *before)
    return std::unexpected(codes::path_invalid);
  fs::remove_all(directory, ec);
  if (ec)
    return std::unexpected(codes::io_failed);
  return {};
}

}  // namespace caldermoss::runtime::discard
