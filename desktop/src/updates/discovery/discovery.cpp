/*
 * Reads and verifies the signed discovery record that announces a release for each target. verify
 * opens the envelope, checks the signature over the decoded payload, and only then lets parse read
 * that payload; afterwards it checks the record's fields, has validate_entry judge each entry, and
 * tests the time. The resulting Discovery answers compare, which sets the announced version
 * against the running one. Addresses are not trusted as given: each must equal the one rebuilt
 * from the base and the entry's own fields.
 */
#include "updates/discovery/discovery.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/catalog/json/catalog_json.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"

namespace caldermoss::updates::discovery {

namespace {

using catalog_contracts::kMaxCount;
using json::ReadError;

constexpr std::string_view kEnvelopeKind = "caldermoss_release_discovery_envelope";
constexpr std::string_view kRecordKind = "caldermoss_release_discovery";
// The base64 length of a 64-byte signature: 64 bytes make 22 groups of three, the last one padded,
// and 22 times 4 is 88.
constexpr std::size_t kSignatureText = 88;

std::unexpected<UpdateError> invalid() {
  return std::unexpected(UpdateError::catalog_invalid);
}

// The outer document. Its payload is the base64 text of the record's JSON, so the record is parsed
// separately after the signature has been checked.
struct Envelope {
  std::string kind;
  std::uint8_t schema_version = 0;
  std::string algorithm;
  std::string key_id;
  std::string payload;
  std::string signature;
};

namespace record = json::record;
using record::Text;
using record::U64;
using U8 = record::Int<std::uint8_t>;

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kEnvelope =
    record::fields<Envelope>(kShape, record::required<Text>("kind", &Envelope::kind),
                             record::required<U8>("schemaVersion", &Envelope::schema_version),
                             record::required<Text>("algorithm", &Envelope::algorithm),
                             record::required<Text>("keyId", &Envelope::key_id),
                             record::required<Text>("payload", &Envelope::payload),
                             record::required<Text>("signature", &Envelope::signature));

using Artifact = record::Calls<catalog_contracts::read_artifact>;
using Reference = record::Calls<catalog_contracts::read_catalog_reference>;

constexpr auto kEntry =
    record::fields<Entry>(kShape, record::required<Text>("version", &Entry::version),
                          record::required<Text>("sourceCommit", &Entry::source_commit),
                          record::required<Artifact>("installer", &Entry::installer),
                          record::nullable<Artifact>("notes", &Entry::notes),
                          record::nullable<Reference>("updaterCatalog", &Entry::updater_catalog));

// Each member of the targets object is named by a target.
struct Targets {
  using type = std::map<AppTarget, Entry>;
  // A single unknown target name or malformed entry refuses the whole object rather than being
  // skipped. An empty object is accepted and gives an empty map, for which compare answers
  // unavailable.
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    if (!v.is_object())
      return std::unexpected(record::not_an_object(path));
    type out;
    for (const auto& [name, entry] : v.items()) {
      const auto target = catalog_contracts::target_from_string(name);
      if (!target)
        return std::unexpected(ReadError::invalid(std::string(path), "not a target name"));
      CALDERMOSS_TRY(read_entry, record::Of<kEntry>::read(entry, record::member_path(path, name)));
      out.emplace(*target, std::move(read_entry));
    }
    return out;
  }
  static void write(const type& targets, json::Value& out) {
    out = json::Value::object();
    for (const auto& [target, entry] : targets)
      record::Of<kEntry>::write(entry, out[std::string(catalog_contracts::to_string(target))]);
  }
};

constexpr auto kRecord =
    record::fields<Record>(kShape, record::required<Text>("kind", &Record::kind),
                           record::required<U8>("schemaVersion", &Record::schema_version),
                           record::required<record::Name<Environment, "not an environment">>(
                               "environment", &Record::environment),
                           record::required<Text>("channel", &Record::channel),
                           record::required<U64>("generation", &Record::generation),
                           record::required<U64>("issuedAt", &Record::issued_at),
                           record::required<U64>("expiresAt", &Record::expires_at),
                           record::required<Targets>("targets", &Record::targets));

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
  // Reached only by a value outside the enumerators.
  return {};
}

// Compares the whole address, so a different host, folder or suffix fails. With version 1.4.0 and
// commit C, the Linux target accepts base/releases/manual-1.4.0-C/, then the target's name, then
// installer.deb or installer.AppImage; the other targets have one ending each.
bool installer_address(const Entry& entry, AppTarget target, std::string_view base) {
  const std::string prefix = std::string(base) + "/releases/manual-" + entry.version + "-" +
                             entry.source_commit + "/" +
                             std::string(catalog_contracts::to_string(target)) + "/installer.";
  if (entry.installer.url == prefix + std::string(extension_pattern(target)))
    return true;
  return target == AppTarget::linux_x86_64 && entry.installer.url == prefix + "AppImage";
}

// The limit itself is allowed and zero is not: an empty artifact is refused.
bool sized(const ArtifactRef& artifact, std::uint64_t limit) {
  return catalog_validation::digest_text(artifact.sha256) && artifact.size >= 1 &&
         artifact.size <= limit;
}

}  // namespace

// The running version is parsed first, so a malformed one is an error even when the target has no
// entry. The returned entry points into this object's targets and is valid only while they live
// unchanged.
std::expected<Compared, UpdateError> Discovery::compare(AppTarget target,
                                                        std::string_view running_version) const {
  CALDERMOSS_TRY(running, catalog_validation::version(running_version));
  const auto found = targets.find(target);
  if (found == targets.end())
    return Compared{Comparison::unavailable, nullptr};
  CALDERMOSS_TRY(announced, catalog_validation::version(found->second.version));
  // Named from the running version's side: running 1.4.0 against an announced 1.3.0 is ahead,
  // against 1.5.0 it is newer.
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
  // Parsing alone would accept several spellings of the same JSON; this holds the payload to its
  // canonical bytes.
  if (!catalog_json::is_canonical(payload, value))
    return invalid();
  auto read = record::read(kRecord, value);
  if (!read)
    return invalid();
  return std::move(*read);
}

std::expected<void, UpdateError> validate_entry(const Entry& entry, AppTarget target,
                                                std::string_view base) {
  CALDERMOSS_CHECK(catalog_validation::version(entry.version));
  if (!installer_address(entry, target, base) ||
      !catalog_validation::commit_text(entry.source_commit) ||
      !sized(entry.installer, kMaxInstallerBytes))
    return invalid();
  // Notes are optional, but if present their address uses the bare version, without the manual-
  // prefix or commit of the installer's folder.
  if (entry.notes &&
      (entry.notes->url != std::string(base) + "/releases/" + entry.version + "/notes.md" ||
       !sized(*entry.notes, kMaxNotesBytes)))
    return invalid();
  // The generation is both a field and part of the address, and the two must agree: generation 7
  // is accepted only at base/catalogs/7/catalog.json.
  if (const auto& c = entry.updater_catalog) {
    if (c->schema_version != 1 || c->generation < 1 || c->generation > kMaxCount ||
        !catalog_validation::digest_text(c->sha256) ||
        c->url !=
            std::string(base) + "/catalogs/" + std::to_string(c->generation) + "/catalog.json")
      return invalid();
  }
  return {};
}

// The order matters: nothing inside the payload is parsed until the signature over it holds, and
// the expiry test comes last, so expired is reported only for a record that is otherwise
// acceptable.
std::expected<Discovery, UpdateError> verify(std::string_view document, bool production,
                                             std::string_view base, std::string_view key_id,
                                             const catalog_trust::VerifyingKey& key,
                                             std::uint64_t now) {
  CALDERMOSS_TRY(value, catalog_json::parse(document, kMaxDocumentBytes));
  if (!catalog_json::is_canonical(document, value))
    return invalid();
  auto envelope = record::read(kEnvelope, value);
  if (!envelope || envelope->kind != kEnvelopeKind || envelope->schema_version != 1 ||
      envelope->algorithm != "ed25519" || !catalog_validation::identifier(envelope->key_id) ||
      envelope->key_id != key_id || envelope->signature.size() != kSignatureText)
    return invalid();
  CALDERMOSS_TRY(payload, decode(envelope->payload));
  CALDERMOSS_TRY(signature, decode(envelope->signature));
  // The text length does not settle this: 88 base64 characters decode to 64, 65 or 66 bytes
  // depending on the padding.
  if (signature.size() != 64)
    return std::unexpected(UpdateError::signature_invalid);
  // The signature covers the domain line followed by the decoded payload, not the base64 text and
  // not the envelope's other fields. Changing the prefix would make every existing signature fail.
  if (!catalog_trust::verify(key, std::string(kDomainLine) + payload, signature))
    return std::unexpected(UpdateError::signature_invalid);
  CALDERMOSS_TRY(record, parse(payload));
  // A correctly signed staging record is still refused in production, and the other way round.
  const Environment running = production ? Environment::production : Environment::staging;
  if (record.kind != kRecordKind || record.schema_version != 1 || record.channel != "stable" ||
      record.environment != running)
    return invalid();
  // The ordering test must precede the subtraction: the times are unsigned, so issued 10 and
  // expires 4 would wrap to a huge number instead of a negative one. The lifetime must equal
  // kValiditySeconds exactly; a shorter one is refused too.
  if (record.generation < 1 || record.generation > kMaxCount || record.issued_at < 1 ||
      record.issued_at > kMaxCount || record.expires_at > kMaxCount ||
      record.expires_at < record.issued_at ||
      record.expires_at - record.issued_at != kValiditySeconds)
    return invalid();
  // Entries for all targets are judged, so one bad entry refuses the record even if the running
  // target's entry is fine.
  for (const auto& [target, entry] : record.targets)
    CALDERMOSS_CHECK(validate_entry(entry, target, base));
  // The digest is taken over the whole envelope as received, not over the payload; describe hands
  // it out as the summary's id.
  Discovery out{catalog::digest(document), record.environment, record.generation,
                record.issued_at,          record.expires_at,  std::move(record.targets)};
  if (!out.valid_at(now))
    return std::unexpected(UpdateError::expired);
  return out;
}

}  // namespace caldermoss::updates::discovery
