// Starts a program with some signals blocked, as a launcher that blocked them for itself (a
// Python program, a service wrapper) passes its mask on through exec:
//   blocked_launcher SIGNAL... -- PROGRAM ARG...
// Each SIGNAL is a number. Ends with 127 when the program cannot be started.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  sigset_t blocked;
  sigemptyset(&blocked);
  int at = 1;
  for (; at < argc && std::string_view(argv[at]) != "--"; ++at)
    sigaddset(&blocked, std::atoi(argv[at]));
  if (at + 1 >= argc) {
    std::fputs("usage: blocked_launcher SIGNAL... -- PROGRAM ARG...\n", stderr);
    return 127;
  }
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  ::execv(argv[at + 1], argv + at + 1);
  std::perror("blocked_launcher");
  return 127;
}
