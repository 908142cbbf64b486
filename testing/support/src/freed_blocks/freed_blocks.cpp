/*
 * Counts heap blocks that still hold a watched value when they are freed. The replaced delete
 * operators hand each block to `look` before `free`, while its bytes are still readable; `watch`
 * sets the values and `stop` returns the count.
 */
#include "freed_blocks/freed_blocks.hpp"

#include <malloc.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace caldermoss::freed_blocks {
namespace {

// Fixed storage: the watch itself must not allocate.
std::array<std::string_view, 8> values_;
std::size_t count_ = 0;
std::atomic<bool> watching_{false};
std::atomic<int> found_{0};

void look(void* p) {
  if (!watching_.load() || p == nullptr)
    return;
  // The usable size can exceed the size asked for, so the slack at the end is searched too.
  const std::size_t size = malloc_usable_size(p);
  for (std::size_t i = 0; i < count_; ++i) {
    if (memmem(p, size, values_[i].data(), values_[i].size()) != nullptr) {
      found_.fetch_add(1);
      // A block counts once, however many values it holds.
      return;
    }
  }
}

}  // namespace

void watch(std::initializer_list<std::string_view> values) {
  // Off while the values change and on again last, so a delete does not search a half-written
  // list.
  watching_ = false;
  count_ = 0;
  for (const auto value : values) {
    if (count_ < values_.size())
      values_[count_++] = value;
  }
  found_ = 0;
  watching_ = true;
}

int stop() {
  watching_ = false;
  return found_.load();
}

}  // namespace caldermoss::freed_blocks

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like exhausted memory, so zero becomes one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
// The standard library's temporary buffers come from these.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
  caldermoss::freed_blocks::look(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  caldermoss::freed_blocks::look(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  caldermoss::freed_blocks::look(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  caldermoss::freed_blocks::look(p);
  std::free(p);
}
