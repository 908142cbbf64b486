#pragma once

// SHA-256 and lower-case hexadecimal: the one digest helper (OpenSSL EVP underneath).

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace caldermoss::digest {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

struct DigestError {
  std::string message;  // which EVP step failed; never any input bytes
};

// One-shot digests. A failing EVP call is an error, not a zero digest.
std::expected<Sha256Digest, DigestError> sha256(std::span<const std::byte> bytes);
std::expected<Sha256Digest, DigestError> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::expected<std::string, DigestError> sha256_hex(std::string_view bytes);

// Reads `fd` from where it stands to its end and digests what it read. `before_chunk`, when given,
// is asked before every read; answering false stops the read with a "stopped" error.
std::expected<Sha256Digest, DigestError> sha256_descriptor(
    int fd, const std::function<bool()>& before_chunk = {});

// An incremental digest for data that arrives in chunks (files, framed fields).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // The digest of everything given, or the first EVP failure. Ends the digest.
  std::expected<Sha256Digest, DigestError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal of `bytes`.
std::string hex(std::span<const std::byte> bytes);
std::string hex(std::span<const unsigned char> bytes);
// Decodes an even-length hexadecimal text (either case); nothing for anything else.
std::optional<std::vector<std::byte>> from_hex(std::string_view text);
// True when `text` is only the characters 0-9 and a-f.
bool is_lower_hex(std::string_view text);
// True when `text` is laid out as an identifier in lower case: 8-4-4-4-12 digits 0-9 and a-f,
// whatever its version and variant.
bool is_lower_uuid_layout(std::string_view text);
// True when `c` is a hexadecimal digit of either case.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace caldermoss::digest
