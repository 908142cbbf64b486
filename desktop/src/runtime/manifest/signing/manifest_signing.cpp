/*
 * Turns an Ed25519 private key into libsodium's 64-byte form and signs manifest documents with it.
 * OpenSSL reads and writes the PEM texts; libsodium derives the key pair and makes the signature.
 * from_pem ends in from_seed, and moving a SigningKey wipes its source, so a move leaves one copy
 * of the secret. sign_manifest sets the key id, signs the bytes that manifest::signed_message
 * builds and stores the result in the document it returns.
 */
#include "runtime/manifest/signing/manifest_signing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/manifest/manifest.hpp"

namespace caldermoss::runtime::manifest_signing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

SigningError failure(std::string message) {
  return SigningError{std::move(message)};
}

}  // namespace

std::expected<SigningKey, SigningError> SigningKey::from_pem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio)
    return std::unexpected(failure("cannot buffer the key"));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return std::unexpected(failure("not an Ed25519 private key"));
  std::array<unsigned char, 32> seed{};
  // Goes in as the buffer's size and comes back as the bytes written. The raw form of an Ed25519
  // private key is its 32-byte seed, which is what from_seed takes.
  std::size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != seed.size())
    return std::unexpected(failure("cannot take the raw private key"));
  auto out = from_seed(seed);
  // The key now holds the seed, so this stack copy is wiped before it goes out of scope.
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

SigningKey SigningKey::from_seed(const std::array<unsigned char, 32>& seed) {
  SigningKey key;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  // Fills secret_ with the seed followed by the public key, which is why the separate public_key
  // can be dropped.
  crypto_sign_seed_keypair(public_key.data(), key.secret_.data(), seed.data());
  return key;
}

// Moving a std::array of bytes only copies them, so the source has to be wiped by hand.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_) {
  OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test a self-move would wipe the very key it should keep.
  if (this != &other) {
    secret_ = other.secret_;
    OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SigningKey::~SigningKey() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

// Gives an empty string when OpenSSL fails, so a caller has to check for that.
std::string SigningKey::public_key_pem() const {
  // The public half is the second half of libsodium's secret key.
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, secret_.data() + 32, 32),
          &EVP_PKEY_free);
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
    return {};
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before bio is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<json::Value, SigningError> sign_manifest(json::Value document,
                                                       std::string_view key_id,
                                                       const SigningKey& key) {
  // The object test comes first because operator[] throws on an array or a string, and contains
  // comes before the lookup because operator[] would add a missing member.
  if (!document.is_object() || !document.contains("signature") ||
      !document["signature"].is_object())
    return std::unexpected(failure("the document has no signature object"));
  document["signature"]["keyId"] = std::string(key_id);
  auto message = manifest::signed_message(document);
  if (!message)
    return std::unexpected(failure("the document cannot be written canonically"));
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message->data()), message->size(),
                       key.secret().data());
  // 64 signature bytes make 88 base64 characters. The macro also counts the terminating NUL,
  // giving 89, and the resize below cuts the string back to 88.
  std::string encoded(sodium_base64_ENCODED_LEN(signature.size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), signature.data(), signature.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.find('\0'));
  document["signature"]["value"] = std::move(encoded);
  return document;
}

}  // namespace caldermoss::runtime::manifest_signing
