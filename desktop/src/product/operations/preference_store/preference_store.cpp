/*
 * Keeps the reporting choices, installation id and usage marks in one small JSON file, and hands
 * back a record only after checking the folder, the file and the contents. PreferenceStore::open
 * settles the paths and makes the directory; read and write then recheck that directory on every
 * call, since the store holds paths and no open file. Reading goes from bounded bytes through
 * decode to validate_snapshot, and writing runs the other way and ends with a read. new_snapshot
 * and reserve work in memory, so their results last only once passed to write.
 */
#include "product/operations/preference_store/preference_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "json/record.hpp"
#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "secret_vault/filesystem.hpp"

namespace caldermoss::product_operations::preference_store {

namespace {

namespace vault_fs = secret_vault::filesystem;

// For trouble with the folder, the file or the random source, and for a write that does not read
// back the same. Its neighbour invalid is for values that break the record's own rules.
std::unexpected<PreferenceStoreError> unavailable() {
  return std::unexpected(PreferenceStoreError::unavailable);
}
std::unexpected<PreferenceStoreError> invalid() {
  return std::unexpected(PreferenceStoreError::invalid);
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

namespace record = json::record;
constexpr record::Options kForm{.array_form = false, .located = true};

constexpr auto kMetrics = record::fields<UsageMetrics>(
    kForm, record::required<record::Bool>("activated", &UsageMetrics::activated),
    record::required<record::Bool>("usefulTask", &UsageMetrics::useful_task),
    record::nullable<record::Text>("activityDay", &UsageMetrics::activity_day));

using Snapshot = PreferenceSnapshot;
// A field added to PreferenceSnapshot needs an entry here too. Otherwise it comes back from disk
// with its default, and the comparison at the end of write fails for any other value.
constexpr auto kSnapshot = record::fields<Snapshot>(
    kForm, record::required<record::Int<std::uint32_t>>("schemaVersion", &Snapshot::schema_version),
    record::required<record::U64>("revision", &Snapshot::revision),
    record::required<record::Bool>("usage", &Snapshot::usage),
    record::required<record::Bool>("diagnostics", &Snapshot::diagnostics),
    record::nullable<record::Text>("installationId", &Snapshot::installation_id),
    record::required<record::Of<kMetrics>>("metrics", &Snapshot::metrics));

// Leaves out the parts that do not change where a path leads, so "/a/b/" and "/a/./b" both give a,
// b. A ".." is kept and therefore still counts as a difference.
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

// The revision takes part, so equal choices saved at different revisions are not the same consent.
// Leaving out the metrics means that reserving a mark does not look like a change of consent.
bool PreferenceSnapshot::same_consent(const PreferenceSnapshot& other) const {
  return schema_version == other.schema_version && revision == other.revision &&
         usage == other.usage && diagnostics == other.diagnostics &&
         installation_id == other.installation_id;
}

std::expected<bool, PreferenceStoreError> UsageMetrics::reserve(const UsageMark& mark) {
  if (std::holds_alternative<Activated>(mark)) {
    if (activated)
      return false;
    activated = true;
    return true;
  }
  if (std::holds_alternative<UsefulTask>(mark)) {
    if (useful_task)
      return false;
    useful_task = true;
    return true;
  }
  const auto& day = std::get<ActivityDay>(mark).day;
  // This has to precede the comparison: fixed width and zero padding are what make text order
  // match calendar order. With 2024-03-10 stored, 2024-03-09 and 2024-03-10 give false, while
  // 2024-03-11 replaces it.
  if (!valid_day(day))
    return invalid();
  // Days compare as text: an earlier day than the one stored is never reserved again.
  if (activity_day && *activity_day >= day)
    return false;
  activity_day = day;
  return true;
}

// A failed encoding comes back as an empty string, which write treats as invalid.
std::string encode(const PreferenceSnapshot& s) {
  return json::write(record::write(kSnapshot, s)).value_or(std::string());
}

// Checks the form of the text and its members, not their meaning; a revision of 0 gets through
// here and is stopped by validate_snapshot, so read needs both.
std::expected<PreferenceSnapshot, PreferenceStoreError> decode(std::string_view bytes) {
  json::ReadOptions options;
  options.max_bytes = kMaxBytes;
  options.numbers = json::Numbers::integers_only;
  auto value = json::parse(bytes, options);
  if (!value)
    return invalid();
  auto snapshot = record::read(kSnapshot, *value);
  if (!snapshot)
    return invalid();
  return std::move(*snapshot);
}

bool valid_installation_id(std::string_view t) {
  if (t.size() != 36)
    return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-')
        return false;
    } else if (!digest::is_hex_digit(t[i]) || (t[i] >= 'A' && t[i] <= 'F')) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
  // leading bits 10 leave only 8, 9, a and b.
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

bool valid_day(std::string_view t) {
  // The length is tested first, so the fixed positions used from here on are in range.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-')
    return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!digit(t[i]))
      return false;
  }
  // The characters are known to be digits by now, and at most four are read, so the sum stays
  // within an int.
  const auto number = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i)
      v = v * 10 + (t[i] - '0');
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (year == 0 || month < 1 || month > 12 || day < 1)
    return false;
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February 2024 ends on 29 and February 2023 on 28. 2000 is a leap year through the rule of 400,
  // but 1900 is not, so 1900-02-29 is refused.
  const int last = month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
  return day <= last;
}

std::expected<void, PreferenceStoreError> validate_snapshot(const PreferenceSnapshot& s) {
  if (s.schema_version != 1 || s.revision < 1 || s.revision > kMaxRevision)
    return invalid();
  if (s.metrics.activity_day && !valid_day(*s.metrics.activity_day))
    return invalid();
  // Identifier and consent go together: any reporting needs a valid id, and with both choices off
  // neither an id nor a usage mark may remain.
  if ((s.usage || s.diagnostics) &&
      (!s.installation_id || !valid_installation_id(*s.installation_id)))
    return invalid();
  if (!s.usage && !s.diagnostics &&
      (s.installation_id || s.metrics.activity_day || s.metrics.activated || s.metrics.useful_task))
    return invalid();
  return {};
}

std::expected<std::string, PreferenceStoreError> installation_id() {
  std::array<std::byte, 16> bytes{};
  if (!random::fill(bytes))
    return unavailable();
  // These two bytes carry the version and variant, and the rest stay random. A byte 6 of 0xC7
  // becomes 0x47, putting the 4 at index 14 of the text; a byte 8 of 0x1C becomes 0x9C, putting a
  // 9 at index 19.
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
  const std::string hex = digest::hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::expected<PreferenceSnapshot, PreferenceStoreError> new_snapshot(
    bool usage, bool diagnostics, const std::optional<PreferenceSnapshot>& previous) {
  PreferenceSnapshot out;
  const std::uint64_t last = previous ? previous->revision : 0;
  // With no previous record the first revision is 1. Adding one to UINT64_MAX would wrap to 0 and
  // slip under the limit, so it is held there and refused by the next test.
  out.revision = last == UINT64_MAX ? last : last + 1;
  if (out.revision > kMaxRevision)
    return invalid();
  out.usage = usage;
  out.diagnostics = diagnostics;
  if (usage || diagnostics) {
    // A valid record with both choices off has no id, so turning reporting on again takes the
    // other branch, with a new id and empty marks.
    if (previous && previous->installation_id) {
      out.installation_id = previous->installation_id;
      out.metrics = previous->metrics;
    } else {
      CALDERMOSS_TRY_ASSIGN(out.installation_id, installation_id());
    }
  }
  return out;
}

std::expected<void, PreferenceStoreError> validate_root(const std::filesystem::path& root) {
  if (!owned_files::unshared_directory(root))
    return unavailable();
  return {};
}

std::expected<PreferenceStore, PreferenceStoreError> PreferenceStore::open(
    const std::filesystem::path& root) {
  CALDERMOSS_CHECK(validate_root(root));
  // The held data folder's path is its real one already, and names the folder held.
  auto canonical = root.lexically_normal();
  if (!data_folder::below(root)) {
    std::error_code ec;
    // The resolved path is what gets stored, because directory() later requires root_ to match its
    // own canonical form; a root reached through a link would otherwise fail there.
    canonical = std::filesystem::canonical(root, ec);
    if (ec)
      return unavailable();
  }
  PreferenceStore store;
  store.root_ = canonical;
  store.directory_ = canonical / kDirectoryName;
  auto entry = data_folder::open_entry(store.directory_);
  struct stat st {};
  if (!entry ||
      ::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing entry leads to creation; any other error ends the opening. As links are not
    // followed, a dangling one counts as present and goes on to the check in directory().
    if ((entry ? errno : entry.error()) != ENOENT)
      return unavailable();
    // Syncing the parent makes the new entry last through a power loss. created_ is set after both
    // steps succeed, because open_preferences takes it as the sign of a first start.
    if (!vault_fs::platform::create_private_directory(store.directory_) ||
        !vault_fs::platform::sync_directory(store.root_))
      return unavailable();
    store.created_ = true;
  }
  CALDERMOSS_CHECK(store.directory());
  return store;
}

std::expected<std::filesystem::path, PreferenceStoreError> PreferenceStore::directory() const {
  CALDERMOSS_CHECK(validate_root(root_));
  // Below the held data folder no link is followed on the way; elsewhere the root must be
  // its own canonical form.
  if (!data_folder::below(root_)) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(root_, ec);
    // If the root has since been swapped for a link to another place, it resolves to different
    // components and is refused.
    if (ec || plain_components(canonical) != plain_components(root_))
      return unavailable();
  }
  if (!vault_fs::platform::validate_private_path(directory_, true))
    return unavailable();
  return directory_;
}

std::expected<std::optional<PreferenceSnapshot>, PreferenceStoreError> PreferenceStore::read()
    const {
  CALDERMOSS_TRY(dir, directory());
  const auto path = dir / kFileName;
  // Looked for in the folder held, as it is written there.
  auto entry = data_folder::open_entry(path);
  struct stat st {};
  if (!entry ||
      ::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing file is a success with no record, which callers can tell apart from a file that
    // could not be examined.
    if ((entry ? errno : entry.error()) == ENOENT)
      return std::optional<PreferenceSnapshot>{};
    return unavailable();
  }
  std::string bytes;
  {
    auto file = vault_fs::platform::open_private_file(path, false);
    if (!file)
      return unavailable();
    // Asking the open descriptor ties the answers to the file about to be read, even if the name
    // was replaced after the look-up above. A second hard link or any mode other than 0600 is
    // refused.
    struct stat opened {};
    if (::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        (opened.st_mode & 07777) != 0600)
      return unavailable();
    if (static_cast<std::uint64_t>(opened.st_size) > kMaxBytes)
      return invalid();
    // The spare byte exposes a file that grew after the size test: 4096 bytes fit, while a 4097th
    // makes used exceed kMaxBytes and the read fails.
    std::array<char, kMaxBytes + 1> buffer{};
    std::size_t used = 0;
    while (used < buffer.size()) {
      const ssize_t n = ::read(file->get(), buffer.data() + used, buffer.size() - used);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return unavailable();
      if (n == 0)
        break;
      used += static_cast<std::size_t>(n);
    }
    if (used > kMaxBytes)
      return invalid();
    bytes.assign(buffer.data(), used);
  }
  CALDERMOSS_TRY(record, decode(bytes));
  CALDERMOSS_CHECK(validate_snapshot(record));
  // Checked again so that a record is not returned if the folder stopped passing while it was
  // being read.
  CALDERMOSS_CHECK(directory());
  return std::optional<PreferenceSnapshot>{std::move(record)};
}

std::expected<void, PreferenceStoreError> PreferenceStore::write(
    const PreferenceSnapshot& snapshot) const {
  // Validation comes before the disk is touched, so a bad record leaves the existing file as it
  // was.
  CALDERMOSS_CHECK(validate_snapshot(snapshot));
  const std::string bytes = encode(snapshot);
  if (bytes.empty() || bytes.size() > kMaxBytes)
    return invalid();
  CALDERMOSS_TRY(dir, directory());
  if (!vault_fs::write_private_atomic(dir / kFileName, std::as_bytes(std::span(bytes))))
    return unavailable();
  // An error from here on comes after the replacement, so callers cannot take it to mean that the
  // old record is still in place.
  CALDERMOSS_TRY(back, read());
  if (!back || *back != snapshot)
    return unavailable();
  return {};
}

}  // namespace caldermoss::product_operations::preference_store
