/*
 * Takes a discovery document from fetch to a description the page and the update transaction can
 * use. check fetches the bytes and reads the key ring, check_document picks the key the document
 * names and has the signature and contents verified, and describe turns the verified record into a
 * summary and a selection. A step that fails ends the chain with its error, so nothing is
 * described from an unverified document. The record tables at the top define the JSON form of the
 * summary, selection and ring.
 */
#include "updates/discovery/check/discovery_check.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"

namespace caldermoss::updates::discovery_check {

namespace {

namespace record = json::record;
using record::Text;

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kSummary = record::fields<Summary>(
    kShape, record::required<Text>("id", &Summary::id),
    record::required<record::Enum<Comparison>>("comparison", &Summary::comparison),
    record::or_null<Text>("version", &Summary::version),
    record::or_null<record::U64>("installerBytes", &Summary::installer_bytes),
    record::required<record::Bool>("automatic", &Summary::automatic),
    record::required<record::Bool>("notesAvailable", &Summary::notes_available));

constexpr auto kSelection =
    record::fields<Selection>(kShape, record::or_null<Text>("version", &Selection::version),
                              record::or_null<Text>("source", &Selection::source),
                              record::or_null<Text>("catalog", &Selection::catalog));

constexpr auto kKey =
    record::fields<Key>(kShape, record::required<Text>("keyId", &Key::key_id),
                        record::required<Text>("publicKeyPem", &Key::public_key_pem));

struct Ring {
  std::uint8_t schema_version = 0;
  std::vector<Key> staging;
  std::vector<Key> production;
};

// Both lists are required and read whichever environment is asked for, so a malformed key in
// either one refuses the whole ring. The length limit in keys_from_text looks at the chosen list
// alone.
constexpr auto kRing = record::fields<Ring>(
    kShape, record::required<record::Int<std::uint8_t>>("schemaVersion", &Ring::schema_version),
    record::required<record::List<record::Of<kKey>>>("staging", &Ring::staging),
    record::required<record::List<record::Of<kKey>>>("production", &Ring::production));

}  // namespace

json::Value to_json(const Summary& summary) {
  return record::write(kSummary, summary);
}

bool Selection::valid() const {
  // Without a version the other two must be absent as well; a source or catalog on its own pins
  // nothing and is invalid.
  if (!version)
    return !source && !catalog;
  return source && catalog_validation::commit_text(*source) &&
         catalog_validation::version(*version).has_value() &&
         (!catalog || catalog_validation::digest_text(*catalog));
}

// An absent member never matches, so the empty selection and one without a catalog permit no
// binding.
bool Selection::permits(const catalog::ReleaseBinding& binding) const {
  return version && source && catalog && *version == binding.app_version &&
         *source == binding.source_commit && *catalog == binding.catalog_sha256;
}

json::Value to_json(const Selection& selection) {
  return record::write(kSelection, selection);
}

std::expected<Selection, json::ReadError> read_selection(const json::Value& value,
                                                         std::string_view path) {
  return record::Of<kSelection>::read(value, path);
}

namespace {

constexpr std::size_t kMaxRingKeys = 16;
constexpr std::size_t kMaxRingDepth = 128;

}  // namespace

std::expected<std::vector<Key>, UpdateError> keys_from_text(std::string_view ring_text,
                                                            bool production) {
  json::ReadOptions options;
  options.max_depth = kMaxRingDepth;
  auto value = json::parse(ring_text, options);
  if (!value)
    return std::unexpected(UpdateError::trust_invalid);
  auto ring = record::read(kRing, *value);
  if (!ring || ring->schema_version != 1)
    return std::unexpected(UpdateError::trust_invalid);
  // A reference into the local ring, which is why the list can be moved out on return. Sixteen
  // keys pass and seventeen are refused; an empty list is no error here and is what configured
  // reports as false.
  auto& chosen = production ? ring->production : ring->staging;
  if (chosen.size() > kMaxRingKeys)
    return std::unexpected(UpdateError::trust_invalid);
  return std::move(chosen);
}

std::expected<std::vector<Key>, UpdateError> keys(bool production) {
  return keys_from_text(catalog_trust::current().discovery_key_ring, production);
}

std::expected<bool, UpdateError> configured(bool production) {
  CALDERMOSS_TRY(ring, keys(production));
  return !ring.empty();
}

// How much is filled in depends on the comparison. Unavailable leaves only the id and comparison,
// current or ahead adds the entry's details but keeps the selection empty, and newer also fills
// the selection. For example, running 2.0.0 with 2.1.0 announced and no updater catalog gives a
// selection of version and source only: valid() accepts it, but permits() refuses every binding.
std::expected<Described, UpdateError> describe(const discovery::Discovery& discovery,
                                               bool automatic, catalog_contracts::AppTarget target,
                                               std::string_view running_version) {
  CALDERMOSS_TRY(compared, discovery.compare(target, running_version));
  Described out;
  out.summary.id = discovery.digest;
  out.summary.comparison = compared.comparison;
  if (compared.comparison == Comparison::unavailable)
    return out;
  // The entry pointer is null only for unavailable, which has returned above, so this must stay
  // below that check.
  const discovery::Entry& entry = *compared.entry;
  out.summary.version = entry.version;
  out.summary.installer_bytes = entry.installer.size;
  // Needs both sides: the caller's trust must allow automatic installation and the entry must name
  // an updater catalog. The dereference of updater_catalog further down relies on this.
  out.summary.automatic = automatic && entry.updater_catalog.has_value();
  out.summary.notes_available = entry.notes.has_value();
  if (compared.comparison != Comparison::newer)
    return out;
  out.selection.version = entry.version;
  out.selection.source = entry.source_commit;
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
  // The envelope has more members than the key id, and they are passed over here. This reading
  // decides nothing but the key; discovery::verify parses the same bytes again under its strict
  // rules.
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(document, options);
  if (!value || !value->is_object() || !value->contains("keyId") || !(*value)["keyId"].is_string())
    return std::unexpected(UpdateError::catalog_invalid);
  const std::string key_id = (*value)["keyId"].get<std::string>();
  // If two ring keys share an id, the first in ring order is used and the second is never tried.
  const auto found =
      std::find_if(ring.begin(), ring.end(), [&](const Key& k) { return k.key_id == key_id; });
  if (found == ring.end())
    return std::unexpected(UpdateError::signature_invalid);
  const auto key = catalog_trust::decode_public_key(found->public_key_pem);
  if (!key)
    return std::unexpected(UpdateError::trust_invalid);
  CALDERMOSS_TRY(seconds, now());
  // The key id goes along so that verify can require its own reading of the envelope to name the
  // same key as the reading above.
  CALDERMOSS_TRY(verified,
                 discovery::verify(document, trust.production, trust.base, key_id, *key, seconds));
  // Automatic installation needs at least one catalog key and an updater public key; with either
  // missing, a newer release is still announced but without a catalog to install from.
  const bool automatic =
      !trust.trust.catalog_keys.empty() && trust.trust.updater_public_key.has_value();
  CALDERMOSS_TRY(described,
                 describe(verified, automatic, catalog_contracts::kRunningTarget, running_version));
  // Described holds copies of the entry's values, not pointers into the record, so the record can
  // be moved once describe is done.
  return Checked{std::move(verified), std::move(described)};
}

std::expected<Checked, UpdateError> check(const catalog_contracts::CatalogTrust& trust,
                                          std::string_view running_version,
                                          const metadata::FetchOptions& fetch,
                                          const metadata::UnixClock& now) {
  // The fetch comes before the ring is read, so a failed download is reported ahead of an unusable
  // ring.
  CALDERMOSS_TRY(document,
                 metadata::fetch_bounded(trust.base + std::string(discovery::kDocumentPath),
                                         discovery::kMaxDocumentBytes, fetch));
  CALDERMOSS_TRY(ring, keys(trust.production));
  return check_document(document, trust, ring, running_version, now);
}

}  // namespace caldermoss::updates::discovery_check
