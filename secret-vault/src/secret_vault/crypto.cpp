/*
 * Encrypts and decrypts vault values with AES-256-GCM, using a key held as the bytes of its key
 * file. A VaultKey comes from generate or, through load, from from_file_bytes, which checks the
 * format. Its encrypt and decrypt both rebuild the associated data from vault id, scope, name and
 * revision, so a value opens only for the place it was sealed for. The two gcm functions do the
 * cipher work on plain spans and keep the tag behind the encrypted body.
 */
#include "secret_vault/crypto.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "random/random.hpp"
#include "result/try.hpp"
#include "secret/stack_wipe.hpp"
#include "secret_vault/detail/json_text.hpp"
#include "secret_vault/filesystem.hpp"
#include "text/text.hpp"

namespace caldermoss::secret_vault::crypto {
namespace {

constexpr std::size_t kAesKeySize = 32;

// Lets the context be released on every return path, failed cipher calls included.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* u8(const std::byte* p) {
  return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* u8(std::byte* p) {
  return reinterpret_cast<unsigned char*>(p);
}

// OpenSSL takes lengths as int, so a larger size must be refused before the casts below could
// change its value.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s));
}

}  // namespace

std::expected<VaultKey, VaultError> VaultKey::generate() {
  secret::SecretBuffer bytes(kKeyFileSize);
  auto out = bytes.bytes();
  for (std::size_t i = 0; i < kKeyMagic.size(); ++i)
    out[i] = static_cast<std::byte>(kKeyMagic[i]);
  // One fill covers everything after the magic, so a new key file also gets a new random vault id.
  if (!random::fill(out.subspan(kKeyMagic.size())))
    return std::unexpected(VaultError::storage_io);
  return VaultKey(std::move(bytes));
}

std::expected<VaultKey, VaultError> VaultKey::from_file_bytes(secret::SecretBuffer bytes) {
  const std::string_view text = bytes.reveal();
  if (text.size() < kKeyMagic.size())
    return std::unexpected(VaultError::invalid_master_key);
  // Seven matching characters with a different eighth mean a key file of another format, reported
  // as unsupported. This must come before the next check, which would call the same file an
  // invalid key, and it ignores the total size because another format may have another length.
  if (text.starts_with(kKeyMagic.substr(0, 7)) && text[7] != kKeyMagic[7])
    return std::unexpected(VaultError::unsupported_format);
  if (text.size() != kKeyFileSize || !text.starts_with(kKeyMagic))
    return std::unexpected(VaultError::invalid_master_key);
  return VaultKey(std::move(bytes));
}

std::expected<VaultKey, VaultError> VaultKey::load(const std::filesystem::path& path) {
  CALDERMOSS_TRY(bytes, filesystem::read_private(path));
  return from_file_bytes(std::move(bytes));
}

// A view into the key's own buffer, usable only while that buffer lives.
std::span<const std::byte, kVaultIdSize> VaultKey::vault_id() const {
  return bytes_.bytes().subspan<8, kVaultIdSize>();
}

// Produces compact JSON text: the number 1, the id bytes, the scope, the name and the revision.
// For name API_KEY at revision 3 it ends in ,"API_KEY",3]. The exact text is authenticated, so a
// change in spacing, order or number format would make existing values fail to open. Writing the
// name as a JSON string keeps it from running into its neighbours.
std::expected<std::string, VaultError> VaultKey::aad(const SecretScope& scope,
                                                     std::string_view name,
                                                     std::int64_t revision) const {
  CALDERMOSS_TRY(scope_json, scope.serialized());
  std::string out;
  out.reserve(128);
  out += "[1,[";
  bool first = true;
  for (auto b : vault_id()) {
    if (!first)
      out += ',';
    first = false;
    // Bytes are written as unpadded decimal numbers: 0x0a becomes 10.
    out += std::to_string(std::to_integer<unsigned>(b));
  }
  out += "],";
  out += scope_json;
  out += ',';
  if (!detail::append_json_string(out, name))
    return std::unexpected(VaultError::invalid_input);
  out += ',';
  out += std::to_string(revision);
  out += ']';
  return out;
}

std::expected<SealedValue, VaultError> VaultKey::encrypt(const SecretScope& scope,
                                                         std::string_view name,
                                                         std::int64_t revision,
                                                         std::string_view plaintext) const {
  return encrypt(scope, name, revision, std::as_bytes(std::span(plaintext)));
}

std::expected<SealedValue, VaultError> VaultKey::encrypt(
    const SecretScope& scope, std::string_view name, std::int64_t revision,
    std::span<const std::byte> plaintext) const {
  SealedValue sealed;
  // Every call draws a new nonce, since GCM loses its protection when a nonce repeats under one
  // key. It is returned with the ciphertext because decrypt needs the same one.
  if (!random::fill(sealed.nonce))
    return std::unexpected(VaultError::storage_io);
  CALDERMOSS_TRY(aad_bytes, aad(scope, name, revision));
  CALDERMOSS_TRY_ASSIGN(sealed.ciphertext,
                        gcm_seal(aes_key(), sealed.nonce, bytes_of(aad_bytes), plaintext));
  return sealed;
}

std::expected<SecretValue, VaultError> VaultKey::decrypt(
    const SecretScope& scope, std::string_view name, std::int64_t revision,
    std::span<const std::byte> nonce, std::span<const std::byte> ciphertext) const {
  // The nonce comes from the caller here, so a wrong size is reported as corruption, not as bad
  // input.
  if (nonce.size() != kNonceSize)
    return std::unexpected(VaultError::corrupt_vault);
  CALDERMOSS_TRY(aad_bytes, aad(scope, name, revision));
  CALDERMOSS_TRY(plain, gcm_open(aes_key(), nonce, bytes_of(aad_bytes), ciphertext));
  // Runs on text that has already been authenticated. The byte overload of encrypt does not check
  // for UTF-8, so other bytes sealed through it are refused here.
  if (!text::is_valid_utf8(plain.reveal()))
    return std::unexpected(VaultError::corrupt_vault);
  return SecretValue(std::move(plain));
}

// The result is the body, as long as the plaintext, followed by the tag. An empty plaintext
// therefore gives the tag alone.
std::expected<std::vector<std::byte>, VaultError> gcm_seal(std::span<const std::byte> key,
                                                           std::span<const std::byte> nonce,
                                                           std::span<const std::byte> aad,
                                                           std::span<const std::byte> plaintext) {
  if (key.size() != kAesKeySize)
    return std::unexpected(VaultError::invalid_master_key);
  if (nonce.size() != kNonceSize || !fits_int(plaintext.size()) || !fits_int(aad.size()))
    return std::unexpected(VaultError::invalid_input);

  // The cipher's frames hold the key and the text: the wipe where the job ends reaches them.
  secret::note_stack_depth(secret::kLibraryCallBytes);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  std::vector<std::byte> out(plaintext.size() + kTagSize);
  // The associated-data update reports its own length; only the body's output counts below.
  int aad_len = 0;
  int len = 0;
  int final_len = 0;
  // The order matters: the cipher is chosen first, the nonce length is set before the nonce is
  // passed in, associated data goes in before the body, and the tag can be read only after the
  // final step. The null output pointer is what marks the first update as associated data.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key.data()), u8(nonce.data())) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &aad_len, u8(aad.data()),
                                         static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), u8(out.data()), &len, u8(plaintext.data()),
                         static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), u8(out.data()) + len, &final_len) != 1 ||
      static_cast<std::size_t>(len + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          u8(out.data() + plaintext.size())) != 1) {
    return std::unexpected(VaultError::storage_io);
  }
  return out;
}

// Reverses gcm_seal. A tag that does not match gives corrupt_vault, and so does a key of the right
// size that is not the one used for sealing.
std::expected<secret::SecretBuffer, VaultError> gcm_open(std::span<const std::byte> key,
                                                         std::span<const std::byte> nonce,
                                                         std::span<const std::byte> aad,
                                                         std::span<const std::byte> ciphertext) {
  if (key.size() != kAesKeySize)
    return std::unexpected(VaultError::invalid_master_key);
  // The minimum size keeps the subtraction below from wrapping. A ciphertext of exactly kTagSize
  // is allowed and has an empty body.
  if (nonce.size() != kNonceSize || ciphertext.size() < kTagSize || !fits_int(ciphertext.size()) ||
      !fits_int(aad.size()))
    return std::unexpected(VaultError::corrupt_vault);

  const std::size_t body = ciphertext.size() - kTagSize;
  // The tag is handed to OpenSSL through a mutable pointer; copy it rather than cast away const.
  std::array<unsigned char, kTagSize> tag{};
  for (std::size_t i = 0; i < kTagSize; ++i)
    tag[i] = std::to_integer<unsigned char>(ciphertext[body + i]);

  secret::note_stack_depth(secret::kLibraryCallBytes);
  // Filled before the tag has been checked. When the check fails, the buffer is dropped here and
  // the caller gets just the error.
  secret::SecretBuffer plain(body);
  std::array<unsigned char, 16> tail{};  // GCM writes nothing at the end; never past the buffer
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int aad_len = 0;
  // Stays 0 when the body is empty and its update is skipped, so the length comparison at the end
  // still holds.
  int len = 0;
  int final_len = 0;
  // The expected tag has to be set before the final step, because that step compares it and
  // decides whether the text is authentic.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key.data()), u8(nonce.data())) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len, u8(aad.data()),
                                         static_cast<int>(aad.size())) != 1) ||
      // A null output pointer would make OpenSSL take the bytes as associated data.
      (body != 0 && EVP_DecryptUpdate(ctx.get(), u8(plain.bytes().data()), &len,
                                      u8(ciphertext.data()), static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), tail.data(), &final_len) != 1 ||
      static_cast<std::size_t>(len + final_len) != body) {
    return std::unexpected(VaultError::corrupt_vault);
  }
  return plain;
}

}  // namespace caldermoss::secret_vault::crypto
