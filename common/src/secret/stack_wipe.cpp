#include "secret/stack_wipe.hpp"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <cstdint>

namespace caldermoss::secret {
namespace {

// Room below this frame for the wipe's own calls.
constexpr std::size_t kMargin = 16 * 1024;

void zero_vector_registers() {
#if defined(__x86_64__)
  // vzeroall clears all of ymm0-15 (and zmm0-15); without AVX only the xmm registers exist.
  if (__builtin_cpu_supports("avx")) {
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  }
  // glibc's string functions use ymm16-31 where AVX-512 is there; vzeroall does not reach them.
  if (__builtin_cpu_supports("avx512f")) {
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
            : "memory");
  }
#elif defined(__aarch64__)
  asm volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0" ::
          : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20",
            "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
#endif
}

// This thread's stack, looked up once: for the main thread the lookup reads /proc/self/maps.
struct StackBounds {
  std::uintptr_t bottom = 0;
  std::size_t size = 0;
  bool known = false;
};

const StackBounds& stack_bounds() {
  thread_local const StackBounds bounds = [] {
    StackBounds found;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
      return found;
    void* low = nullptr;
    found.known = ::pthread_attr_getstack(&attr, &low, &found.size) == 0;
    found.bottom = reinterpret_cast<std::uintptr_t>(low);
    ::pthread_attr_destroy(&attr);
    return found;
  }();
  return bounds;
}

// How much of the stack lies below `frame`, less the margin; 0 when that cannot be told.
std::size_t room_below(const void* frame) {
  const StackBounds& stack = stack_bounds();
  const auto here = reinterpret_cast<std::uintptr_t>(frame);
  if (!stack.known || here < stack.bottom + kMargin || here > stack.bottom + stack.size)
    return 0;
  return here - stack.bottom - kMargin;
}

[[gnu::noinline]] void zero_below(std::size_t bytes) {
  // The wipe's own frame: everything below the caller down to `bytes` from here.
  auto* area = static_cast<unsigned char*>(__builtin_alloca(bytes));
  ::explicit_bzero(area, bytes);
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

void wipe_stack_below(std::size_t bytes) {
  // The registers go first, so that no call made below saves them again.
  zero_vector_registers();
  bytes = std::min(bytes, room_below(__builtin_frame_address(0)));
  if (bytes != 0)
    zero_below(bytes);
}

}  // namespace caldermoss::secret
