/*
 * Reads a manifest file once and lets those same bytes feed the parser, the digest and the
 * returned record. Parsing yields two views that are used together: the typed record supplies the
 * fields for the rules, the key id and the signature value, while the generic document is what the
 * signed message is rebuilt from. Control runs from read_manifest through the rule check to key
 * lookup, then to the Ed25519 check, and the first failure ends it with a setup error code. Broken
 * trust material, an unknown key id and a bad signature each have a code of their own.
 */
#include "runtime/manifest/manifest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "runtime/manifest/validation/manifest_validation.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::manifest {

namespace {

namespace codes = error::codes;
using PublicKey = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;

// 64 bytes in libsodium, which is 88 characters of padded base64 ending in "==".
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

struct TrustedKey {
  std::string key_id;
  std::string public_key_pem;
};

namespace record = json::record;

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kKey = record::fields<TrustedKey>(
    kShape, record::required<record::Text>("keyId", &TrustedKey::key_id),
    record::required<record::Text>("publicKeyPem", &TrustedKey::public_key_pem));

struct KeyRing {
  std::vector<TrustedKey> keys;
};
// kKey is used as a template argument here, so it has to be constexpr and defined before this.
constexpr auto kKeyRing = record::fields<KeyRing>(
    kShape, record::required<record::List<record::Of<kKey>>>("keys", &KeyRing::keys));

// Key rings refuse unknown, repeated and missing members alike.
std::expected<std::vector<TrustedKey>, json::ReadError> parse_key_ring(std::string_view text) {
  auto ring = record::read_text(kKeyRing, text);
  if (!ring)
    return std::unexpected(std::move(ring.error()));
  return std::move(ring->keys);
}

// The raw key of an Ed25519 SubjectPublicKeyInfo in PEM form, when it is one and its bytes are a
// usable point of the curve.
std::optional<PublicKey> decode_public_key(std::string_view pem) {
  // The BIO reads straight from `pem` without copying it, so the text must outlive `bio`. The
  // length is passed explicitly, as a string_view need not end in a null byte.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // The type has to be checked as well as the length: an X25519 key also has 32 raw bytes but
  // cannot verify signatures.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return std::nullopt;
  PublicKey raw{};
  // Holds the room available going in and the number of bytes written coming out.
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size())
    return std::nullopt;
  // libsodium refuses small-order and mixed-order points here as it would when verifying, so such
  // a key is reported as unusable trust material rather than as a bad signature.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(raw.data()) != 1)
    return std::nullopt;
  return raw;
}

// Standard base64 with its padding; libsodium refuses a missing or extra "=", characters outside
// the alphabet and non-zero bits after the last byte, so each signature has one spelling only.
std::optional<std::array<unsigned char, kSignatureBytes>> decode_signature(std::string_view text) {
  // The spare byte lets a 65-byte value decode and then fail the length check; anything longer is
  // refused by the decoder for lack of room. Both end as nullopt.
  std::array<unsigned char, kSignatureBytes + 1> bytes{};
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != kSignatureBytes)
    return std::nullopt;
  std::array<unsigned char, kSignatureBytes> out{};
  std::copy_n(bytes.begin(), kSignatureBytes, out.begin());
  return out;
}

// A file that cannot be reached counts as missing, one that is there but unfit to be a manifest as
// invalid, and the remaining kinds as an I/O failure.
RuntimeSetupError map_read_error(const owned_files::FileError& e) {
  using owned_files::FileErrorKind;
  switch (e.kind) {
    case FileErrorKind::invalid_name:
    case FileErrorKind::open_failed:
      return codes::manifest_missing;
    case FileErrorKind::not_regular:
    case FileErrorKind::too_large:
      return codes::manifest_invalid;
    default:
      return codes::io_failed;
  }
}

// Reads the file without following a link in the last place; a named pipe is opened without
// blocking and then refused as not regular.
std::expected<std::string, RuntimeSetupError> read_manifest_bytes(
    const std::filesystem::path& path) {
  // A bare file name has no parent path, and open would fail on an empty string, so the current
  // directory stands in.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  // O_PATH gives a handle that serves only as the starting point for the file name, so read
  // permission on the directory is not needed.
  const unique_fd::UniqueFd directory(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory)
    return std::unexpected(codes::manifest_missing);
  auto bytes = owned_files::read_capped(directory.get(), path.filename().native(),
                                        contracts::kMaxManifestBytes, owned_files::Ownership::any);
  if (!bytes)
    return std::unexpected(map_read_error(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, RuntimeSetupError> signed_message(const json::Value& document) {
  json::Value copy = document;
  if (!copy.is_object() || !copy.contains("signature") || !copy["signature"].is_object())
    return std::unexpected(codes::manifest_invalid);
  // Only the value is blanked, since a signature cannot cover itself. The rest of the signature
  // object, the key id included, stays in the message, so changing it breaks the signature.
  // Working on a copy leaves the caller's document as it was.
  copy["signature"]["value"] = "";
  auto text = json::write_canonical(copy);
  if (!text)
    return std::unexpected(codes::manifest_invalid);
  // The line feed is part of the signed bytes; a signer that leaves it out produces a signature
  // that fails here.
  text->push_back('\n');
  return std::move(*text);
}

std::expected<void, RuntimeSetupError> verify_manifest_signature_with_key_rings(
    const contracts::RuntimeBundleManifest& manifest, const json::Value& document,
    std::span<const std::string_view> key_rings) {
  std::vector<std::vector<TrustedKey>> rings;
  // Every ring is parsed before any key is looked up, so one malformed ring fails the whole check
  // even if an earlier ring holds the wanted key. It also means `rings` no longer grows once
  // `signer` points into it.
  for (auto text : key_rings) {
    auto ring = parse_key_ring(text);
    if (!ring)
      return std::unexpected(codes::trust_store_invalid);
    rings.push_back(std::move(*ring));
  }
  const TrustedKey* signer = nullptr;
  for (const auto& ring : rings) {
    for (const auto& key : ring) {
      if (key.key_id == manifest.signature.key_id) {
        signer = &key;
        break;
      }
    }
    // Leaves the outer loop too, so the earlier ring wins when two share a key id. Only that key
    // is tried; if its signature check fails, no other key is.
    if (signer != nullptr)
      break;
  }
  if (signer == nullptr)
    return std::unexpected(codes::signature_untrusted);
  return verify_document_signature(document, manifest.signature.value, signer->public_key_pem);
}

std::expected<void, RuntimeSetupError> verify_document_signature(const json::Value& document,
                                                                 std::string_view value,
                                                                 std::string_view public_key_pem) {
  // The key is decoded before the signature, so when both are unusable the error names the trust
  // store.
  const auto public_key = decode_public_key(public_key_pem);
  if (!public_key)
    return std::unexpected(codes::trust_store_invalid);
  const auto signature = decode_signature(value);
  if (!signature)
    return std::unexpected(codes::signature_invalid);
  CALDERMOSS_TRY(message, signed_message(document));
  // sodium_init returns 1 when the library is already initialised, as it is after
  // decode_public_key, so only a negative result is a failure.
  if (sodium_init() < 0)
    return std::unexpected(codes::signature_invalid);
  if (crypto_sign_verify_detached(signature->data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), public_key->data()) != 0)
    return std::unexpected(codes::signature_invalid);
  return {};
}

std::expected<VerifiedManifest, RuntimeSetupError> read_manifest(const std::filesystem::path& path,
                                                                 std::string_view app_version,
                                                                 bool release) {
  CALDERMOSS_TRY(bytes, read_manifest_bytes(path));
  auto document = contracts::parse_manifest_document(bytes);
  if (!document)
    return std::unexpected(codes::manifest_invalid);
  auto record = contracts::read_manifest_record(*document);
  if (!record)
    return std::unexpected(codes::manifest_invalid);
  // The rules come before the signature, so a malformed bundle reports what is wrong with it.
  CALDERMOSS_CHECK(manifest_validation::validate_manifest(*record, app_version));
  const auto rings = release ? release_key_rings() : installed_key_rings();
  CALDERMOSS_CHECK(verify_manifest_signature_with_key_rings(*record, *document, rings));
  // Taken over the raw bytes, unlike the signature, which covers the canonical form. Two files
  // that differ only in whitespace can both verify and still have different digests.
  auto digest = digest::sha256_hex(bytes);
  if (!digest)
    return std::unexpected(codes::io_failed);
  // `bytes` and `record` are moved only here, after the digest and the signature check have used
  // them.
  return VerifiedManifest{std::move(*record), std::move(*digest), std::move(bytes)};
}

std::expected<VerifiedManifest, RuntimeSetupError> read_release_manifest_file(
    const std::filesystem::path& path, std::string_view app_version) {
  return read_manifest(path, app_version, true);
}

std::expected<VerifiedManifest, RuntimeSetupError> read_verified_manifest_file(
    const std::filesystem::path& path, std::string_view app_version) {
  return read_manifest(path, app_version, false);
}

// Takes neither a stop token nor a deadline, so it returns only when the whole file has been read
// or a step has failed.
std::expected<std::string, RuntimeSetupError> sha256_file(const std::filesystem::path& path) {
  const unique_fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return std::unexpected(codes::io_failed);
  auto digest = digest::sha256_descriptor(file.get());
  if (!digest)
    return std::unexpected(codes::io_failed);
  return digest::hex(std::span<const unsigned char>(*digest));
}

}  // namespace caldermoss::runtime::manifest
