/*
 * Runs an update check from the download to the summary and the selection, and converts those two
 * to and from JSON. check fetches the document and reads the key ring, then hands both to
 * check_document, which picks the key by its id, has the document verified and lets describe
 * compare it with the running version. Keys come from the ring list of one environment, staging or
 * production. Nothing is kept between calls.
 */
#include "app_updates/discovery_check/discovery_check.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app_updates/catalog_trust/catalog_trust.hpp"
#include "app_updates/catalog_validation/catalog_validation.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::discovery_check {

namespace {

// An absent value is written as null, so the member is there either way.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value to_json(const Summary& s) {
  json::Value out = json::Value::object();
  out["id"] = s.id;
  out["comparison"] = named_enum::to_string(s.comparison);
  out["version"] = optional_text(s.version);
  out["installerBytes"] =
      s.installer_bytes ? json::Value(*s.installer_bytes) : json::Value(nullptr);
  out["automatic"] = s.automatic;
  out["notesAvailable"] = s.notes_available;
  return out;
}

// Three shapes pass: nothing at all, version with source, or all three. A source or catalog
// without a version is refused, and the text of each present member is checked for form.
bool Selection::valid() const {
  if (!version)
    return !source && !catalog;
  return source && catalog_validation::commit_text(*source) &&
         catalog_validation::version(*version).has_value() &&
         (!catalog || catalog_validation::digest_text(*catalog));
}

// The presence tests come first because the comparisons dereference the optionals. Equality is on
// the exact text, with no ordering of versions.
bool Selection::permits(const catalog::ReleaseBinding& binding) const {
  return version && source && catalog && *version == binding.app_version &&
         *source == binding.source_commit && *catalog == binding.catalog_sha256;
}

json::Value to_json(const Selection& s) {
  json::Value out = json::Value::object();
  out["version"] = optional_text(s.version);
  out["source"] = optional_text(s.source);
  out["catalog"] = optional_text(s.catalog);
  return out;
}

std::expected<Selection, json::ReadError> read_selection(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  Selection out;
  CALDERMOSS_TRY_ASSIGN(out.version, r.optional_string("version"));
  CALDERMOSS_TRY_ASSIGN(out.source, r.optional_string("source"));
  CALDERMOSS_TRY_ASSIGN(out.catalog, r.optional_string("catalog"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

namespace {

// Applies to the list of the chosen environment: 16 keys pass, 17 are refused.
constexpr std::size_t kMaxRingKeys = 16;
constexpr std::size_t kMaxRingDepth = 128;

// The PEM text is taken as it is. It is decoded only when check_document picks that key, so a
// malformed key that no document names does not stop a check.
std::expected<std::vector<Key>, json::ReadError> read_keys(json::ObjectReader& ring,
                                                           std::string_view name) {
  CALDERMOSS_TRY(list, ring.array(name));
  std::vector<Key> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    CALDERMOSS_TRY(k, list.object(i));
    Key key;
    CALDERMOSS_TRY_ASSIGN(key.key_id, k.string("keyId"));
    CALDERMOSS_TRY_ASSIGN(key.public_key_pem, k.string("publicKeyPem"));
    CALDERMOSS_CHECK(k.finish());
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace

// Both lists must be present and well-formed, though only one is returned. Each failure, from
// broken JSON to too many keys, becomes trust_invalid.
std::expected<std::vector<Key>, UpdateError> keys_from_text(std::string_view ring_text,
                                                            bool production) {
  json::ReadOptions options;
  options.max_depth = kMaxRingDepth;
  auto value = json::parse(ring_text, options);
  if (!value)
    return std::unexpected(UpdateError::trust_invalid);
  auto ring = json::ObjectReader::over(*value);
  if (!ring)
    return std::unexpected(UpdateError::trust_invalid);
  auto schema = ring->integer<std::uint8_t>("schemaVersion");
  auto staging = read_keys(*ring, "staging");
  auto production_keys = read_keys(*ring, "production");
  // finish() must come after the three reads above, since it judges which members were left
  // unread.
  if (!schema || *schema != 1 || !staging || !production_keys || !ring->finish())
    return std::unexpected(UpdateError::trust_invalid);
  auto& chosen = production ? *production_keys : *staging;
  if (chosen.size() > kMaxRingKeys)
    return std::unexpected(UpdateError::trust_invalid);
  return std::move(chosen);
}

std::expected<std::vector<Key>, UpdateError> keys(bool production) {
  return keys_from_text(catalog_trust::current().discovery_key_ring, production);
}

// False means a readable ring without keys for this environment; an unreadable ring is an error
// instead.
std::expected<bool, UpdateError> configured(bool production) {
  CALDERMOSS_TRY(ring, keys(production));
  return !ring.empty();
}

// Fills the result in steps: unavailable gets only the id and comparison, ahead and current get
// the whole summary, and newer also gets a selection. Running 2.0.0 with 1.9.0 announced therefore
// shows the release but pins nothing.
std::expected<Described, UpdateError> describe(const discovery::Discovery& discovery,
                                               bool automatic, catalog_contracts::AppTarget target,
                                               std::string_view running_version) {
  CALDERMOSS_TRY(compared, discovery.compare(target, running_version));
  Described out;
  out.summary.id = discovery.digest;
  out.summary.comparison = compared.comparison;
  if (compared.comparison == Comparison::unavailable)
    return out;
  // compare gives a null entry only for unavailable, which has returned above.
  const discovery::Entry& entry = *compared.entry;
  out.summary.version = entry.version;
  out.summary.installer_bytes = entry.installer.size;
  // The caller's flag says the build has the keys for it; the release must also name an updater
  // catalog.
  out.summary.automatic = automatic && entry.updater_catalog.has_value();
  out.summary.notes_available = entry.notes.has_value();
  if (compared.comparison != Comparison::newer)
    return out;
  out.selection.version = entry.version;
  out.selection.source = entry.source_commit;
  // The digest in the selection and the pending catalog are set together, so one is never there
  // without the other.
  if (out.summary.automatic) {
    out.selection.catalog = entry.updater_catalog->sha256;
    out.pending_catalog = entry.updater_catalog;
  }
  return out;
}

std::expected<Checked, UpdateError> check_document(std::string_view document,
                                                   const catalog_contracts::CatalogTrust& trust,
                                                   const std::vector<Key>& ring,
                                                   std::string_view running_version,
                                                   const metadata::UnixClock& now) {
  // Only the key id is read before the key is chosen; the document itself is judged after.
  json::ReadOptions options;
  options.max_bytes = discovery::kMaxDocumentBytes;
  // This first reading is lenient because it only needs keyId. verify parses the same text again
  // under the strict rules.
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(document, options);
  if (!value || !value->is_object() || !value->contains("keyId") || !(*value)["keyId"].is_string())
    return std::unexpected(UpdateError::catalog_invalid);
  const std::string key_id = (*value)["keyId"].get<std::string>();
  // If two keys share an id, the first in the ring is taken.
  const auto found =
      std::find_if(ring.begin(), ring.end(), [&](const Key& k) { return k.key_id == key_id; });
  // An id the ring does not know is the document's failure, while a listed key that cannot be
  // decoded, below, is the ring's.
  if (found == ring.end())
    return std::unexpected(UpdateError::signature_invalid);
  const auto key = catalog_trust::decode_public_key(found->public_key_pem);
  if (!key)
    return std::unexpected(UpdateError::trust_invalid);
  CALDERMOSS_TRY(seconds, now());
  CALDERMOSS_TRY(verified,
                 discovery::verify(document, trust.production, trust.base, key_id, *key, seconds));
  // Automatic installation needs both at least one catalog key and the updater's public key.
  const bool automatic =
      !trust.trust.catalog_keys.empty() && trust.trust.updater_public_key.has_value();
  CALDERMOSS_TRY(described,
                 describe(verified, automatic, catalog_contracts::kRunningTarget, running_version));
  // describe has to read verified before it is moved into the result.
  return Checked{std::move(verified), std::move(described)};
}

// The fetch comes before the ring is read. With an empty ring no key id can match, so the check
// ends in signature_invalid after the download; configured can tell this beforehand.
std::expected<Checked, UpdateError> check(const catalog_contracts::CatalogTrust& trust,
                                          std::string_view running_version,
                                          const metadata::FetchOptions& fetch,
                                          const metadata::UnixClock& now) {
  CALDERMOSS_TRY(document,
                 metadata::fetch_bounded(trust.base + std::string(discovery::kDocumentPath),
                                         discovery::kMaxDocumentBytes, fetch));
  CALDERMOSS_TRY(ring, keys(trust.production));
  return check_document(document, trust, ring, running_version, now);
}

}  // namespace caldermoss::app_updates::discovery_check
