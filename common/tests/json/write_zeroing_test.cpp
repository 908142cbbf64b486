// Every heap block freed while a value is written as JSON is looked at for a secret member's
// value, as it stands and as JSON escapes it: none may still hold it.

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/secret_text.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

namespace {

// Long enough that no copy fits inside a string object; the quote makes its JSON form differ.
constexpr std::string_view kSecret = "sk-write-7Hq2mZ0pLw9xV3cN8b\"R4tY6uJ1kE5sD";
constexpr std::string_view kEscaped = "sk-write-7Hq2mZ0pLw9xV3cN8b\\\"R4tY6uJ1kE5sD";

std::atomic<bool> watching{false};
std::atomic<int> found{0};

void look(void* p) {
  if (!watching.load() || p == nullptr)
    return;
  const std::size_t size = malloc_usable_size(p);
  if (memmem(p, size, kSecret.data(), kSecret.size()) != nullptr ||
      memmem(p, size, kEscaped.data(), kEscaped.size()) != nullptr)
    found.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
  look(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  look(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  look(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  look(p);
  std::free(p);
}

namespace caldermoss::json {
namespace {

TEST(WriteZeroing, TheTextGrowsAndIsEscapedWithoutLeavingTheValueInFreedBlocks) {
  // Members around the secret make the text grow past it more than once.
  Value value = Value::object();
  value["before"] = std::string(100, 'b');
  value["token"] = std::string(kSecret);
  value["after"] = std::string(600, 'a');
  for (const bool pretty : {false, true}) {
    found = 0;
    watching = true;
    {
      auto text = pretty ? write_pretty(value, 2) : write(value);
      ASSERT_TRUE(text);
      EXPECT_NE(text->find(kEscaped), std::string::npos);
      secret::wipe(*text);
    }
    watching = false;
    EXPECT_EQ(found.load(), 0) << (pretty ? "pretty" : "compact");
  }
  wipe_strings(value);
}

}  // namespace
}  // namespace caldermoss::json
