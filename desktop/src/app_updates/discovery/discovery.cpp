/*
 * Turns the text of a discovery document into a checked Discovery and tells how its announced
 * release stands to a running version. The document is JSON in two layers: an envelope with a
 * base64 payload and signature, and inside the payload the record with one entry for each target.
 * verify drives the path and reads the record only after the signature over the payload holds; the
 * readers settle shape and types, and the value rules follow in verify and validate_entry. The
 * functions share no state, and compare works on the finished Discovery alone.
 */
#include "app_updates/discovery/discovery.hpp"

#include <nlohmann/json.hpp>

#include "app_updates/catalog/catalog.hpp"
#include "app_updates/catalog_json/catalog_json.hpp"
#include "app_updates/catalog_validation/catalog_validation.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::discovery {

namespace {

using catalog_contracts::kMaxCount;
using json::ObjectReader;
using json::ReadError;

constexpr std::string_view kEnvelopeKind = "caldermoss_release_discovery_envelope";
constexpr std::string_view kRecordKind = "caldermoss_release_discovery";
// 64 bytes in padded base64: 21 groups of three bytes and one of a single byte make 22 groups of
// four characters.
constexpr std::size_t kSignatureText = 88;

// Shape and value errors share this one code, so the member named by a ReadError is dropped on the
// way out. Signature and expiry failures keep codes of their own.
std::unexpected<UpdateError> invalid() {
  return std::unexpected(UpdateError::catalog_invalid);
}

// The members as they stand in the JSON; payload and signature are still base64 text here.
struct Envelope {
  std::string kind;
  std::uint8_t schema_version = 0;
  std::string algorithm;
  std::string key_id;
  std::string payload;
  std::string signature;
};

// Settles presence and types only. verify compares the values with what it expects.
std::expected<Envelope, ReadError> read_envelope(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  Envelope out;
  CALDERMOSS_TRY_ASSIGN(out.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(out.algorithm, r.string("algorithm"));
  CALDERMOSS_TRY_ASSIGN(out.key_id, r.string("keyId"));
  CALDERMOSS_TRY_ASSIGN(out.payload, r.string("payload"));
  CALDERMOSS_TRY_ASSIGN(out.signature, r.string("signature"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// A member that must be there and may be null: none for null.
std::expected<const json::Value*, ReadError> nullable(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(value, r.value(name));
  return value->is_null() ? nullptr : value;
}

// An entry without notes or an updater catalog still has to write the member as null. The optional
// then stays empty, and validate_entry has nothing to check for it.
std::expected<Entry, ReadError> read_entry(ObjectReader& r) {
  Entry out;
  CALDERMOSS_TRY_ASSIGN(out.version, r.string("version"));
  CALDERMOSS_TRY_ASSIGN(out.source_commit, r.string("sourceCommit"));
  CALDERMOSS_TRY(installer, r.value("installer"));
  CALDERMOSS_TRY_ASSIGN(out.installer, catalog_contracts::read_artifact(*installer));
  CALDERMOSS_TRY(notes, nullable(r, "notes"));
  if (notes)
    CALDERMOSS_TRY_ASSIGN(out.notes, catalog_contracts::read_artifact(*notes));
  CALDERMOSS_TRY(catalog, nullable(r, "updaterCatalog"));
  if (catalog)
    CALDERMOSS_TRY_ASSIGN(out.updater_catalog, catalog_contracts::read_catalog_reference(*catalog));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Ranges, kind, channel and the relation of the two times are left to verify, so a Record from
// here is well-formed but not yet accepted.
std::expected<Record, ReadError> read_record(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  Record out;
  CALDERMOSS_TRY_ASSIGN(out.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY(environment, r.string("environment"));
  const auto parsed = catalog_contracts::environment_from_string(environment);
  if (!parsed)
    return std::unexpected(ReadError::invalid("environment", "not an environment"));
  out.environment = *parsed;
  CALDERMOSS_TRY_ASSIGN(out.channel, r.string("channel"));
  CALDERMOSS_TRY_ASSIGN(out.generation, r.u64("generation"));
  CALDERMOSS_TRY_ASSIGN(out.issued_at, r.u64("issuedAt"));
  CALDERMOSS_TRY_ASSIGN(out.expires_at, r.u64("expiresAt"));
  CALDERMOSS_TRY(targets_value, r.value("targets"));
  CALDERMOSS_TRY(targets,
                 ObjectReader::over(*targets_value, json::UnknownMembers::reject, "targets"));
  // The target names are the member names, so they are taken from the JSON itself and then read
  // through the strict reader, which lets finish() account for each of them. One unknown name
  // fails the whole record, not just its entry.
  for (const auto& [name, unused] : targets_value->items()) {
    const auto target = catalog_contracts::target_from_string(name);
    if (!target)
      return std::unexpected(ReadError::invalid("targets", "not a target name"));
    CALDERMOSS_TRY(entry_reader, targets.object(name));
    CALDERMOSS_TRY(entry, read_entry(entry_reader));
    out.targets.emplace(*target, std::move(entry));
  }
  CALDERMOSS_CHECK(targets.finish());
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::string_view extension_pattern(AppTarget target) {
  switch (target) {
    case AppTarget::darwin_aarch64:
    case AppTarget::darwin_x86_64:
      return "dmg";
    case AppTarget::windows_x86_64:
      return "zip";
    case AppTarget::linux_x86_64:
      return "deb";  // or "AppImage"
  }
  return {};
}

// Builds the full address and compares it whole, which ties the installer to its version, commit
// and target. For version 1.4.0 and commit C it is the base, /releases/manual-1.4.0-C/, the
// target's name and /installer.dmg, .zip or .deb; Linux may end in AppImage instead.
bool installer_address(const Entry& entry, AppTarget target, std::string_view base) {
  const std::string prefix = std::string(base) + "/releases/manual-" + entry.version + "-" +
                             entry.source_commit + "/" +
                             std::string(catalog_contracts::to_string(target)) + "/installer.";
  if (entry.installer.url == prefix + std::string(extension_pattern(target)))
    return true;
  return target == AppTarget::linux_x86_64 && entry.installer.url == prefix + "AppImage";
}

// Checks the form of the digest and a size from 1 up to and including the limit. No file is looked
// at here.
bool sized(const ArtifactRef& artifact, std::uint64_t limit) {
  return catalog_validation::digest_text(artifact.sha256) && artifact.size >= 1 &&
         artifact.size <= limit;
}

}  // namespace

// The entry in the result points into this Discovery's targets, so it must not be used after the
// Discovery is gone or changed. It is null only for unavailable. The running version is parsed
// first, so a malformed one is an error even when the target has no entry.
std::expected<Compared, UpdateError> Discovery::compare(AppTarget target,
                                                        std::string_view running_version) const {
  CALDERMOSS_TRY(running, catalog_validation::version(running_version));
  const auto found = targets.find(target);
  if (found == targets.end())
    return Compared{Comparison::unavailable, nullptr};
  CALDERMOSS_TRY(announced, catalog_validation::version(found->second.version));
  // The names tell where the running build stands: announced 1.2.0 against running 1.3.0 gives
  // ahead, against running 1.1.0 it gives newer.
  const Comparison comparison = announced < running    ? Comparison::ahead
                                : announced == running ? Comparison::current
                                                       : Comparison::newer;
  return Compared{comparison, &found->second};
}

std::expected<std::string, UpdateError> decode(std::string_view text) {
  auto bytes = catalog_validation::decode_canonical_base64(text);
  if (!bytes)
    return invalid();
  return std::move(*bytes);
}

std::expected<Record, UpdateError> parse(std::string_view payload) {
  CALDERMOSS_TRY(value, catalog_json::parse(payload, kMaxDocumentBytes));
  if (!catalog_json::is_canonical(payload, value))
    return invalid();
  auto record = read_record(value);
  if (!record)
    return invalid();
  return std::move(*record);
}

// One wrong field refuses the entry. The addresses are rebuilt from the entry's own values, so the
// url members carry no freedom beyond the installer's ending on Linux.
std::expected<void, UpdateError> validate_entry(const Entry& entry, AppTarget target,
                                                std::string_view base) {
  CALDERMOSS_CHECK(catalog_validation::version(entry.version));
  if (!installer_address(entry, target, base) ||
      !catalog_validation::commit_text(entry.source_commit) ||
      !sized(entry.installer, kMaxInstallerBytes))
    return invalid();
  if (entry.notes &&
      (entry.notes->url != std::string(base) + "/releases/" + entry.version + "/notes.md" ||
       !sized(*entry.notes, kMaxNotesBytes)))
    return invalid();
  // The generation appears in the address as plain decimal: generation 7 must be found at
  // /catalogs/7/catalog.json under the base.
  if (const auto& c = entry.updater_catalog) {
    if (c->schema_version != 1 || c->generation < 1 || c->generation > kMaxCount ||
        !catalog_validation::digest_text(c->sha256) ||
        c->url !=
            std::string(base) + "/catalogs/" + std::to_string(c->generation) + "/catalog.json")
      return invalid();
  }
  return {};
}

// The caller picks key by key_id and passes both; now is compared with the record's times, which
// are in seconds. The order decides the error: a document that is both malformed and expired is
// reported as catalog_invalid.
std::expected<Discovery, UpdateError> verify(std::string_view document, bool production,
                                             std::string_view base, std::string_view key_id,
                                             const catalog_trust::VerifyingKey& key,
                                             std::uint64_t now) {
  CALDERMOSS_TRY(value, catalog_json::parse(document, kMaxDocumentBytes));
  if (!catalog_json::is_canonical(document, value))
    return invalid();
  auto envelope = read_envelope(value);
  if (!envelope || envelope->kind != kEnvelopeKind || envelope->schema_version != 1 ||
      envelope->algorithm != "ed25519" || !catalog_validation::identifier(envelope->key_id) ||
      envelope->key_id != key_id || envelope->signature.size() != kSignatureText)
    return invalid();
  CALDERMOSS_TRY(payload, decode(envelope->payload));
  CALDERMOSS_TRY(signature, decode(envelope->signature));
  // The text length alone does not settle this: 88 characters hold 64, 65 or 66 bytes, depending
  // on the padding.
  if (signature.size() != 64)
    return std::unexpected(UpdateError::signature_invalid);
  // The signature covers the domain line followed by the decoded payload bytes, not the base64
  // text. A signature made over the payload without that line does not pass.
  if (!catalog_trust::verify(key, std::string(kDomainLine) + payload, signature))
    return std::unexpected(UpdateError::signature_invalid);
  CALDERMOSS_TRY(record, parse(payload));
  const Environment running = production ? Environment::production : Environment::staging;
  if (record.kind != kRecordKind || record.schema_version != 1 || record.channel != "stable" ||
      record.environment != running)
    return invalid();
  // The order matters, as the times are unsigned: with issued_at 100 and expires_at 90 the
  // subtraction would wrap to a huge number, so the comparison comes first. The lifetime must be
  // exactly kValiditySeconds, not merely at most that.
  if (record.generation < 1 || record.generation > kMaxCount || record.issued_at < 1 ||
      record.issued_at > kMaxCount || record.expires_at > kMaxCount ||
      record.expires_at < record.issued_at ||
      record.expires_at - record.issued_at != kValiditySeconds)
    return invalid();
  // Entries for other platforms are checked too, so a wrong one fails the document on every
  // target.
  for (const auto& [target, entry] : record.targets)
    CALDERMOSS_CHECK(validate_entry(entry, target, base));
  // The digest is taken over the whole document, envelope included. The object is built before the
  // time check because valid_at is its member; it leaves this function only if that check passes.
  Discovery out{catalog::digest(document), record.environment, record.generation,
                record.issued_at,          record.expires_at,  std::move(record.targets)};
  if (!out.valid_at(now))
    return std::unexpected(UpdateError::expired);
  return out;
}

}  // namespace caldermoss::app_updates::discovery
