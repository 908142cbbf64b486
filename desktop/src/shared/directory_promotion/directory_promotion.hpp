#pragma once

// Moves one prepared directory into place for a caller outside the application. The caller names
// both parent directories and the source by path, device and inode; the move happens only when
// every one of them is exactly what it named, in one rename that never replaces anything. The
// exit status is the whole answer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace caldermoss::directory_promotion {

inline constexpr std::size_t kMaxRequestBytes = 131072;

enum Status : int {
  promoted = 0,
  refused = 1,             // bad input, a mismatch, an I/O error, or a failed check afterwards
  destination_exists = 2,  // before or at the rename
  cross_device = 3,
};

// Reads the request from `input` (at most kMaxRequestBytes) and carries it out.
int run(int input);

// A device or inode number as the request writes it: decimal digits after at most one `+`,
// within 64 bits. Anything else never matches.
std::optional<std::uint64_t> parse_number(std::string_view text);
bool verify_identity(std::string_view device, std::string_view inode, std::uint64_t actual_device,
                     std::uint64_t actual_inode);

}  // namespace caldermoss::directory_promotion
