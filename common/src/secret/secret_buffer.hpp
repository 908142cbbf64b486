#pragma once

// Memory for secrets: keys, tokens, passwords, secret values.
//
// The bytes are zeroed whenever they are released: on destruction, clear(), a resize that moves
// them, and when the buffer is moved from (the source is left empty). Copies are explicit
// (clone()), comparison is constant-time, and there is no way to print or stream a secret or to
// turn it into a std::string by accident: reveal() names the one place the bytes are read.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace caldermoss::secret {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // `size` zero bytes.
  explicit SecretBuffer(std::size_t size);
  explicit SecretBuffer(std::span<const std::byte> bytes);
  static SecretBuffer copy_of(std::string_view bytes);
  // Copies `s` and zeroes its characters, so the secret ends up only here.
  static SecretBuffer take(std::string& s);

  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  SecretBuffer clone() const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::span<std::byte> bytes() { return {data_, size_}; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }
  // The bytes as characters, for handing a secret to an API that takes text.
  std::string_view reveal() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Grows with zero bytes or shrinks (zeroing the cut-off tail). When the storage moves, the old
  // storage is zeroed before it is freed.
  void resize(std::size_t size);
  // Room for at least `capacity` bytes, allocated exactly when it has to grow, so a buffer whose
  // size has a ceiling never holds more than it.
  void reserve(std::size_t capacity);
  std::size_t capacity() const { return capacity_; }
  void append(std::span<const std::byte> bytes);
  void append(std::string_view bytes);
  // Zeroes and frees the storage.
  void clear();

  // Constant-time in the contents; sizes that differ compare unequal.
  bool equals(std::span<const std::byte> other) const;
  bool equals(std::string_view other) const;
  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) {
    return a.equals(b.bytes());
  }

 private:
  void reserve_exactly(std::size_t capacity);

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Text that is a secret (an API key, a token). Same guarantees as SecretBuffer.
class SecretString {
 public:
  SecretString() = default;
  static SecretString copy_of(std::string_view text) {
    return SecretString(SecretBuffer::copy_of(text));
  }
  // Copies `s` and zeroes its characters.
  static SecretString take(std::string& s) { return SecretString(SecretBuffer::take(s)); }
  explicit SecretString(SecretBuffer bytes) : bytes_(std::move(bytes)) {}

  SecretString clone() const { return SecretString(bytes_.clone()); }

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view reveal() const { return bytes_.reveal(); }
  const SecretBuffer& buffer() const { return bytes_; }
  void clear() { bytes_.clear(); }

  bool equals(std::string_view other) const { return bytes_.equals(other); }
  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  SecretBuffer bytes_;
};

// Zeroes the characters of a plain string that held a secret (its whole capacity) and empties it,
// for text a library handed over as std::string.
void wipe(std::string& s);

}  // namespace caldermoss::secret
