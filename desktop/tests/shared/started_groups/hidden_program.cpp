// hidden_program FILE: hides its memory from its own user, as key agents do (not dumpable, so
// /proc/<pid>/environ reads only for root), goes into the background in a session of its own,
// writes its id to FILE ("<pid>\n", whole, by rename) and waits to be killed.

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return 2;
  const pid_t child = ::fork();
  if (child != 0)
    return child < 0 ? 1 : 0;
  ::setsid();
  const std::string file = argv[1];
  const std::string part = file + ".new";
  std::FILE* out = std::fopen(part.c_str(), "w");
  if (out == nullptr || std::fprintf(out, "%d\n", static_cast<int>(::getpid())) < 0 ||
      std::fclose(out) != 0 || std::rename(part.c_str(), file.c_str()) != 0)
    return 1;
  for (;;)
    ::pause();
}
