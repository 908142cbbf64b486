/*
 * Builds release and discovery records as JSON, signs them with Ed25519 keys made from fixed
 * seeds, and writes the trust settings that hold the matching public keys. A record goes through
 * canonical() into exact bytes; those bytes are signed, then base64-encoded into an envelope that
 * is itself written canonically. Because nothing is random and the times are arguments, equal
 * arguments give equal documents. The trust side and the signing side share the same key functions
 * and key ids, so a change to one shows up in both. A changed record has to be signed again, and a
 * catalog reference made after the catalog's bytes are final.
 */
#include "update_fixture/update_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::update_fixture {

namespace {

// The seed is one byte repeated 32 times, so each call rebuilds the same key pair and no key has
// to be stored or passed around. Two callers agree on a key by using the same fill byte, and keys
// that must differ need different ones.
SigningKey from_byte(unsigned char fill) {
  std::array<unsigned char, 32> seed{};
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

json::Value artifact(std::string url, std::string_view sha256, std::uint64_t size) {
  json::Value out = json::Value::object();
  out["url"] = std::move(url);
  out["sha256"] = std::string(sha256);
  out["size"] = size;
  return out;
}

json::Value service(std::string origin, std::string project) {
  json::Value out = json::Value::object();
  out["origin"] = std::move(origin);
  out["projectId"] = std::move(project);
  return out;
}

// Builds one platform's entry. `name` goes into the download paths, while `runtime` is the
// runtime's own name for the platform and appears only in its `target` member: "darwin-aarch64"
// goes with "macos-arm64".
json::Value target(std::string_view base, std::string_view name, std::string_view runtime) {
  const std::string dir = std::string(base) + "/releases/" + std::string(kReleaseVersion) + "/" +
                          std::string(name) + "/";
  json::Value updater = artifact(dir + "Caldermoss.app.tar.gz", std::string(64, '1'), 1000);
  // Of the artifacts here only the updater archive carries a signature of its own; the others have
  // just a URL, digest and size.
  updater["signature"] = updater_signature(kReleaseVersion);
  json::Value rt = json::Value::object();
  rt["target"] = std::string(runtime);
  rt["version"] = "2.0.1";
  rt["buildId"] = "runtime-b17";
  rt["manifest"] = artifact(dir + "runtime.manifest.json", std::string(64, '2'), 200);
  rt["archive"] = artifact(dir + "runtime.tar.gz", std::string(64, '3'), 5000);
  rt["installedBytes"] = 20000;
  json::Value compliance = json::Value::object();
  compliance["sbom"] = artifact(dir + "sbom.json", std::string(64, '4'), 30);
  compliance["licenses"] = artifact(dir + "licenses.txt", std::string(64, '5'), 40);
  json::Value out = json::Value::object();
  out["minimumOs"] = "Ubuntu 22.04 (x86-64)";
  out["installer"] = artifact(dir + "Caldermoss.deb", std::string(64, '6'), 7000);
  out["updater"] = std::move(updater);
  out["runtime"] = std::move(rt);
  out["compliance"] = std::move(compliance);
  return out;
}

// Both environments get the same catalog key, but `production` selects the updater key and the
// service ids, so those two parts differ between them.
json::Value environment_trust(bool production) {
  json::Value key = json::Value::object();
  key["keyId"] = std::string(kCatalogKeyId);
  key["publicKeyPem"] = catalog_key().public_key_pem();
  json::Value out = json::Value::object();
  out["catalogKeys"] = json::Value::array({key});
  out["updaterPublicKey"] = updater_public_key(production);
  out["services"] = services(production);
  return out;
}

}  // namespace

SigningKey catalog_key() {
  return from_byte(0x11);
}
SigningKey discovery_key() {
  return from_byte(0x22);
}
SigningKey stranger_key() {
  return from_byte(0x33);
}

std::string public_key_pem(std::string_view raw) {
  // Ed25519 public keys are exactly 32 bytes. For another length OpenSSL returns null, which the
  // check below turns into an empty string instead of a PEM.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
      &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
    return {};
  // The pointer leads into memory the BIO owns and that has no terminating zero, so the text is
  // copied by its size before `bio` is freed on return.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string sign(const SigningKey& key, std::string_view message) {
  std::string signature(crypto_sign_BYTES, '\0');
  // A detached Ed25519 signature is always 64 bytes, so its length is not asked for. libsodium
  // reads 64 bytes of secret key here: the seed followed by the public key.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.secret().data());
  return signature;
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating zero, which the resize below cuts off: 64 bytes need
  // 89 characters of room and leave 88 of text. Empty input leaves an empty string.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.find('\0'));
  return text;
}

std::string canonical(const json::Value& value) {
  // The line feed is part of the result, so it is covered by each signature and digest taken over
  // it.
  return json::write_canonical(value).value() + "\n";
}

std::string sha256(std::string_view bytes) {
  return digest::sha256_hex(bytes).value();
}

// Used by both the trust configuration and the release record, so the two name identical services
// for the same environment. The origins are shared; only the ids differ, such as
// "sentry-production" and "sentry-staging".
json::Value services(bool production) {
  const std::string suffix = production ? "production" : "staging";
  json::Value feedback = json::Value::object();
  feedback["origin"] = "https://feedback.caldermoss.test";
  feedback["workspaceId"] = "workspace-" + suffix;
  feedback["appId"] = "app-" + suffix;
  json::Value out = json::Value::object();
  out["sentry"] = service("https://sentry.caldermoss.test", "sentry-" + suffix);
  out["posthog"] = service("https://posthog.caldermoss.test:8443", "posthog-" + suffix);
  out["featurebase"] = std::move(feedback);
  return out;
}

json::Value trust_configuration() {
  json::Value environments = json::Value::object();
  environments["staging"] = environment_trust(false);
  environments["production"] = environment_trust(true);
  json::Value out = json::Value::object();
  out["schemaVersion"] = 1;
  out["environments"] = std::move(environments);
  return out;
}

// One entry serves both environments, so a signature by this key does not tell them apart; the
// record's `environment` member does.
json::Value discovery_key_ring() {
  json::Value key = json::Value::object();
  key["keyId"] = std::string(kDiscoveryKeyId);
  key["publicKeyPem"] = discovery_key().public_key_pem();
  json::Value out = json::Value::object();
  out["schemaVersion"] = 1;
  out["staging"] = json::Value::array({key});
  out["production"] = json::Value::array({key});
  return out;
}

json::Value release_record(std::string_view base, bool production, std::uint64_t issued_at,
                           std::uint64_t expires_at) {
  const std::string version(kReleaseVersion);
  const std::string prefix = std::string(base) + "/releases/" + version + "/";
  // The digest and size are computed from kNotes, so its text can change without an edit here.
  json::Value notes = artifact(prefix + "notes.md", sha256(kNotes), kNotes.size());
  notes["reference"] = "docs/releases/" + version + ".md";
  json::Value targets = json::Value::object();
  targets["linux-x86_64"] = target(base, "linux-x86_64", "linux-x64");
  targets["darwin-aarch64"] = target(base, "darwin-aarch64", "macos-arm64");
  json::Value out = json::Value::object();
  out["kind"] = "caldermoss_release_record";
  out["schemaVersion"] = 1;
  out["environment"] = production ? "production" : "staging";
  out["channel"] = "stable";
  out["generation"] = kGeneration;
  out["appVersion"] = version;
  out["tag"] = "v" + version;
  out["sourceCommit"] = std::string(kSourceCommit);
  out["releasePRMergeSha"] = std::string(kMergeCommit);
  out["exactCandidateSha"] = std::string(kSourceCommit);
  out["issuedAt"] = issued_at;
  out["expiresAt"] = expires_at;
  out["notes"] = std::move(notes);
  out["services"] = services(production);
  // These names repeat the keys of `targets`; a platform added to or taken from one has to change
  // in the other too.
  out["supportedTargets"] = json::Value::array({"darwin-aarch64", "linux-x86_64"});
  out["targets"] = std::move(targets);
  out["qualification"] = artifact(prefix + "qualification.json", std::string(64, '7'), 300);
  return out;
}

// Only the payload is encoded here. The signature text goes in unchanged, so a caller can pass one
// that is malformed or belongs to other bytes.
std::string catalog_envelope(std::string_view payload, std::string_view signature_text,
                             std::string_view key_id) {
  json::Value envelope = json::Value::object();
  envelope["schemaVersion"] = 1;
  envelope["algorithm"] = "ed25519";
  envelope["keyId"] = std::string(key_id);
  envelope["payload"] = base64(payload);
  envelope["signature"] = std::string(signature_text);
  return canonical(envelope);
}

// `key` and `key_id` are independent: stranger_key() with the default id gives an envelope that
// names the trusted key but was signed by another.
std::string catalog_file(const json::Value& record, const SigningKey& key,
                         std::string_view key_id) {
  // The same string is signed and encoded, so the signature covers exactly the bytes a reader
  // decodes from the payload.
  const std::string payload = canonical(record);
  return catalog_envelope(payload, base64(sign(key, payload)), key_id);
}

// `bytes` is the whole catalog file, envelope and final line feed included, not the payload inside
// it. The generation goes into both the reference and its path: 6 gives
// "/catalogs/6/catalog.json".
updates::catalog_contracts::CatalogReference catalog_reference(std::string_view base,
                                                               std::string_view bytes,
                                                               std::uint64_t generation) {
  return {1, generation,
          std::string(base) + "/catalogs/" + std::to_string(generation) + "/catalog.json",
          sha256(bytes)};
}

SigningKey updater_key(bool production) {
  return from_byte(production ? 0x44 : 0x45);
}

namespace {
// Minisign's key number: the same eight bytes in the key and in every signature it makes.
std::string minisign_key_id(bool production) {
  // Both ids must stay eight characters: with the two-letter algorithm mark before them, the key
  // or signature starts at byte 10.
  return production ? std::string("TESTPROD") : std::string("TESTSTAG");
}
}  // namespace

std::string updater_public_key(bool production) {
  const SigningKey key = updater_key(production);
  // libsodium's 64-byte secret key holds the seed in its first half and the public key in its
  // second, so the copy starts at byte 32.
  const std::string raw(reinterpret_cast<const char*>(key.secret().data()) + 32, 32);
  // The inner base64 covers 2 + 8 + 32 = 42 bytes, the key line of a minisign file; the outer one
  // wraps the whole two-line file.
  return base64("untrusted comment: minisign public key\n" +
                base64("Ed" + minisign_key_id(production) + raw) + "\n");
}

// `key` does the signing and `production` only picks the key number, so the two must be changed
// together for a staging signature.
std::string minisign_signature(std::string_view bytes, std::string_view version,
                               const SigningKey& key, bool production) {
  // Minisign's prehashed form, marked "ED", signs the 64-byte BLAKE2b digest of the file rather
  // than the file itself.
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  const std::string signature = sign(key, digest);
  // The second signature covers the raw first signature followed by the trusted comment, so
  // neither can be swapped without breaking it. The comment text must be the same `version`
  // written into the file below.
  const std::string global = sign(key, signature + std::string(version));
  const std::string file = "untrusted comment: signature from minisign secret key\n" +
                           base64("ED" + minisign_key_id(production) + signature) +
                           "\ntrusted comment: " + std::string(version) + "\n" + base64(global) +
                           "\n";
  return base64(file);
}

std::string updater_signature(std::string_view version) {
  // Two letters and 72 bytes make 74, the length of a real mark, key number and signature (2 + 8 +
  // 64), so the file has the right shape without using a key.
  const std::string key_and_signature = "ED" + std::string(72, '\x5a');
  const std::string file =
      "untrusted comment: signature from minisign secret key\n" + base64(key_and_signature) +
      "\ntrusted comment: " + std::string(version) + "\n" + base64(std::string(64, '\x42')) + "\n";
  return base64(file);
}

json::Value discovery_record(std::string_view base, std::uint64_t issued_at,
                             std::string_view version, bool production) {
  const std::string v(version);
  json::Value entry = json::Value::object();
  entry["version"] = v;
  entry["sourceCommit"] = std::string(kSourceCommit);
  // The installer's path joins version and commit in one folder name, unlike the release record's
  // paths, which use the version alone.
  entry["installer"] = artifact(std::string(base) + "/releases/manual-" + v + "-" +
                                    std::string(kSourceCommit) + "/linux-x86_64/installer.deb",
                                std::string(64, '6'), 7000);
  entry["notes"] =
      artifact(std::string(base) + "/releases/" + v + "/notes.md", sha256(kNotes), kNotes.size());
  json::Value catalog = json::Value::object();
  catalog["schemaVersion"] = 1;
  catalog["generation"] = kGeneration;
  // The same URL that catalog_reference() gives for this base and its default generation.
  catalog["url"] = std::string(base) + "/catalogs/" + std::to_string(kGeneration) + "/catalog.json";
  catalog["sha256"] = std::string(64, 'c');
  entry["updaterCatalog"] = std::move(catalog);
  json::Value targets = json::Value::object();
  targets["linux-x86_64"] = std::move(entry);
  json::Value out = json::Value::object();
  out["kind"] = "caldermoss_release_discovery";
  out["schemaVersion"] = 1;
  out["environment"] = production ? "production" : "staging";
  out["channel"] = "stable";
  // The discovery record counts its own generations, apart from the catalog's kGeneration above.
  out["generation"] = 3;
  out["issuedAt"] = issued_at;
  // Valid for 86400 seconds: issued at 1700000000, it expires at 1700086400.
  out["expiresAt"] = issued_at + 86400;
  out["targets"] = std::move(targets);
  return out;
}

std::string discovery_file(const json::Value& record, const SigningKey& key,
                           std::string_view key_id) {
  const std::string payload = canonical(record);
  json::Value envelope = json::Value::object();
  envelope["kind"] = "caldermoss_release_discovery_envelope";
  envelope["schemaVersion"] = 1;
  envelope["algorithm"] = "ed25519";
  envelope["keyId"] = std::string(key_id);
  envelope["payload"] = base64(payload);
  envelope["signature"] =
      base64(sign(key, std::string("caldermoss-release-discovery-v1\n") + payload));
  return canonical(envelope);
}

void write_override(const std::filesystem::path& path, std::string_view base,
                    const std::filesystem::path& ca_file, const json::Value* trust,
                    const json::Value* ring) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stagingBase"] = std::string(base);
  out["productionBase"] = std::string(base);
  // The trust configuration and the key ring are stored as strings of JSON text, not as nested
  // objects, so a reader parses them a second time. Null selects the default documents.
  out["trustConfiguration"] = (trust != nullptr ? *trust : trust_configuration()).dump();
  out["discoveryKeyRing"] = (ring != nullptr ? *ring : discovery_key_ring()).dump();
  out["caFile"] = ca_file.string();
  test_support::write_file(path, out.dump());
}

}  // namespace caldermoss::update_fixture
