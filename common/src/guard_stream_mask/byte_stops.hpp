#pragma once

// Finds the next byte that needs a closer look, sixteen bytes at a time. SSE2 is part of every
// x86-64 processor, so the vector loop needs no check at run time; elsewhere, and for the last
// bytes before the end, the same set is looked up byte by byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace caldermoss::guard_stream_mask::detail {

class ByteStops {
 public:
  enum class Kind : std::uint8_t {
    high,    // bytes from 0x80, and where a value may begin
    string,  // inside a JSON string: '"', '\\', control bytes, bytes from 0x80, and where a
             // value may begin
    escape,  // what a JSON string writer escapes: '"', '\\' and control bytes
    value,   // only where a value may begin
  };
  using Pair = std::array<unsigned char, 2>;
  static constexpr std::size_t kVectorBytes = 16;

  ByteStops() = default;
  // Values begin with one of `pairs` (their first two bytes) or are one of `singles`.
  ByteStops(Kind kind, std::span<const Pair> pairs, std::span<const unsigned char> singles) {
    build(kind, pairs, singles);
  }
  // Built where it stays, never copied: a temporary on the stack would carry whatever old bytes
  // lay in its padding (a register save with a piece of a value) into the copy.
  ByteStops(const ByteStops&) = delete;
  ByteStops& operator=(const ByteStops&) = delete;

  // As the constructor, in place; the padding is zeroed with the rest.
  void build(Kind kind, std::span<const Pair> pairs, std::span<const unsigned char> singles) {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    kind_ = kind;
    mode_ = Mode::bytes;
    for (unsigned b = 0; b < 256; ++b) {
      const bool high = b >= 0x80;
      const bool special = b < 0x20 || b == '"' || b == '\\';
      table_[b] = kind == Kind::high     ? high
                  : kind == Kind::string ? high || special
                  : kind == Kind::escape ? special
                                         : false;
    }
    std::array<bool, 256> first{};
    std::size_t firsts = 0;
    auto add_first = [&](unsigned char b) {
      if (!table_[b] && !first[b]) {
        first[b] = true;
        if (firsts < kVectorBytes)
          splat_[firsts].fill(b);
        ++firsts;
      }
    };
    for (const auto b : singles)
      add_first(b);
    for (const auto& pair : pairs)
      add_first(pair[0]);
    // Few enough starts are compared two bytes at a time, so that a first byte alone does not
    // stop the scan; more of them by their first byte; too many cost more compared one by one
    // than looked up.
    std::size_t starts = 0;
    for (const auto b : singles)
      starts += table_[b] ? 0u : 1u;
    for (const auto& pair : pairs)
      starts += table_[pair[0]] ? 0u : 1u;
    if (starts == 0) {
      mode_ = Mode::firsts;
    } else if (starts <= kVectorBytes / 2) {
      mode_ = Mode::pairs;
      for (const auto b : singles) {
        if (!table_[b]) {
          pair_first_[count_].fill(b);
          single_[count_] = true;
          ++count_;
        }
      }
      for (const auto& pair : pairs) {
        if (!table_[pair[0]]) {
          pair_first_[count_].fill(pair[0]);
          pair_second_[count_].fill(pair[1]);
          ++count_;
        }
      }
    } else if (firsts <= kVectorBytes) {
      mode_ = Mode::firsts;
      count_ = firsts;
    }
    for (unsigned b = 0; b < 256; ++b)
      table_[b] = table_[b] || first[b];
  }

  bool stops_at(unsigned char b) const { return table_[b]; }

  // The bytes read by `block`.
  std::size_t block_reach() const { return mode_ == Mode::pairs ? kVectorBytes + 1 : kVectorBytes; }
  // Whether `block` may be used: sets of too many bytes are looked up byte by byte.
  bool has_blocks() const {
#if defined(__SSE2__)
    return mode_ != Mode::bytes;
#else
    return false;
#endif
  }
  // Every value begins with the same two bytes, the usual case for keys of one kind.
  bool one_pair() const {
    return mode_ == Mode::pairs && count_ == 1 && !single_[0];
  }
#if defined(__SSE2__)
  // One bit for each of the sixteen bytes at `p` where the scan would stop; `block_reach` bytes
  // must be readable there. With `kOnePair`, the caller has checked `one_pair`.
  template <Kind K, bool kOnePair = false>
  unsigned block(const char* p) const {
    if constexpr (kOnePair)
      return one_pair_bits<K>(p);
    if (mode_ == Mode::pairs)
      return block_bits<K, Mode::pairs>(p);
    return block_bits<K, Mode::firsts>(p);
  }
#endif

  // As find, for a set whose kind the caller knows: the loop for it alone.
  template <Kind K>
  const char* find_as(const char* p, const char* end) const {
#if defined(__SSE2__)
    if (mode_ == Mode::pairs)
      p = vector_find<K, Mode::pairs>(p, end);
    else if (mode_ == Mode::firsts)
      p = vector_find<K, Mode::firsts>(p, end);
#endif
    while (p != end && !table_[static_cast<unsigned char>(*p)])
      ++p;
    return p;
  }

  // The first byte of [p, end) in the set, or `end`. Where a value may begin, the scan stops at
  // least where its first byte is; the caller tells the rest.
  const char* find(const char* p, const char* end) const {
    switch (kind_) {
      case Kind::high:
        return find_as<Kind::high>(p, end);
      case Kind::string:
        return find_as<Kind::string>(p, end);
      case Kind::escape:
        return find_as<Kind::escape>(p, end);
      case Kind::value:
        return find_as<Kind::value>(p, end);
    }
    return end;
  }

 private:
  enum class Mode : std::uint8_t { bytes, firsts, pairs };
  using Lane = std::array<unsigned char, kVectorBytes>;
#if defined(__SSE2__)
  static __m128i load(const Lane& lane) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(lane.data()));
  }
#endif

#if defined(__SSE2__)
  template <Kind K>
  static __m128i kind_bits(__m128i v) {
    if constexpr (K == Kind::string) {
      // A signed compare below 0x20 takes the control bytes and every byte from 0x80.
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                          _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    } else if constexpr (K == Kind::escape) {
      const __m128i control =
          _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                          control);
    }
    return _mm_setzero_si128();
  }

  template <Kind K>
  unsigned one_pair_bits(const char* p) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i hit =
        _mm_or_si128(kind_bits<K>(v), _mm_and_si128(_mm_cmpeq_epi8(v, load(pair_first_[0])),
                                                    _mm_cmpeq_epi8(next, load(pair_second_[0]))));
    return movemask<K>(hit, v);
  }

  template <Kind K, Mode M>
  unsigned block_bits(const char* p) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = kind_bits<K>(v);
    const std::size_t count = count_;
    if constexpr (M == Mode::pairs) {
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      // The usual case, values that all begin alike, without the loop.
      if (count == 1 && !single_[0])
        return one_pair_bits<K>(p);
      for (std::size_t k = 0; k < count; ++k) {
        __m128i start = _mm_cmpeq_epi8(v, load(pair_first_[k]));
        if (!single_[k])
          start = _mm_and_si128(start, _mm_cmpeq_epi8(next, load(pair_second_[k])));
        hit = _mm_or_si128(hit, start);
      }
    } else {
      for (std::size_t k = 0; k < count; ++k)
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, load(splat_[k])));
    }
    return movemask<K>(hit, v);
  }

  template <Kind K>
  static unsigned movemask(__m128i hit, __m128i v) {
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr (K == Kind::high)
      bits |= static_cast<unsigned>(_mm_movemask_epi8(v));
    return bits;
  }

  // Whole blocks only: what is left for the byte loop is shorter than one.
  template <Kind K, Mode M>
  const char* vector_find(const char* p, const char* end) const {
    // Comparing pairs looks at the byte after each one.
    constexpr std::size_t reach = M == Mode::pairs ? kVectorBytes + 1 : kVectorBytes;
    while (static_cast<std::size_t>(end - p) >= reach) {
      if (const unsigned bits = block_bits<K, M>(p); bits != 0)
        return p + __builtin_ctz(bits);
      p += kVectorBytes;
    }
    return p;
  }
#endif

  Kind kind_ = Kind::high;
  Mode mode_ = Mode::bytes;
  std::array<bool, 256> table_{};
  alignas(16) std::array<Lane, kVectorBytes> splat_{};
  alignas(16) std::array<Lane, kVectorBytes / 2> pair_first_{};
  alignas(16) std::array<Lane, kVectorBytes / 2> pair_second_{};
  std::array<bool, kVectorBytes / 2> single_{};
  std::size_t count_ = 0;
};
static_assert(std::is_trivially_destructible_v<ByteStops>);

}  // namespace caldermoss::guard_stream_mask::detail
