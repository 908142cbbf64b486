#include "wiping_allocator/wiping_allocator.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lazy_library/crypto.hpp"
#include "lazy_library/curl.hpp"

namespace caldermoss::wiping_allocator {

// malloc_usable_size covers every byte the block can hold, so nothing of it stays behind.
void release(void* block) noexcept {
  if (block == nullptr)
    return;
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}

void* allocate(std::size_t size) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

namespace {

// Never realloc: a block that moved would leave its old bytes in the heap unzeroed.
void* grow(void* block, std::size_t size) {
  if (block == nullptr)
    return std::malloc(size);
  if (size == 0) {
    release(block);
    return nullptr;
  }
  const std::size_t held = malloc_usable_size(block);
  if (size <= held)
    return block;
  void* fresh = std::malloc(size);
  if (fresh == nullptr)
    return nullptr;
  std::memcpy(fresh, block, held);
  release(block);
  return fresh;
}

void* curl_malloc(std::size_t size) {
  return std::malloc(size);
}
void curl_free(void* block) {
  release(block);
}
void* curl_realloc(void* block, std::size_t size) {
  return grow(block, size);
}
char* curl_strdup(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr)
    std::memcpy(copy, text, n);
  return copy;
}
void* curl_calloc(std::size_t count, std::size_t size) {
  return std::calloc(count, size);
}

void* ssl_malloc(std::size_t size, const char*, int) {
  return std::malloc(size);
}
void* ssl_realloc(void* block, std::size_t size, const char*, int) {
  return grow(block, size);
}
void ssl_free(void* block, const char*, int) {
  release(block);
}

// What OpenSSL answered when it was handed the allocator at its load: 0 not yet, 1 taken, 2
// refused.
std::atomic<int> taken_at_load{0};

}  // namespace

extern "C" void caldermoss_wiping_allocator_openssl_loaded(void* handle) noexcept {
  // Called while the library is being loaded, before any stub reaches it: its own function is
  // looked up here, since a call through the stub would wait for this very load.
  using SetMemFunctions =
      int (*)(decltype(&ssl_malloc), decltype(&ssl_realloc), decltype(&ssl_free));
  const auto set = reinterpret_cast<SetMemFunctions>(::dlsym(handle, "CRYPTO_set_mem_functions"));
  const bool took = set != nullptr && set(&ssl_malloc, &ssl_realloc, &ssl_free) == 1;
  // Where each shared module loads it for itself, a later load finds it taken already.
  int before = 0;
  if (took)
    taken_at_load.store(1, std::memory_order_release);
  else
    (void)taken_at_load.compare_exchange_strong(before, 2, std::memory_order_acq_rel);
}

namespace {

bool hand_over_to_openssl() {
  // Linked the ordinary way, OpenSSL is there from the start and takes the allocator here.
  if (lazy_library::crypto.slots == nullptr)
    return CRYPTO_set_mem_functions(&ssl_malloc, &ssl_realloc, &ssl_free) == 1;
  lazy_library::preload(lazy_library::crypto);
  return taken_at_load.load(std::memory_order_acquire) == 1;
}

}  // namespace

bool install_openssl() {
  static const bool installed = hand_over_to_openssl();
  return installed;
}

bool openssl_loads_late() {
  return lazy_library::crypto.slots != nullptr;
}

Installed install() {
  // OpenSSL first: libcurl's start-up initialises it and allocates through it.
  const bool openssl = install_openssl();
  static const bool curl = [] {
    lazy_library::preload(lazy_library::curl);
    return curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_malloc, &curl_free, &curl_realloc,
                                &curl_strdup, &curl_calloc) == CURLE_OK;
  }();
  return {openssl, curl};
}

}  // namespace caldermoss::wiping_allocator
