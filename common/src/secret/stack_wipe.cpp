#include "secret/stack_wipe.hpp"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "registers/registers.hpp"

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
  registers::clear();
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
