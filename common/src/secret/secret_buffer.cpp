/*
 * Keeps secret bytes in one heap block that is cleansed before it is freed. Construction and
 * copying fill the buffer through append or resize, and growth goes through reserve_exactly, which
 * swaps the block. Moves hand over pointer, size and capacity together, so a block has one owner.
 */
#include "secret/secret_buffer.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "secret/stack_wipe.hpp"

namespace caldermoss::secret {

namespace {

// OPENSSL_cleanse is used because a plain memset just before a free may be optimised away. The
// guard admits the null pointer of an empty buffer.
void wipe(std::byte* p, std::size_t n) {
  if (p != nullptr && n != 0)
    OPENSSL_cleanse(p, n);
}

}  // namespace

SecretBuffer::SecretBuffer(std::size_t size) {
  resize(size);
}

SecretBuffer::SecretBuffer(std::span<const std::byte> bytes) {
  append(bytes);
}

SecretBuffer SecretBuffer::copy_of(std::string_view bytes) {
  SecretBuffer b;
  b.append(bytes);
  return b;
}

SecretBuffer SecretBuffer::take(std::string& s) {
  SecretBuffer b = copy_of(s);
  wipe(reinterpret_cast<std::byte*>(s.data()), s.size());
  s.clear();
  return b;
}

SecretBuffer::~SecretBuffer() {
  clear();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this test a self-move would clear the value before taking it.
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer SecretBuffer::clone() const {
  return SecretBuffer(bytes());
}

// `capacity` must be at least size_. The allocation comes first, so if it throws the buffer keeps
// its old contents.
void SecretBuffer::reserve_exactly(std::size_t capacity) {
  // A fresh allocation and an explicit copy: realloc could leave the old bytes behind unzeroed.
  auto* fresh = static_cast<std::byte*>(::operator new(capacity));
  if (size_ != 0)
    std::memcpy(fresh, data_, size_);
  wipe(data_, capacity_);
  ::operator delete(data_);
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBuffer::resize(std::size_t size) {
  // With capacity 32, a size of 33 allocates 64 and a size of 100 allocates exactly 100.
  if (size > capacity_)
    reserve_exactly(std::max(size, capacity_ * 2));
  // Bytes past size_ can be uninitialised after a new allocation, so growth zeroes them.
  if (size > size_) {
    std::memset(data_ + size_, 0, size - size_);
  } else {
    wipe(data_ + size, size_ - size);
  }
  size_ = size;
}

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity > capacity_)
    reserve_exactly(capacity);
}

void SecretBuffer::append(std::span<const std::byte> bytes) {
  if (bytes.empty())
    return;
  // Every copy of a secret comes through here: the wipe where its work ends reaches this deep.
  note_stack_depth();
  const std::size_t old = size_;
  resize(size_ + bytes.size());
  std::memcpy(data_ + old, bytes.data(), bytes.size());
}

void SecretBuffer::append(std::string_view bytes) {
  append(std::as_bytes(std::span(bytes)));
}

void SecretBuffer::clear() {
  wipe(data_, capacity_);
  ::operator delete(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool SecretBuffer::equals(std::span<const std::byte> other) const {
  if (other.size() != size_)
    return false;
  // An empty buffer may have a null data_, so it never reaches the comparison.
  if (size_ == 0)
    return true;
  return CRYPTO_memcmp(data_, other.data(), size_) == 0;
}

bool SecretBuffer::equals(std::string_view other) const {
  return equals(std::as_bytes(std::span(other)));
}

void wipe(std::string& s) {
  // Bytes between the size and the capacity may still hold an earlier, longer value.
  s.resize(s.capacity());
  // Resizing to the capacity does not reallocate, so this covers the same block the secret was in.
  wipe(reinterpret_cast<std::byte*>(s.data()), s.size());
  s.clear();
}

}  // namespace caldermoss::secret
