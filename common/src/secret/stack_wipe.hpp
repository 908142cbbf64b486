#pragma once

// What copying a secret leaves outside every buffer. memcpy, memchr and their kind move the bytes
// through the vector registers and leave them there (glibc's AVX-512 variants in zmm16-31, which
// ordinary code never touches again); a dynamic linker's first-call resolver saves every vector
// register on the stack, and so does the kernel when a signal arrives. Such a save sits in the
// stack below the frame that did the work, and stays there for as long as the thread does not go
// that deep again: a worker that then waits for a long job keeps it for the whole job.
//
// So the work on a secret ends by clearing the registers, and, where it copied the secret around,
// by zeroing the stack it used: from a mark taken where it began down to the deepest point its
// deep calls noted, with room below that for the calls they made.

#include <cstddef>
#include <cstdint>

namespace caldermoss::secret {

inline constexpr std::size_t kStackWipeBytes = 128 * 1024;

// Zeroes the vector registers (all the processor has) and the general-purpose registers a call
// may change. A few instructions: called at the end of every piece of work on a secret.
void clear_registers() noexcept;

namespace detail {

// The lowest stack address noted since the innermost StackReach began.
extern constinit thread_local std::uintptr_t stack_low;

[[gnu::always_inline]] inline std::uintptr_t stack_pointer() noexcept {
#if defined(__x86_64__)
  std::uintptr_t sp;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  return sp;
#elif defined(__aarch64__)
  std::uintptr_t sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  return sp;
#else
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// `low`, raised where the stack ends above it less the margin the zeroing keeps from its end;
// UINTPTR_MAX when this thread's stack is not known.
std::uintptr_t floor_of_stack(std::uintptr_t low) noexcept;

// Room below the deepest noted point for what the calls made from there used: their frames,
// a resolver's or a signal's save of every register (as large as this processor's).
std::size_t room_below_deepest() noexcept;

// Zeroes this thread's stack from `low` up to the caller's stack pointer, saving nothing of its
// own on it.
extern "C" void caldermoss_secret_zero_stack_to(std::uintptr_t low) noexcept;

// Clears the registers, then zeroes the stack from `low` up to here.
[[gnu::always_inline]] inline void wipe_down_to(std::uintptr_t low) noexcept {
  low = floor_of_stack(low);
  clear_registers();
  caldermoss_secret_zero_stack_to(low);
}

}  // namespace detail

// Notes how deep the work has gone: called by its recursive and its deepest calls. `below` is
// stack further down that a call made from here may use unnoted (a library's own recursion).
[[gnu::always_inline]] inline void note_stack_depth(std::size_t below = 0) noexcept {
  const std::uintptr_t here = detail::stack_pointer() - below;
  if (here < detail::stack_low)
    detail::stack_low = here;
}

// The stack a piece of work on secrets uses. Made where the work begins, in the frame that will
// wipe; wipe() once the work has returned. A reach made inside another passes its depth on to it.
class StackReach {
 public:
  // `at_least`: how far below the mark the wipe goes whatever is noted.
  [[gnu::always_inline]] explicit StackReach(std::size_t at_least = 0) noexcept
      : outer_(detail::stack_low) {
    detail::stack_low = detail::stack_pointer() - at_least;
  }
  [[gnu::always_inline]] ~StackReach() {
    if (outer_ < detail::stack_low)
      detail::stack_low = outer_;
  }
  StackReach(const StackReach&) = delete;
  StackReach& operator=(const StackReach&) = delete;

  // Clears the registers and zeroes the stack the work used, down to the deepest point noted.
  [[gnu::always_inline]] void wipe() const noexcept {
    detail::wipe_down_to(detail::stack_low - detail::room_below_deepest());
  }

 private:
  std::uintptr_t outer_;
};

// Clears the registers as it goes: the first member of an object that holds secrets, so that its
// destruction ends with them cleared, after all of its other members'.
struct ClearsRegistersLast {
  ~ClearsRegistersLast() { clear_registers(); }
};

// Clears the registers, then zeroes `bytes` of this thread's stack below the caller (less when
// the stack has less room left). Called by the frame that began the work on secrets, once that
// work has returned and before the thread goes on to wait.
[[gnu::always_inline]] inline void wipe_stack_below(std::size_t bytes = kStackWipeBytes) noexcept {
  detail::wipe_down_to(detail::stack_pointer() - bytes);
}

}  // namespace caldermoss::secret
