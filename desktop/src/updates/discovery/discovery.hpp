#pragma once

// The discovery record: the small signed document on the update host that names, per target,
// the release that is current in one environment. It lives for one day; its digest identifies
// it everywhere else. Verification is in a fixed order and the time window is tested last, so
// a broken record is reported for its fault even when it has also expired.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "named_enum/named_enum.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"

namespace caldermoss::updates::discovery {

using catalog_contracts::AppTarget;
using catalog_contracts::ArtifactRef;
using catalog_contracts::CatalogReference;
using catalog_contracts::Environment;
using error::UpdateError;

inline constexpr std::string_view kDocumentPath = "/updates/stable/discovery.json";
inline constexpr std::size_t kMaxDocumentBytes = 16384;
// Signed in front of the payload, so that no other document's signature can stand for it.
inline constexpr std::string_view kDomainLine = "caldermoss-release-discovery-v1\n";
inline constexpr std::uint64_t kValiditySeconds = 86400;
inline constexpr std::uint64_t kMaxInstallerBytes = 5368709120ull;
inline constexpr std::uint64_t kMaxNotesBytes = 262144;

struct Entry {
  std::string version;
  std::string source_commit;
  ArtifactRef installer;
  std::optional<ArtifactRef> notes;
  std::optional<CatalogReference> updater_catalog;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Record {
  std::string kind;
  std::uint8_t schema_version = 0;
  Environment environment = Environment::staging;
  std::string channel;
  std::uint64_t generation = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::map<AppTarget, Entry> targets;
};

// How the announced release of a target stands to the running version.
enum class Comparison : std::uint8_t { ahead, current, newer, unavailable };
inline constexpr auto kComparisonNames = named_enum::name_table<Comparison::unavailable>({
    "ahead",
    "current",
    "newer",
    "unavailable",
});
constexpr const auto& enum_names(Comparison) {
  return kComparisonNames;
}

struct Compared {
  Comparison comparison = Comparison::unavailable;
  const Entry* entry = nullptr;  // into the discovery; none when unavailable
};

// A verified record with the digest of the whole document.
struct Discovery {
  std::string digest;
  Environment environment = Environment::staging;
  std::uint64_t generation = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::map<AppTarget, Entry> targets;

  bool valid_at(std::uint64_t now) const { return issued_at <= now && now < expires_at; }
  // "UPDATE_VERSION_REJECTED" when the running version or the entry's breaks the version rule.
  std::expected<Compared, UpdateError> compare(AppTarget target,
                                               std::string_view running_version) const;
};

// Canonical base64, or "UPDATE_CATALOG_INVALID".
std::expected<std::string, UpdateError> decode(std::string_view text);
// The record in a payload of 1 to 16384 bytes of canonical JSON, or "UPDATE_CATALOG_INVALID".
std::expected<Record, UpdateError> parse(std::string_view payload);
// The entry's version, then its fixed addresses, digests and sizes on `base`.
std::expected<void, UpdateError> validate_entry(const Entry& entry, AppTarget target,
                                                std::string_view base);
// The whole document against the key of `key_id`, for the environment whose update host is
// `base`, at `now` (seconds since the epoch).
std::expected<Discovery, UpdateError> verify(std::string_view document, bool production,
                                             std::string_view base, std::string_view key_id,
                                             const catalog_trust::VerifyingKey& key,
                                             std::uint64_t now);

}  // namespace caldermoss::updates::discovery
