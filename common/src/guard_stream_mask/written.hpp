#pragma once

// Output written in place: room is made once, bytes are stored through a pointer, and the end
// is committed, so that the many short spans of a line cost no call each.

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "wiping_allocator/wiping_allocator.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace caldermoss::guard_stream_mask::detail {

// Most spans are names and words of a few bytes: copied in place, not by a call.
[[gnu::always_inline]] inline void copy_span(char* to, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

inline constexpr std::size_t kBlockSlack = 16;

// As copy_span, for spans of any length, sixteen bytes at a time: up to 15 bytes past the end
// are read from `from` and written to `to`, so both must have them, and what lands past the end
// must be as fit to be there as the rest.
[[gnu::always_inline]] inline void copy_blocks(char* to, const char* from, std::size_t n) {
#if defined(__SSE2__)
  for (std::size_t i = 0; i < n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
#else
  std::memcpy(to, from, n);
#endif
}

// Storage kept from line to line. A line is written here before its last check, so storage it
// outgrows, and the storage itself when it goes, is zeroed first; what was written past a failed
// line's start stays unread.
class Written {
 public:
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  const char* data() const { return buf_.data(); }
  char* data() { return buf_.data(); }
  char* room(std::size_t n) {
    if (buf_.size() - size_ < n)
      grow(n);
    return buf_.data() + size_;
  }
  void commit(const char* end) { size_ = static_cast<std::size_t>(end - buf_.data()); }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void put(const char* p, std::size_t n) {
    copy_span(room(n), p, n);
    size_ += n;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }

 private:
  void grow(std::size_t n) {
    wiping_allocator::ZeroingString bigger(std::max(buf_.size() * 2, size_ + n + 4096), '\0');
    std::memcpy(bigger.data(), buf_.data(), buf_.size());
    buf_.swap(bigger);
  }
  wiping_allocator::ZeroingString buf_;
  std::size_t size_ = 0;
};

}  // namespace caldermoss::guard_stream_mask::detail
