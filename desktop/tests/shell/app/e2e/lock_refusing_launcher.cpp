// Starts a program on what acts as a file system that refuses locks (an NFS home whose lock
// service is unreachable): every request for a lock of an open file fails with the errno given.
//   lock_refusing_launcher ERRNO -- PROGRAM ARG...
// Ends with 127 when the program cannot be started.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "test_support/refused_call.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    std::fputs("usage: lock_refusing_launcher ERRNO -- PROGRAM ARG...\n", stderr);
    return 127;
  }
  if (!caldermoss::test_support::refuse_system_call(__NR_fcntl, {{1, F_OFD_SETLK}},
                                                    std::atoi(argv[1]))) {
    std::perror("lock_refusing_launcher");
    return 127;
  }
  ::execv(argv[3], argv + 3);
  std::perror("lock_refusing_launcher");
  return 127;
}
