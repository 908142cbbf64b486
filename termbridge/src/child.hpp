#pragma once

// What the freshly forked child does before its program runs. Everything here is safe to call
// between fork and exec: no allocation, no locks, raw system calls where the C library's
// wrappers are not.

namespace caldermoss::termbridge {

struct ChildPlan {
  const char* cwd;
  int uid;  // negative: keep the inherited user
  int gid;  // negative: keep the inherited group
  const char* file;
  char* const* argv;
  char* const* envp;
};

// Prepares the child and starts its program; ends the child with status 1 on any failure.
[[noreturn]] void run_child(const ChildPlan& plan);

// Closes every descriptor from 3 upward.
void close_inherited_descriptors();

// Starts `file` with path search; when that is refused with EACCES, starts the program's own
// ELF interpreter on it. Returns only when neither route worked.
void launch_program(const char* file, char* const* argv, char* const* envp);

}  // namespace caldermoss::termbridge
