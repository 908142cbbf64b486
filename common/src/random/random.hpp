#pragma once

// Cryptographically secure random values: tokens for authentication and v4 UUIDs.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "secret/secret_buffer.hpp"

namespace caldermoss::random {

struct RandomError {
  std::string message;
};

// Fills `out` from the kernel's CSPRNG (getrandom), so that no draw sets up OpenSSL.
std::expected<void, RandomError> fill(std::span<std::byte> out);

// A token of `length` characters drawn uniformly from `alphabet` (at most 256 characters). It is
// kept as a secret: zeroed when released.
std::expected<secret::SecretString, RandomError> token(std::size_t length,
                                                       std::string_view alphabet);

// Letters and digits, the alphabet of bearer tokens and nonces.
inline constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kLowerHex = "0123456789abcdef";

// A random (version 4, RFC 4122 variant) UUID in lower case, 8-4-4-4-12.
std::expected<std::string, RandomError> uuid_v4();

}  // namespace caldermoss::random
