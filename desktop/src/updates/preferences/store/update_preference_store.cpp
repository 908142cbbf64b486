/*
 * Keeps one small JSON record on disk and accepts it back only when the folder, the file, the JSON
 * form and the record's own rules all hold. A write validates record and folder, encodes, replaces
 * the file atomically and then goes through the whole read path to compare the result. A read
 * checks the folder both before opening the file and after decoding. Nothing is cached or locked
 * here, so callers must keep their own operations in order. Failures all come back as the one
 * storage error, so a caller cannot tell a bad record from a bad folder.
 */
#include "updates/preferences/store/update_preference_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "secret_vault/filesystem.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"

namespace caldermoss::updates::update_preference_store {

namespace {

namespace vault_fs = secret_vault::filesystem;
using catalog_contracts::kMaxCount;

std::unexpected<UpdateError> storage_failed() {
  return std::unexpected(UpdateError::storage_failed);
}

namespace record = json::record;
using record::Text;
using record::U64;

// An update error by its code.
using Code = record::Name<UpdateError, "not an update error code">;

using P = PreferenceRecord;
// Nullable members must be present and hold null when unset; only availableVersion may be missing
// altogether.
constexpr auto kRecord = record::fields<P>(
    record::Options{.array_form = false, .located = true},
    record::optional<Text>("availableVersion", &P::available_version),
    record::required<record::Int<std::uint8_t>>("schemaVersion", &P::schema_version),
    record::required<U64>("revision", &P::revision),
    record::required<record::Bool>("autoDownload", &P::auto_download),
    record::nullable<Text>("deferredVersion", &P::deferred_version),
    record::nullable<Text>("automaticDownloadSuppressedVersion",
                           &P::automatic_download_suppressed_version),
    record::nullable<U64>("lastAttemptAt", &P::last_attempt_at),
    record::nullable<U64>("lastCheckedAt", &P::last_checked_at),
    record::required<record::Name<CheckResult, "not a check result">>("actualCheckResult",
                                                                      &P::actual_check_result),
    record::nullable<Code>("failureCode", &P::failure_code));

// Drops empty, "." and "/" parts so that spelling alone does not make two paths differ:
// "/data/./app/" and "/data/app" both give data, app. A ".." is kept, so a path holding one never
// equals its canonical form.
std::vector<std::string> plain_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (!text.empty() && text != "." && text != "/")
      out.push_back(text);
  }
  return out;
}

}  // namespace

bool definite(CheckResult result) {
  return result == CheckResult::up_to_date || result == CheckResult::ahead ||
         result == CheckResult::no_release || result == CheckResult::available;
}

std::expected<void, UpdateError> PreferenceRecord::validate() const {
  const auto version_ok = [](const std::optional<std::string>& v) {
    return !v || catalog_validation::version(*v).has_value();
  };
  // Revisions start at 1, so 0 is refused. The times share the revision's upper bound, and an
  // unset time or version passes.
  if (schema_version != 1 || revision < 1 || revision > kMaxCount ||
      (last_attempt_at && *last_attempt_at > kMaxCount) ||
      (last_checked_at && *last_checked_at > kMaxCount) || !version_ok(available_version) ||
      !version_ok(deferred_version) || !version_ok(automatic_download_suppressed_version))
    return storage_failed();
  bool agrees = false;
  // The result must fit its times and failure code. A checking record may still carry
  // last_checked_at from an earlier check: attempt 2000, checked 1000 and no failure is accepted.
  // A failed one needs an attempt and a failure code, but no last_checked_at, since no check may
  // have succeeded yet.
  switch (actual_check_result) {
    case CheckResult::never:
      agrees = !last_attempt_at && !last_checked_at && !failure_code;
      break;
    case CheckResult::checking:
      agrees = last_attempt_at && !failure_code;
      break;
    case CheckResult::unavailable:
      agrees = false;
      break;
    case CheckResult::up_to_date:
    case CheckResult::ahead:
    case CheckResult::no_release:
    case CheckResult::available:
      agrees = last_attempt_at && last_checked_at && !failure_code;
      break;
    case CheckResult::failed:
      agrees = last_attempt_at && failure_code;
      break;
  }
  if (!agrees)
    return storage_failed();
  return {};
}

std::string encode(const PreferenceRecord& r) {
  json::Value out = record::write(kRecord, r);
  // An older writer's seed: read, never written again.
  out.erase("availableVersion");
  // An empty string stands for a failed encoding; write refuses it before touching the file.
  return json::write(out).value_or(std::string());
}

std::expected<PreferenceRecord, UpdateError> decode(std::string_view bytes) {
  json::ReadOptions options;
  options.max_bytes = kMaxRecordBytes;
  options.numbers = json::Numbers::integers_only;
  auto read = record::read_text(kRecord, bytes, options);
  if (!read)
    return storage_failed();
  return std::move(*read);
}

std::expected<void, UpdateError> validate_root(const std::filesystem::path& root) {
  if (!owned_files::unshared_directory(root))
    return storage_failed();
  return {};
}

std::expected<void, UpdateError> PreferenceStore::validate() const {
  CALDERMOSS_CHECK(validate_root(root));
  // Below the held data folder no link is followed on the way; elsewhere the root must be
  // its own canonical form.
  if (!data_folder::below(root)) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(root, ec);
    // canonical resolves links, so a link anywhere in root normally changes its parts and shows up
    // as a difference here.
    if (ec || plain_components(canonical) != plain_components(root))
      return storage_failed();
  }
  if (!vault_fs::platform::validate_private_path(directory, true))
    return storage_failed();
  return {};
}

std::expected<std::optional<PreferenceRecord>, UpdateError> PreferenceStore::read() const {
  CALDERMOSS_CHECK(validate());
  const auto path = directory / kFileName;
  // Looked for in the folder held, as it is written there.
  auto entry = data_folder::open_entry(path);
  struct stat st {};
  if (!entry ||
      ::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT means "no record". Other failures must be reported as such, because
    // UpdatePreferences::open answers a missing record by writing the defaults.
    if ((entry ? errno : entry.error()) == ENOENT)
      return std::optional<PreferenceRecord>{};
    return storage_failed();
  }
  auto file = vault_fs::platform::open_private_file(path, false);
  if (!file)
    return storage_failed();
  std::string bytes;
  // One byte more than the limit, so that an oversized file is noticed without reading all of it.
  // A file of 4096 bytes fills the limit, the next read asks for 1 byte, gets 0 and the record is
  // accepted; one of 5000 bytes stops the loop at 4097 and is refused.
  char buffer[kMaxRecordBytes + 1];
  while (bytes.size() <= kMaxRecordBytes) {
    const ssize_t n = ::read(file->get(), buffer, kMaxRecordBytes + 1 - bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return storage_failed();
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  file->reset();
  if (bytes.size() > kMaxRecordBytes)
    return storage_failed();
  CALDERMOSS_TRY(record, decode(bytes));
  CALDERMOSS_CHECK(record.validate());
  // Checked again so that no record is returned from a folder that stopped qualifying during the
  // read.
  CALDERMOSS_CHECK(validate());
  return std::optional<PreferenceRecord>{std::move(record)};
}

// The record must arrive with available_version unset: encode drops that member, and the
// comparison at the end covers the whole record.
std::expected<void, UpdateError> PreferenceStore::write(const PreferenceRecord& record) const {
  CALDERMOSS_CHECK(record.validate());
  CALDERMOSS_CHECK(validate());
  const std::string bytes = encode(record);
  if (bytes.empty() || bytes.size() > kMaxRecordBytes)
    return storage_failed();
  if (!vault_fs::write_private_atomic(directory / kFileName, std::as_bytes(std::span(bytes))))
    return storage_failed();
  // From here on a failure no longer means that the old file is still in place; the replacement
  // has already happened.
  CALDERMOSS_TRY(back, read());
  if (!back || *back != record)
    return storage_failed();
  return {};
}

}  // namespace caldermoss::updates::update_preference_store
