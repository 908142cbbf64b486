#pragma once

// An allocator for a standard container of our own that holds secret bytes: every block it gives
// back is zeroed first, the old block of a container that grows included. What a container keeps
// inside itself (a short string's own bytes) is its owner's to zero.

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>

namespace caldermoss::secret {

template <class T>
struct Zeroing {
  using value_type = T;
  Zeroing() = default;
  template <class U>
  Zeroing(const Zeroing<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ::explicit_bzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const Zeroing&, const Zeroing&) { return true; }
};

using ZeroingString = std::basic_string<char, std::char_traits<char>, Zeroing<char>>;

}  // namespace caldermoss::secret
