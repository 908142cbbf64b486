#pragma once

// The kernel's boot session identifier: a UUID text that stays the same until the machine
// restarts. Records stamped with it tell live work from work that a restart ended.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace caldermoss::boot_identity {

enum class ErrorKind {
  system,        // the system query failed; `system_error` holds its errno
  invalid_data,  // the value the system gave is not a boot identity
};

struct Error {
  ErrorKind kind = ErrorKind::invalid_data;
  int system_error = 0;
  std::string message;
};

inline constexpr std::string_view kInvalidText = "Invalid kernel boot identity";

// The system query is read into a buffer of this size; a longer value is invalid.
inline constexpr std::size_t kQueryBufferSize = 128;

// The identity (lower case) from the running kernel, queried afresh on every call.
std::expected<std::string, Error> read();

// True when `text` is a UUID of the accepted shape: 8-4-4-4-12 hexadecimal digits in either case,
// version 1 to 8, variant 8/9/a/b, and neither the all-zero nor the all-f identifier.
bool valid(std::string_view text);

// `read`, with any failure dropped.
std::optional<std::string> current();

// The checks `read` applies to the bytes the system returned: UTF-8, trailing NULs removed,
// the validity rule, then lower-cased. Exposed so the rules can be exercised on given bytes.
std::expected<std::string, Error> parse(std::span<const char> value);

}  // namespace caldermoss::boot_identity
