#pragma once

// The master key and the sealing of values. Each value is AES-256-GCM ciphertext whose associated
// data binds it to the vault, the scope, the secret's name and the revision it was written at, so
// a ciphertext moved to another row, scope, revision or vault no longer opens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret/secret_buffer.hpp"
#include "secret_vault/error.hpp"
#include "secret_vault/types.hpp"

namespace caldermoss::secret_vault::crypto {

// master.key: magic (8) + vault identifier (16) + AES-256 key (32).
inline constexpr std::size_t kKeyFileSize = 56;
inline constexpr std::string_view kKeyMagic = "CMVAULT1";
inline constexpr std::size_t kVaultIdSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

struct SealedValue {
  std::array<std::byte, kNonceSize> nonce{};
  std::vector<std::byte> ciphertext;  // encrypted bytes followed by the tag
};

class VaultKey {
 public:
  // A fresh key file image: magic, random identifier, random key. storage_io when the random
  // source fails.
  static std::expected<VaultKey, VaultError> generate();
  // Accepts the bytes of a key file: invalid_master_key for a wrong length or magic,
  // unsupported_format for another format version. Refused bytes are wiped.
  static std::expected<VaultKey, VaultError> from_file_bytes(secret::SecretBuffer bytes);
  // read_private of the file, then from_file_bytes.
  static std::expected<VaultKey, VaultError> load(const std::filesystem::path& path);

  VaultKey(VaultKey&&) noexcept = default;
  VaultKey& operator=(VaultKey&&) noexcept = default;

  // The 56 bytes of the key file.
  std::span<const std::byte> file_bytes() const { return bytes_.bytes(); }
  std::span<const std::byte, kVaultIdSize> vault_id() const;

  // The associated data of a value: [1,[id bytes],{"kind":..,"id":..},"name",revision].
  std::expected<std::string, VaultError> aad(const SecretScope& scope, std::string_view name,
                                             std::int64_t revision) const;
  std::expected<SealedValue, VaultError> encrypt(const SecretScope& scope, std::string_view name,
                                                 std::int64_t revision,
                                                 std::span<const std::byte> plaintext) const;
  std::expected<SealedValue, VaultError> encrypt(const SecretScope& scope, std::string_view name,
                                                 std::int64_t revision,
                                                 std::string_view plaintext) const;
  // corrupt_vault for a nonce that is not 12 bytes, any authentication failure and plaintext that
  // is not UTF-8.
  std::expected<SecretValue, VaultError> decrypt(const SecretScope& scope, std::string_view name,
                                                 std::int64_t revision,
                                                 std::span<const std::byte> nonce,
                                                 std::span<const std::byte> ciphertext) const;

 private:
  explicit VaultKey(secret::SecretBuffer bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::byte> aes_key() const { return bytes_.bytes().subspan(24); }

  secret::SecretBuffer bytes_;
};

// AES-256-GCM with a 12-byte nonce and the 16-byte tag appended. Sealing: invalid_master_key for
// key material of another length, storage_io when the cipher refuses. Opening: corrupt_vault for
// anything that does not authenticate.
std::expected<std::vector<std::byte>, VaultError> gcm_seal(std::span<const std::byte> key,
                                                           std::span<const std::byte> nonce,
                                                           std::span<const std::byte> aad,
                                                           std::span<const std::byte> plaintext);
std::expected<secret::SecretBuffer, VaultError> gcm_open(std::span<const std::byte> key,
                                                         std::span<const std::byte> nonce,
                                                         std::span<const std::byte> aad,
                                                         std::span<const std::byte> ciphertext);

}  // namespace caldermoss::secret_vault::crypto
