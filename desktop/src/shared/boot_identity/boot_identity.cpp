/*
 * Reads the kernel's boot identifier from procfs and returns it in a checked, lower-case form.
 * read collects the raw bytes in a fixed buffer and passes them to parse, which strips NUL padding
 * and applies valid; current serves callers that need no error detail. System failures carry their
 * errno, malformed values a fixed text and 0.
 */
#include "shared/boot_identity/boot_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "digest/digest.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::boot_identity {
namespace {

constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

Error invalid() {
  return Error{ErrorKind::invalid_data, 0, std::string(kInvalidText)};
}

Error system_failure(int err) {
  return Error{ErrorKind::system, err, std::strerror(err)};
}

// Skips the hyphen slots unseen, so valid must check length and hyphens first. `digit` must be
// lower case, as just the text is folded.
bool all_same_ignoring_case(std::string_view text, char digit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      continue;
    if (text::ascii_lower(text[i]) != digit)
      return false;
  }
  return true;
}
}  // namespace

bool valid(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? text[i] != '-' : !digest::is_hex_digit(text[i]))
      return false;
  }
  // With groups of 8-4-4-4-12, the third starts at 8+1+4+1 = 14 (version) and the fourth at 14+4+1
  // = 19 (variant).
  if (text[14] < '1' || text[14] > '8')
    return false;
  const char variant = text::ascii_lower(text[19]);
  if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b')
    return false;
  return !all_same_ignoring_case(text, '0') && !all_same_ignoring_case(text, 'f');
}

std::expected<std::string, Error> parse(std::span<const char> value) {
  // The size is tested before trimming, so trailing NULs count towards the limit.
  if (value.size() > kQueryBufferSize)
    return std::unexpected(invalid());
  std::string_view text(value.data(), value.size());
  if (!text::is_valid_utf8(text))
    return std::unexpected(invalid());
  while (!text.empty() && text.back() == '\0')
    text.remove_suffix(1);
  if (text.empty() || !valid(text))
    return std::unexpected(invalid());
  return text::ascii_lower(text);
}

std::expected<std::string, Error> read() {
  const unique_fd::UniqueFd fd(::open(kBootIdPath, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(system_failure(errno));
  // One byte more than the buffer tells an over-long value from one that fits exactly.
  std::array<char, kQueryBufferSize + 2> buffer{};
  std::size_t length = 0;
  // A read may return fewer bytes than asked for, hence the loop. 128 value bytes and a newline
  // take 129 of the 130 places and parse sees 128; a full buffer leaves at least 129 and is
  // refused.
  while (length < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + length, buffer.size() - length);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(system_failure(errno));
    }
    if (n == 0)
      break;
    length += static_cast<std::size_t>(n);
  }
  // procfs ends the value with one newline; it is the file's record end, not part of the value.
  if (length > 0 && buffer[length - 1] == '\n')
    --length;
  return parse(std::span<const char>(buffer.data(), length));
}

std::optional<std::string> current() {
  auto identity = read();
  if (!identity)
    return std::nullopt;
  return std::move(*identity);
}

}  // namespace caldermoss::boot_identity
