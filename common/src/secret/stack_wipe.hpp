#pragma once

// What copying a secret leaves outside every buffer. memcpy, memchr and their kind move the bytes
// through the vector registers and leave them there; the dynamic linker's resolver, run on the
// first call of each function through the PLT, saves every vector register on the stack, and so
// does the kernel when a signal arrives. Such a save sits in the stack below the frame that did
// the work, and stays there for as long as the thread does not go that deep again: a worker
// that then waits for a long job keeps it for the whole job.

#include <cstddef>

namespace caldermoss::secret {

inline constexpr std::size_t kStackWipeBytes = 128 * 1024;

// Zeroes the vector registers, then `bytes` of this thread's stack below the caller's frame (less
// when the stack has less room left). Called by the frame that began the work on secrets, once
// that work has returned and before the thread goes on to wait.
void wipe_stack_below(std::size_t bytes = kStackWipeBytes);

}  // namespace caldermoss::secret
