#pragma once

// Shared libraries that start-up does not need, loaded when first called instead of before main.
//
// cmake/LazyLibrary.cmake turns a library's list of the functions we call into stubs of the same
// names; a call site stays as it is. The first call into any of them loads the library once and
// points every stub at its function. Each library has a descriptor in a generated header
// ("lazy_library/curl.hpp" declares lazy_library::curl), to load it ahead of its first call:
//
//   lazy_library::preload(lazy_library::curl);
//
// A library that cannot be loaded, or lacks a listed function, ends the process with status 127
// and one line on standard error, as the dynamic loader does for a library it loads at start.

#include <cstddef>
#include <mutex>

namespace caldermoss::lazy_library {

struct Library {
  const char* soname = nullptr;
  const char* const* functions = nullptr;
  std::size_t count = 0;
  // One per function, read by its stub. Null where the library is linked the ordinary way.
  void** slots = nullptr;
  std::once_flag* once = nullptr;
  // Called with the library's handle once it is loaded and before any stub reaches it: the place
  // for a set-up that must come before the library's first call. Null when there is none.
  void (*loaded)(void* handle) noexcept = nullptr;
};

// Loads `library` now unless a call or another preload already has; waits for one in progress.
void preload(const Library& library) noexcept;

namespace detail {

// Called by a stub whose slot still points at the loader; `slot` is that stub's slot.
void resolve(const Library& library, void** slot) noexcept;

}  // namespace detail

}  // namespace caldermoss::lazy_library
