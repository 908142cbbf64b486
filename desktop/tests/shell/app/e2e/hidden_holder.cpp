// Holds a file open and keeps its open files to itself, as the app's helpers do by staying out of
// core dumps: hidden_holder ROLE FILE. ROLE is the first argument, which others may still read (a
// helper's flag, say). Says "held" once the file is open and hidden; ends when its standard input
// does.

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: hidden_holder ROLE FILE\n", stderr);
    return 2;
  }
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) {
    std::perror("hidden_holder");
    return 1;
  }
  if (::write(STDOUT_FILENO, "held\n", 5) != 5)
    return 1;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
