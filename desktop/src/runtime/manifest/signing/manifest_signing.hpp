#pragma once

// Signing runtime manifests, for the tools that build bundles and for tests. The application
// itself only verifies.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::runtime::manifest_signing {

struct SigningError {
  std::string message;  // never holds key material
};

// An Ed25519 secret key in libsodium's form (seed followed by public key), zeroed when dropped.
class SigningKey {
 public:
  // A PKCS#8 PEM private key ("BEGIN PRIVATE KEY") of type Ed25519.
  static std::expected<SigningKey, SigningError> from_pem(std::string_view pem);
  // From the 32-byte seed.
  static SigningKey from_seed(const std::array<unsigned char, 32>& seed);

  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  // The public half as a SubjectPublicKeyInfo PEM, as a key ring carries it.
  std::string public_key_pem() const;
  const std::array<unsigned char, 64>& secret() const { return secret_; }

 private:
  SigningKey() = default;
  std::array<unsigned char, 64> secret_{};
};

// `document` with "signature"."keyId" set to `key_id` and "signature"."value" to the base64
// signature over its canonical form. The document's member order is kept.
std::expected<json::Value, SigningError> sign_manifest(json::Value document,
                                                       std::string_view key_id,
                                                       const SigningKey& key);

}  // namespace caldermoss::runtime::manifest_signing
