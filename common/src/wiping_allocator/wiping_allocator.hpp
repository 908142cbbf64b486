#pragma once

// The heap of the libraries that see secrets. libcurl keeps request lines, headers and small
// bodies in buffers of its own, and OpenSSL its records and cipher state; both free them without
// zeroing, so a token or a key they carried would outlive the exchange in freed memory. Both are
// handed an allocator here that zeroes every block before it goes back to the heap, also the old
// block of a block that grows.

#include <cstddef>

#include "secret/zeroing_allocator.hpp"

namespace caldermoss::wiping_allocator {

// The same for a standard container of our own that holds secret bytes.
using secret::Zeroing;
using secret::ZeroingString;

struct Installed {
  bool openssl = false;  // OpenSSL took the allocator: nothing of it had allocated before
  bool curl = false;     // libcurl is initialised (with the allocator, unless it was already)
};

// Runs once per process; every later call returns the first outcome, and a call while another
// thread is still installing waits for it. OpenSSL accepts an allocator only before its own first
// allocation: where it is loaded on its first call, loading it hands the allocator over, so no
// call can come first; where it is linked the ordinary way, `app` installs OpenSSL's half first
// thing in main. The HTTP clients call this in place of curl_global_init, so libcurl starts no
// other way.
Installed install();

// OpenSSL's half alone, once per process (loading OpenSSL where it loads late): what install()
// says in `openssl`.
bool install_openssl();

// Whether OpenSSL is loaded on its first call, and takes the allocator then.
bool openssl_loads_late();

// Hands OpenSSL the allocator while the lazy loader loads it, before anything of it can run.
extern "C" void caldermoss_wiping_allocator_openssl_loaded(void* handle) noexcept;

// The program's own heap on the same terms, for the executable's replacements of the global
// operator new and delete: a block from allocate() is zeroed by release() before it is freed.
void* allocate(std::size_t size) noexcept;
void release(void* block) noexcept;

}  // namespace caldermoss::wiping_allocator
