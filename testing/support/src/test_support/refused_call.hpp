#pragma once

// A system call that fails on purpose, as a kernel, a file system or a container would refuse it:
// a seccomp filter on the calling thread alone (and what it starts, across exec), for the rest of
// that thread's life.

#include <cstdint>
#include <initializer_list>

namespace caldermoss::test_support {

// An argument the call must carry to be refused, compared on its low 32 bits.
struct CallArgument {
  unsigned index = 0;
  std::uint32_t value = 0;
};

// Makes every call of system call `number` whose arguments all match `match` fail with `error`
// on this thread; every other call goes on. The thread gains no privileges from then on (which a
// filter needs). False, with errno, where the kernel refuses the filter.
bool refuse_system_call(long number, std::initializer_list<CallArgument> match, int error);

}  // namespace caldermoss::test_support
