/*
 * Computes SHA-256 over one OpenSSL EVP context and turns bytes into hexadecimal text and back.
 * The one-shot and descriptor digests all run the incremental class: construct, update as often as
 * needed, finish once. The first EVP step that fails is kept in the state and later updates do
 * nothing, so errors surface in one place, the result of finish.
 */
#include "digest/digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "result/try.hpp"

namespace caldermoss::digest {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  const char* failed = nullptr;  // the first EVP step that failed
  // OpenSSL takes a null context here as nothing to do, so this also holds after a failed
  // allocation.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx)
    state_->failed = "EVP_MD_CTX_new";
  else if (EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    state_->failed = "EVP_DigestInit_ex";
}

// Defaulted here because the unique_ptr can delete State only where that type is complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  // The state is null after finish or after a move; such updates are dropped, and finish then
  // reports the error.
  if (!state_ || state_->failed || bytes.empty())
    return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1)
    state_->failed = "EVP_DigestUpdate";
}

void Sha256::update(std::string_view bytes) {
  update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<Sha256Digest, DigestError> Sha256::finish() {
  if (!state_)
    return std::unexpected(DigestError{"digest already finished"});
  // Taking the state out makes finish a one-time call and frees the context on every return below.
  auto state = std::move(state_);
  if (state->failed)
    return std::unexpected(DigestError{std::string(state->failed) + " failed"});
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state->ctx, out.data(), &length) != 1 || length != out.size())
    return std::unexpected(DigestError{"EVP_DigestFinal_ex failed"});
  return out;
}

std::expected<Sha256Digest, DigestError> sha256(std::span<const std::byte> bytes) {
  Sha256 d;
  d.update(bytes);
  return d.finish();
}

std::expected<Sha256Digest, DigestError> sha256(std::string_view bytes) {
  return sha256(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<Sha256Digest, DigestError> sha256_descriptor(
    int fd, const std::function<bool()>& before_chunk) {
  Sha256 d;
  std::array<std::byte, 64 * 1024> buffer{};
  for (;;) {
    if (before_chunk && !before_chunk())
      return std::unexpected(DigestError{"stopped"});
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read starts the pass again, so before_chunk is asked once more too.
      if (errno == EINTR)
        continue;
      return std::unexpected(DigestError{"read failed"});
    }
    if (n == 0)
      break;
    d.update(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return d.finish();
}

std::expected<std::string, DigestError> sha256_hex(std::string_view bytes) {
  CALDERMOSS_TRY(d, sha256(bytes));
  return hex(std::span<const unsigned char>(d));
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: 0xaf gives index 10, 'a', then index 15, 'f'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex(std::span<const std::byte> bytes) {
  return hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::vector<std::byte>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::nullopt;
  std::vector<std::byte> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // Checked before the shift, since -1 marks a character that is no digit. "7F" gives 7 and 15,
    // so 7 * 16 + 15 = 127.
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out[i] = static_cast<std::byte>((hi << 4) | lo);
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  // Empty text passes, so a caller that needs a certain length checks it separately.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

bool is_lower_uuid_layout(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text.substr(i, 1)))
      return false;
  }
  return true;
}

}  // namespace caldermoss::digest
