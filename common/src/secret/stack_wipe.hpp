#pragma once

// What copying a secret leaves outside every buffer. memcpy, memchr and their kind move the bytes
// through the vector registers and leave them there (glibc's AVX-512 variants in zmm16-31, which
// ordinary code never touches again, and their compare masks in k0-k7); a dynamic linker's
// first-call resolver saves every vector register on the stack, and so does the kernel when a
// signal arrives. Such a save sits in the stack below the frame that did the work, and stays
// there for as long as the thread does not go that deep again: a worker that then waits for a
// long job keeps it for the whole job.
//
// So the work on a secret ends by clearing the registers and zeroing the stack it used: from the
// frame that wipes down to the deepest point the work noted, and below that the room a register
// save and the calls made from there take (room_below_deepest). There is one way to do it, a
// StackReach made where the work begins, and no fixed size: what each wipe covers is
//
//   the stream masker   its pushes since the reader last rested, wiped before the reader waits
//                       for more output and when the mask ends (PendingWipe);
//   the vault worker    one job: the vault's calls, the database's and the cipher's;
//   the guarded launch  writing the guard child's first line and starting it;
//   the Docker run      the launch's copy of the project's values;
//   the Docker owner    reading its start-up line and making the launch from it.
//
// Each deep call of that work notes how far it went (note_stack_depth): the masker's recursive
// walks, every copy into a secret buffer, every JSON read and write, and the database's and the
// cipher's calls, with the stack the library they call may take below them.
//
// Work left by an exception (an allocation that fails) never reaches its wipe, and the throw goes
// deeper than anything noted: the allocator's frames, the unwinder's below them, and on a first
// throw the resolver's save of every register, still holding what the work copied. So a reach
// that ends by an exception wipes as it goes, down to its deepest point less that room too.

#include <cstddef>
#include <cstdint>
#include <exception>

namespace caldermoss::secret {

// The stack a call into a library may take below its caller, for note_stack_depth: one that
// recurses once per level of what it reads or writes (the JSON library), and one that does not
// recurse on its input (the database, the cipher). The sanitizer's frames have red zones.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kLibraryLevelBytes = 4096;
inline constexpr std::size_t kLibraryCallBytes = 64 * 1024;
#else
inline constexpr std::size_t kLibraryLevelBytes = 512;
inline constexpr std::size_t kLibraryCallBytes = 16 * 1024;
#endif
constexpr std::size_t library_levels(std::size_t levels) {
  return (levels + 2) * kLibraryLevelBytes;
}

// Zeroes the vector registers (all the processor has), the mask registers and the general-purpose
// registers a call may change. A few instructions: called at the end of every piece of work on a
// secret. Never inlined, so that no caller holds a live vector value across it.
[[gnu::noinline]] void clear_registers() noexcept;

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

// The wipe of work that an exception leaves, from the deepest point it noted: called on the way
// out, once the unwinder's frames below are dead.
[[gnu::noinline]] void wipe_thrown(std::uintptr_t deepest) noexcept;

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
// Left by an exception, it wipes before the exception goes on.
class StackReach {
 public:
  // `at_least`: how far below the mark the wipe goes whatever is noted.
  [[gnu::always_inline]] explicit StackReach(std::size_t at_least = 0) noexcept
      : outer_(detail::stack_low), exceptions_(std::uncaught_exceptions()) {
    detail::stack_low = detail::stack_pointer() - at_least;
  }
  [[gnu::always_inline]] ~StackReach() {
    if (std::uncaught_exceptions() > exceptions_) [[unlikely]]
      detail::wipe_thrown(detail::stack_low);
    if (outer_ < detail::stack_low)
      detail::stack_low = outer_;
  }
  StackReach(const StackReach&) = delete;
  StackReach& operator=(const StackReach&) = delete;

  // The deepest point noted so far.
  [[gnu::always_inline]] std::uintptr_t deepest() const noexcept { return detail::stack_low; }

  // Clears the registers and zeroes the stack the work used, down to the deepest point noted.
  [[gnu::always_inline]] void wipe() const noexcept {
    detail::wipe_down_to(detail::stack_low - detail::room_below_deepest());
  }

 private:
  std::uintptr_t outer_;
  int exceptions_;
};

// A wipe put off for work done in several calls on one thread, such as the pushes of one read:
// between them the secrets live in the worker's own memory anyway. Each call keeps how deep its
// reach went; the wipe, made where the work rests (before the thread waits, and when the work
// ends) zeroes from there down to the deepest of them. Nothing is zeroed on another thread.
class PendingWipe {
 public:
  // `dirty`: the call left a secret in a dead frame, so the stack is to be zeroed, not only the
  // registers cleared.
  [[gnu::always_inline]] void keep(const StackReach& reach, bool dirty) noexcept {
    if (!dirty)
      return;
    if (reach.deepest() < low_)
      low_ = reach.deepest();
    thread_ = &detail::stack_low;
  }
  // Clears the registers, and zeroes the stack kept since the last wipe.
  [[gnu::always_inline]] void wipe() noexcept {
    if (thread_ == &detail::stack_low)
      detail::wipe_down_to(low_ - detail::room_below_deepest());
    else
      clear_registers();
    low_ = UINTPTR_MAX;
    thread_ = nullptr;
  }

 private:
  std::uintptr_t low_ = UINTPTR_MAX;
  const std::uintptr_t* thread_ = nullptr;
};

// Clears the registers as it goes: the first member of an object that holds secrets, so that its
// destruction ends with them cleared, after all of its other members'.
struct ClearsRegistersLast {
  ~ClearsRegistersLast() { clear_registers(); }
};

}  // namespace caldermoss::secret
