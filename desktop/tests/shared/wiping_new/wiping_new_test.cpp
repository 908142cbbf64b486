// With the application's operator new and delete, reading a document whose last value is a secret
// leaves no freed heap block holding that value. The blocks are watched through the sanitizer's
// free hook, which sees each one before the heap takes it back.

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/secret_text.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

extern "C" {
// Present only in a sanitizer build; without one the test has nothing to watch with.
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));
__attribute__((weak)) std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

// The tail is what the lexer's token buffer keeps of a document's last string.
constexpr std::string_view kTail = "Zq8Lw3Vn6Tb1Xr5Hd";

std::atomic<bool> watching{false};
std::atomic<int> found{0};

void on_free(const volatile void* block) {
  if (!watching.load() || block == nullptr)
    return;
  const void* p = const_cast<const void*>(block);
  if (memmem(p, __sanitizer_get_allocated_size(block), kTail.data(), kTail.size()) != nullptr)
    found.fetch_add(1);
}

// The runtime takes a pair of hooks or none.
void on_malloc(const volatile void*, std::size_t) {}

int freed_copies_while(auto&& work) {
  found = 0;
  watching = true;
  work();
  watching = false;
  return found.load();
}

class WipingNew : public ::testing::Test {
 protected:
  void SetUp() override {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr)
      GTEST_SKIP() << "needs the sanitizer's free hook";
    static const bool installed = [] {
      return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    }();
    ASSERT_TRUE(installed);
  }
};

TEST_F(WipingNew, TheHookSeesACopyFreedAsItStands) {
  EXPECT_EQ(freed_copies_while([] {
              void* p = std::malloc(kTail.size());
              std::memcpy(p, kTail.data(), kTail.size());
              std::free(p);
            }),
            1);
}

TEST_F(WipingNew, EveryFormOfDeleteZeroesTheBlock) {
  constexpr std::size_t n = 64;
  constexpr std::align_val_t wide{64};
  const struct {
    const char* name;
    void* (*make)();
    void (*drop)(void*);
  } forms[] = {
      {"plain", [] { return operator new(n); }, [](void* p) { operator delete(p); }},
      {"sized", [] { return operator new(n); }, [](void* p) { operator delete(p, n); }},
      {"array", [] { return operator new[](n); }, [](void* p) { operator delete[](p); }},
      {"nothrow", [] { return operator new(n, std::nothrow); },
       [](void* p) { operator delete(p, std::nothrow); }},
      {"aligned", [] { return operator new(n, wide); }, [](void* p) { operator delete(p, wide); }},
      {"aligned array", [] { return operator new[](n, wide); },
       [](void* p) { operator delete[](p, n, wide); }},
  };
  for (const auto& form : forms) {
    void* p = form.make();
    ASSERT_NE(p, nullptr) << form.name;
    std::memcpy(p, kTail.data(), kTail.size());
    EXPECT_EQ(freed_copies_while([&] { form.drop(p); }), 0) << form.name;
  }
}

TEST_F(WipingNew, AnAlignedRequestTooLargeToRoundUpFails) {
  constexpr std::align_val_t wide{64};
  // Hidden from the compiler, which refuses a constant this large.
  const volatile std::size_t huge = SIZE_MAX - 1;
  EXPECT_EQ(operator new(huge, wide, std::nothrow), nullptr);
  EXPECT_THROW(static_cast<void>(operator new[](huge, wide)), std::bad_alloc);
}

TEST_F(WipingNew, ReadingADocumentThatEndsWithASecretLeavesNoFreedCopy) {
  const std::string secret = std::string("sk-read-4Pf7Ky2Mc9Gs0Jw\\\"") + std::string(kTail);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"last member", R"({"token":")" + secret + R"("})"},
      {"after others", R"({"n":1,"list":[true,null],"token":")" + secret + R"("})"},
      {"last element", R"(["a",")" + secret + R"("])"},
      {"the whole document", "\"" + secret + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(freed_copies_while([&] {
                std::string text = c.text;
                auto value = caldermoss::json::parse(text);
                ASSERT_TRUE(value) << c.name;
                caldermoss::json::wipe_strings(*value);
                caldermoss::secret::wipe(text);
              }),
              0)
        << c.name;
  }
}

}  // namespace
