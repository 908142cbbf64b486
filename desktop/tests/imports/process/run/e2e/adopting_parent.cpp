// adopting_parent [ADOPTER...] --child CHILD...: a parent that adopts what its child leaves
// behind. It takes over the orphans of its descendants, starts CHILD as its own child, and then
// becomes ADOPTER (which keeps adopting them: an exec does not undo it), or without one stays and
// reaps until nothing of its own is left. CHILD is killed when this process ends.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int main(int argc, char** argv) {
  int split = 1;
  while (split < argc && std::strcmp(argv[split], "--child") != 0)
    ++split;
  if (split + 1 >= argc || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    return 2;
  const pid_t child = ::fork();
  if (child < 0)
    return 2;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[split + 1], argv + split + 1);
    ::_exit(127);
  }
  if (split > 1) {
    argv[split] = nullptr;
    ::execv(argv[1], argv + 1);
    return 127;
  }
  for (;;) {
    if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR)
      return 0;
  }
}
