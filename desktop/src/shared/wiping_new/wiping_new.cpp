// The program's global operator new and delete: every block is zeroed over all it can hold before
// it goes back to the heap. Containers of the standard library (the JSON lexer's token buffer
// among them) free what they held without clearing it, and no code of ours can reach them.
//
// Blocks come from malloc and go back through free, so under AddressSanitizer every heap check
// on those calls still holds; only its check that new pairs with delete (and new[] with delete[])
// is lost.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "wiping_allocator/wiping_allocator.hpp"

namespace {

using caldermoss::wiping_allocator::allocate;
using caldermoss::wiping_allocator::release;

void* aligned(std::size_t size, std::align_val_t alignment) noexcept {
  const auto align = static_cast<std::size_t>(alignment);
  if (size > SIZE_MAX - align)
    return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size == 0 ? align : (size + align - 1) / align * align);
  return std::aligned_alloc(align, rounded);
}

// As the standard asks: call the new-handler until it gives memory or gives up.
template <typename Allocate>
void* or_throw(Allocate&& attempt) {
  for (;;) {
    if (void* p = attempt())
      return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr)
      throw std::bad_alloc();
    handler();
  }
}

template <typename Allocate>
void* or_null(Allocate&& attempt) noexcept {
  try {
    return or_throw(attempt);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) {
  return or_throw([n] { return allocate(n); });
}
void* operator new[](std::size_t n) {
  return or_throw([n] { return allocate(n); });
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return or_null([n] { return allocate(n); });
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return or_null([n] { return allocate(n); });
}
void* operator new(std::size_t n, std::align_val_t a) {
  return or_throw([n, a] { return aligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return or_throw([n, a] { return aligned(n, a); });
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return or_null([n, a] { return aligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return or_null([n, a] { return aligned(n, a); });
}

void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
