#pragma once

// Minisign signatures: a public key file and a signature file, both handed over in base64.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updater/updater.hpp"

namespace caldermoss::platform::updater::minisign {

// The key decodes (key_invalid otherwise); the signature is a prehashed one by that key over
// `message`, and its trusted comment, itself signed, is exactly `trusted_comment`.
std::expected<void, Error> verify(std::string_view public_key_base64,
                                  std::string_view signature_base64,
                                  std::span<const std::byte> message,
                                  std::string_view trusted_comment);

// Whether the key text decodes to a minisign Ed25519 key.
bool key_decodes(std::string_view public_key_base64);

}  // namespace caldermoss::platform::updater::minisign
