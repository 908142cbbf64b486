#pragma once

// One media response: at most 4 MiB of a granted file as partial content, read on a blocking
// worker. Nothing may be cached, and a page of the application may read the range it got.

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/app.hpp"
#include "media/playback/grants/grants.hpp"

namespace caldermoss::media_playback::range {

inline constexpr std::uint64_t kMaxBody = std::uint64_t{4} << 20;

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

// The range a Range header asks of a file of `size` bytes (at least 1), before the 4 MiB cut;
// none for a malformed or unsatisfiable value.
std::optional<ByteRange> parse(std::string_view value, std::uint64_t size);

platform::Response empty(int status);
void with_page_access(platform::Response& response, const platform::SchemeRequest& request);

// Blocking: opens, reads and checks the file.
platform::Response respond(const AuthorizedFile& file, const platform::SchemeRequest& request);

}  // namespace caldermoss::media_playback::range
