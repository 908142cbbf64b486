#include "secret/stack_wipe.hpp"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <limits>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace caldermoss::secret {

constinit thread_local std::uintptr_t detail::stack_low =
    std::numeric_limits<std::uintptr_t>::max();

namespace {

// Kept clear of the stack's end, whatever a caller asks for.
constexpr std::size_t kEndMargin = 8 * 1024;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's frames have red zones, and its allocator walks the stack on every call.
constexpr std::size_t kCallsBelow = 64 * 1024;
#else
constexpr std::size_t kCallsBelow = 2 * 1024;
#endif

// What a throw takes below the frame that throws: the allocator's frames, the unwinder's (two
// contexts and a frame state per step, the search of the loaded objects' frame tables) and a
// first call's resolver saving every register. Measured at 2 to 5 KiB; zeroed on a throw only.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kThrowBelow = 64 * 1024;
#else
constexpr std::size_t kThrowBelow = 16 * 1024;
#endif

#if defined(__x86_64__)
// Outside the function that clears the others, which then need not be compiled for AVX-512.
[[gnu::target("avx512f")]] void clear_upper_vector_registers() noexcept {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
      // The mask registers hold which bytes a comparison matched; glibc's string functions
      // write theirs to k0 too.
      "kxorw %%k0, %%k0, %%k0\n\tkxorw %%k1, %%k1, %%k1\n\tkxorw %%k2, %%k2, %%k2\n\tkxorw %%k3, "
      "%%k3, %%k3\n\t"
      "kxorw %%k4, %%k4, %%k4\n\tkxorw %%k5, %%k5, %%k5\n\tkxorw %%k6, %%k6, %%k6\n\t"
      "kxorw %%k7, %%k7, %%k7" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
            "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "k0", "k1", "k2", "k3",
            "k4", "k5", "k6", "k7");
}

// What a resolver or the kernel saves of the registers: the XSAVE area of the features enabled.
std::size_t register_save_bytes() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) >= 0xD && __get_cpuid_count(0xD, 0, &eax, &ebx, &ecx, &edx))
    return ebx;
  return 1024;
}
#else
std::size_t register_save_bytes() {
  // aarch64: 32 vector registers of 16 bytes, and the general ones; SVE may have more.
  return 4096;
}
#endif

// This thread's stack, looked up once: for the main thread the lookup reads /proc/self/maps.
struct StackBounds {
  std::uintptr_t bottom = 0;
  std::uintptr_t top = 0;
  bool known = false;
};

const StackBounds& stack_bounds() {
  thread_local const StackBounds bounds = [] {
    StackBounds found;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
      return found;
    void* low = nullptr;
    std::size_t size = 0;
    found.known = ::pthread_attr_getstack(&attr, &low, &size) == 0 && size > kEndMargin;
    found.bottom = reinterpret_cast<std::uintptr_t>(low);
    found.top = found.bottom + size;
    ::pthread_attr_destroy(&attr);
    return found;
  }();
  return bounds;
}

}  // namespace

void clear_registers() noexcept {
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
  if (__builtin_cpu_supports("avx512f"))
    clear_upper_vector_registers();
  // The ones a call may change; the others hold the callers' values, restored on return.
  asm volatile(
      "xor %%eax, %%eax\n\txor %%ecx, %%ecx\n\txor %%edx, %%edx\n\txor %%esi, %%esi\n\t"
      "xor %%edi, %%edi\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\t"
      "xor %%r11d, %%r11d" ::
          : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc");
#elif defined(__aarch64__)
  asm volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0\n\t"
      "mov x9, xzr\n\tmov x10, xzr\n\tmov x11, xzr\n\tmov x12, xzr\n\tmov x13, xzr\n\t"
      "mov x14, xzr\n\tmov x15, xzr" ::
          : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20",
            "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31", "x9",
            "x10", "x11", "x12", "x13", "x14", "x15");
#endif
}

std::uintptr_t detail::floor_of_stack(std::uintptr_t low) noexcept {
  const StackBounds& stack = stack_bounds();
  if (!stack.known)
    return std::numeric_limits<std::uintptr_t>::max();
  return std::max(low, stack.bottom + kEndMargin);
}

std::size_t detail::room_below_deepest() noexcept {
  static const std::size_t room = kCallsBelow + register_save_bytes();
  return room;
}

void detail::wipe_thrown(std::uintptr_t deepest) noexcept {
  // The throw may have come from below the deepest point noted, by the calls made from there.
  const std::uintptr_t from = std::min(deepest, stack_pointer());
  const std::size_t below = room_below_deepest() + kThrowBelow;
  wipe_down_to(from > below ? from - below : 0);
}

}  // namespace caldermoss::secret

// Zeroes [low, the caller's stack pointer). Written out here, since a compiled function would
// push the registers it keeps on the very stack it is to zero, and leave them there.
#if defined(__CET__)
#define CALDERMOSS_BRANCH_TARGET "endbr64\n\t"
#else
#define CALDERMOSS_BRANCH_TARGET ""
#endif
#if defined(__x86_64__)
asm(".text\n\t"
    ".globl caldermoss_secret_zero_stack_to\n\t"
    ".type caldermoss_secret_zero_stack_to, @function\n"
    "caldermoss_secret_zero_stack_to:\n\t"
    ".cfi_startproc\n\t" CALDERMOSS_BRANCH_TARGET
    // Below the return address, down to low; rep stosb stores al from rdi, rcx times.
    "lea 0(%rsp), %rcx\n\t"
    "sub %rdi, %rcx\n\t"
    "jbe 1f\n\t"
    "xor %eax, %eax\n\t"
    "rep stosb\n"
    "1:\n\t"
    "xor %eax, %eax\n\t"
    "xor %ecx, %ecx\n\t"
    "xor %edi, %edi\n\t"
    "ret\n\t"
    ".cfi_endproc\n\t"
    ".size caldermoss_secret_zero_stack_to, .-caldermoss_secret_zero_stack_to\n\t"
    ".previous");
#elif defined(__aarch64__)
asm(".text\n\t"
    ".globl caldermoss_secret_zero_stack_to\n\t"
    ".type caldermoss_secret_zero_stack_to, %function\n"
    "caldermoss_secret_zero_stack_to:\n\t"
    ".cfi_startproc\n\t"
    "mov x1, sp\n\t"
    "and x0, x0, #~15\n\t"
    "cmp x0, x1\n\t"
    "b.hs 2f\n"
    "1:\n\t"
    "stp xzr, xzr, [x0], #16\n\t"
    "cmp x0, x1\n\t"
    "b.lo 1b\n"
    "2:\n\t"
    "mov x0, xzr\n\t"
    "mov x1, xzr\n\t"
    "ret\n\t"
    ".cfi_endproc\n\t"
    ".size caldermoss_secret_zero_stack_to, .-caldermoss_secret_zero_stack_to\n\t"
    ".previous");
#else
// Elsewhere the zeroing is a compiled function: what it keeps of the registers stays above it.
extern "C" [[gnu::noinline]] void caldermoss_secret_zero_stack_to(std::uintptr_t low) noexcept {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low + 1024 >= here)
    return;
  const std::size_t bytes = here - 1024 - low;
  auto* area = static_cast<unsigned char*>(__builtin_alloca(bytes));
  ::explicit_bzero(area, bytes);
  asm volatile("" : : "r"(area) : "memory");
}
#endif
