/*
 * Checks minisign signatures with libsodium. Both the key and the signature arrive as base64 of a
 * whole text file, whose lines hold base64 again, so decoding runs twice. verify goes from the
 * cheap checks of shape and key id to two Ed25519 checks, one over the message's digest and one
 * over the signature joined with the trusted comment, and compares the comment with the expected
 * text last.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

#include "base64/base64.hpp"

namespace caldermoss::platform::updater::minisign {
namespace {

std::optional<std::string> base64(std::string_view text) {
  return caldermoss::base64::decode(text);
}

// The results are views into `text`, which must outlive them. A closing newline adds no empty
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos)
      break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

std::optional<PublicKey> public_key(std::string_view public_key_base64) {
  const auto file = base64(public_key_base64);
  if (!file)
    return std::nullopt;
  const auto parts = lines(*file);
  if (parts.size() < 2 || !parts[0].starts_with("untrusted comment:"))
    return std::nullopt;
  const auto raw = base64(parts[1]);
  // The 42 bytes are the tag "Ed", 8 of key id and 32 of key.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    return std::nullopt;
  return PublicKey{raw->substr(2, 8), raw->substr(10)};
}

Error signature_error(std::string detail) {
  return Error{ErrorKind::signature_invalid, std::move(detail)};
}

// libsodium reads 64 bytes of signature and 32 of key without being told their lengths, so callers
// must have checked the sizes.
bool ed25519(std::string_view key, std::string_view signature, std::string_view message) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace

bool key_decodes(std::string_view public_key_base64) {
  return public_key(public_key_base64).has_value();
}

std::expected<void, Error> verify(std::string_view public_key_base64,
                                  std::string_view signature_base64,
                                  std::span<const std::byte> message,
                                  std::string_view trusted_comment) {
  // A repeated call returns 1, so just a negative result is a failure.
  if (sodium_init() < 0)
    return std::unexpected(Error{ErrorKind::install_failed, "libsodium did not start"});
  const auto key = public_key(public_key_base64);
  if (!key)
    return std::unexpected(Error{ErrorKind::key_invalid, "the public key does not decode"});
  const auto file = base64(signature_base64);
  if (!file)
    return std::unexpected(signature_error("the signature does not decode"));
  const auto parts = lines(*file);
  // The trailing space belongs to the tag: "trusted comment: 1.4.0" leaves "1.4.0".
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (parts.size() < 4 || !parts[0].starts_with("untrusted comment:") ||
      !parts[2].starts_with(kTrusted))
    return std::unexpected(signature_error("the signature file is not minisign"));
  // The 74 bytes required below are the tag "ED", 8 of key id and 64 of signature; the tag differs
  // from the key's "Ed" by case.
  const auto signature = base64(parts[1]);
  const auto global = base64(parts[3]);
  // Only prehashed signatures: the archive is large.
  if (!signature || signature->size() != 74 || !signature->starts_with("ED") || !global ||
      global->size() != crypto_sign_BYTES)
    return std::unexpected(signature_error("the signature does not decode"));
  // The id is merely a label that allows a clearer error; the proof is the Ed25519 check below.
  if (signature->substr(2, 8) != key->key_id)
    return std::unexpected(signature_error("signed by another key"));
  const std::string sig = signature->substr(10);

  // An unkeyed 64-byte BLAKE2b digest of the message; the signature covers this, not the message
  // itself.
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  if (!ed25519(key->key, sig, digest))
    return std::unexpected(signature_error("the signature does not verify"));

  const std::string_view comment = parts[2].substr(kTrusted.size());
  // The second signature covers the 64 raw signature bytes followed by the comment, so a comment
  // cannot be moved over from another signature.
  if (!ed25519(key->key, *global, sig + std::string(comment)))
    return std::unexpected(signature_error("the trusted comment is not signed"));
  // Compared exactly, and after the comment is known to be signed: "v1.4.0" does not match
  // "1.4.0".
  if (comment != trusted_comment)
    return std::unexpected(signature_error("the signature names another version"));
  return {};
}

}  // namespace caldermoss::platform::updater::minisign
