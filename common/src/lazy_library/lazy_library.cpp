#include "lazy_library/lazy_library.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace caldermoss::lazy_library {
namespace {

// Nothing here may allocate through a library that is half loaded, or wait on a lock that the
// failing call holds: one write, then the status the dynamic loader uses.
[[noreturn]] void fail(const std::string& text) noexcept {
  const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// `caller` names the function whose call loads the library; null for a preload.
void load(const Library& library, const char* caller) noexcept {
  if (library.slots == nullptr)
    return;
  std::call_once(*library.once, [&] {
    // Each lookup goes through this handle, so a library loaded only here is seen by no one else.
    void* handle = ::dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      fail(std::string("cannot load ") + library.soname +
           (caller != nullptr ? std::string(" for ") + caller : std::string()) + ": " +
           (why != nullptr ? why : "unknown error"));
    }
    if (library.loaded != nullptr)
      library.loaded(handle);
    for (std::size_t i = 0; i < library.count; ++i) {
      void* function = ::dlsym(handle, library.functions[i]);
      if (function == nullptr)
        fail(std::string(library.soname) + " has no function " + library.functions[i]);
      // Other threads jump through the slots without a lock; each sees the loader or the function.
      std::atomic_ref<void*>(library.slots[i]).store(function, std::memory_order_release);
    }
  });
}

}  // namespace

void preload(const Library& library) noexcept {
  load(library, nullptr);
}

namespace detail {

void resolve(const Library& library, void** slot) noexcept {
  load(library, library.functions[slot - library.slots]);
}

}  // namespace detail

}  // namespace caldermoss::lazy_library
