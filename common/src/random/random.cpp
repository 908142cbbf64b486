#include "random/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "result/try.hpp"

namespace caldermoss::random {

std::expected<void, RandomError> fill(std::span<std::byte> out) {
  // The kernel's generator, which OpenSSL seeds from too: drawing here leaves OpenSSL's own
  // generator unset until something that needs OpenSSL itself runs, off the way to the first
  // launch. A call can return fewer bytes than asked (large requests, a signal).
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::getrandom(at, left, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::unexpected(RandomError{"the system random generator failed"});
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<secret::SecretString, RandomError> token(std::size_t length,
                                                       std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    return std::unexpected(RandomError{"the token alphabet must hold 1 to 256 characters"});
  }
  // Rejection sampling keeps every character equally likely.
  const auto n = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256u - (256u % n);
  secret::SecretBuffer result(length);
  auto out = result.bytes();
  std::size_t filled = 0;
  secret::SecretBuffer pool(64);
  while (filled < length) {
    CALDERMOSS_CHECK(fill(pool.bytes()));
    for (std::byte b : pool.bytes()) {
      const auto v = std::to_integer<unsigned>(b);
      if (v >= limit)
        continue;
      out[filled++] = static_cast<std::byte>(alphabet[v % n]);
      if (filled == length)
        break;
    }
  }
  return secret::SecretString(std::move(result));
}

std::expected<std::string, RandomError> uuid_v4() {
  std::array<std::byte, 16> bytes{};
  CALDERMOSS_CHECK(fill(bytes));
  bytes[6] = (bytes[6] & std::byte{0x0f}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3f}) | std::byte{0x80};
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out.push_back('-');
    const auto v = std::to_integer<unsigned>(bytes[i]);
    out.push_back(kLowerHex[v >> 4]);
    out.push_back(kLowerHex[v & 0x0f]);
  }
  return out;
}

}  // namespace caldermoss::random
