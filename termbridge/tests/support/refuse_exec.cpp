// Refuses every execvpe as a noexec or policy-restricted system would.
#include <errno.h>

extern "C" __attribute__((visibility("default"))) int execvpe(const char*, char* const[],
                                                              char* const[]) {
  errno = EACCES;
  return -1;
}
