/*
 * Answers two questions by reading the disk: which copy of the runtime can be vouched for, and
 * which paths of the store may go. keep_installed hashes the embedded bundle first and falls back
 * to a full payload check of the installed version; the key it returns has the form that
 * removal_paths takes as `keep`. removal_paths then looks for unsettled users and chooses between
 * the whole store, the store without the kept version, and the settled versions alone. An error on
 * the way replaces the whole list, so a caller does not get a partial one.
 */
#include "runtime/maintenance/maintenance.hpp"

#include <chrono>
#include <stop_token>
#include <system_error>

#include "async_runtime/clock.hpp"
#include "result/try.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/manifest/integrity/integrity.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/ownership/runtime_ownership.hpp"
#include "runtime/repair_journal/identity/identity.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/store/store.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "text/ascii.hpp"

namespace caldermoss::runtime::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace error::codes;
using activation_receipt::safe_key;

template <class T>
using Result = std::expected<T, RuntimeSetupError>;

constexpr std::string_view kEmbeddedManifest = "runtime.manifest.json";
// Half an hour, the bound on the payload comparison of an installed version.
constexpr std::chrono::seconds kFullCheckLimit{1800};

// A manifest-named file joins the bundle only as a name of its own, never as a path.
bool plain_component(std::string_view name) {
  // A slash would lead out of the bundle directory, and a system call would read the name only up
  // to a NUL, so the file opened would not be the one named.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Works down a chain of hashes: the requirement pins the manifest's digest, the manifest names the
// archive, and the requirement pins the archive's digest as well.
bool embedded_copy_intact(const requirements::AppRuntimeRequirement& requirement,
                          const fs::path& bundle) {
  auto verified = manifest::read_verified_manifest_file(bundle / std::string(kEmbeddedManifest),
                                                        requirement.app_version);
  // The digest ties the check to the exact bytes of the manifest; a manifest that parses to
  // matching fields but is written differently still fails.
  if (!verified || !requirement.matches_manifest(verified->manifest) ||
      verified->sha256 != requirement.runtime.manifest_sha256)
    return false;
  const std::string& archive = verified->manifest.archive.file_name;
  if (!plain_component(archive))
    return false;
  // A digest that could not be computed counts the same as a wrong one: the copy is not intact.
  auto digest = manifest::sha256_file(bundle / archive);
  return digest && *digest == requirement.runtime.archive_sha256;
}

// An installed version is judged by its unpacked files, which are compared with the manifest at
// its root; the archive hash plays no part here.
bool installed_copy_intact(const requirements::AppRuntimeRequirement& requirement,
                           const fs::path& version) {
  auto verified = candidates::checked_root_manifest(version, requirement,
                                                    manifest::read_verified_manifest_file);
  if (!verified)
    return false;
  // A default stop token has no source behind it and cannot be triggered, so the deadline is what
  // bounds the check.
  const std::stop_token never;
  const auto deadline =
      async_runtime::Deadline::after(async_runtime::steady_clock(), kFullCheckLimit);
  auto matches = integrity::matches_payload(version, verified->manifest, never, deadline);
  // Two layers: whether the comparison could be made, and what it found. Both must hold.
  return matches && *matches;
}

// Turns an absent versions directory into an error, for callers that have reason to expect one.
Result<void> versions_directory(const store::RuntimeStore& store) {
  CALDERMOSS_TRY(present, store::directory_exists(store.versions_root()));
  if (!present)
    return std::unexpected(io_failed);
  return {};
}

// Lists the entries of the store root and of the versions directory one level deep, then takes out
// what has to stay.
Result<std::vector<fs::path>> everything_but(const store::RuntimeStore& store,
                                             const std::string& keep) {
  CALDERMOSS_CHECK(versions_directory(store));
  // The key becomes part of a path on the next line, so it is checked before the join.
  if (!safe_key(keep))
    return std::unexpected(active_receipt_invalid);
  const fs::path kept = store.versions_root() / keep;
  // The receipt is found through the identity of the kept directory, not through its key, so the
  // identity has to be read first.
  CALDERMOSS_TRY(identity, repair_journal::mac_identity(kept));
  CALDERMOSS_TRY(receipt, runtime_ownership::receipt_path(store.root(), identity));

  std::vector<fs::path> paths;
  CALDERMOSS_TRY(top, store::entry_names(store.root()));
  CALDERMOSS_TRY(versions, store::entry_names(store.versions_root()));
  for (const std::string& name : top)
    paths.push_back(store.root() / name);
  for (const std::string& name : versions)
    paths.push_back(store.versions_root() / name);
  // The versions directory itself turns up among the root's entries; left in the list, its
  // deletion would take the kept version along.
  std::erase_if(paths, [&](const fs::path& path) {
    return path == store.versions_root() || path == kept || path == receipt;
  });
  return paths;
}

// Used while some runtime is still in use: a version is listed only when its own use was settled
// and no other directory of the same key has an unsettled user.
Result<std::vector<fs::path>> settled_versions(const store::RuntimeStore& store,
                                               const std::optional<std::string>& keep) {
  std::error_code ec;
  const bool exists = fs::exists(store.versions_root(), ec);
  if (ec)
    return std::unexpected(io_failed);
  // A store without versions has nothing to delete, which is an empty list and not a failure.
  if (!exists)
    return std::vector<fs::path>{};
  CALDERMOSS_CHECK(versions_directory(store));
  const std::optional<std::string> boot = boot_identity::current();

  std::vector<fs::path> paths;
  CALDERMOSS_TRY(names, store::entry_names(store.versions_root()));
  for (const std::string& name : names) {
    // The key rule admits only ASCII, so a name that passes it is valid UTF-8 as well.
    if (!safe_key(name) || (keep && name == *keep))
      continue;
    const fs::path version = store.versions_root() / name;
    CALDERMOSS_TRY(identity, repair_journal::mac_identity(version));
    CALDERMOSS_TRY(settled, runtime_ownership::runtime_use_was_settled(store, name, identity));
    if (!settled)
      continue;
    // Another directory of the same key, such as a repair backup, may still be in use.
    CALDERMOSS_TRY(others, runtime_ownership::unsettled_users(store.root(), identity, boot));
    if (others.contains(text::ascii_lower(name)))
      continue;
    // The receipt follows its version, so a caller that deletes in list order and stops midway
    // leaves a receipt without a version, not a version without its receipt.
    CALDERMOSS_TRY(receipt, runtime_ownership::receipt_path(store.root(), identity));
    paths.push_back(version);
    paths.push_back(receipt);
  }
  return paths;
}

}  // namespace

// An empty optional means that nothing installed has to be kept, while the error means that
// neither copy passed; a caller must keep the two apart.
std::expected<std::optional<std::string>, std::string> keep_installed(
    const fs::path& app_data_directory, const fs::path& embedded_bundle) {
  const auto failed = std::unexpected(std::string(kNoVerifiedCopyText));
  auto requirement = requirements::packaged_requirement();
  if (!requirement)
    return failed;
  // An intact bundle settles the question, and the longer check of the installed files is skipped.
  if (embedded_copy_intact(*requirement, embedded_bundle))
    return std::nullopt;
  const std::string key = requirement->version_key();
  if (!safe_key(key))
    return failed;
  const store::RuntimeStore store(app_data_directory);
  if (!installed_copy_intact(*requirement, store.versions_root() / key))
    return failed;
  return key;
}

Result<std::vector<fs::path>> removal_paths(const fs::path& app_data_directory,
                                            const std::optional<std::string>& keep) {
  const store::RuntimeStore store(app_data_directory);
  const std::optional<std::string> boot = boot_identity::current();
  CALDERMOSS_TRY(users, runtime_ownership::unsettled_users(store.root(), std::nullopt, boot));
  // Users come before `keep`: with one unsettled user, even a call without `keep` gets the settled
  // versions and not the store root.
  if (!users.empty())
    return settled_versions(store, keep);
  if (!keep)
    return std::vector<fs::path>{store.root()};
  return everything_but(store, *keep);
}

}  // namespace caldermoss::runtime::maintenance
