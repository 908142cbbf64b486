/*
 * Fills another process's pipe by reopening it through /proc and writing until no byte fits, then
 * returns exactly what went in, so that `whole_lines_after` can separate it from later output.
 */
#include "full_pipe/full_pipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace caldermoss::full_pipe {

std::optional<std::string> fill(pid_t pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // Being non-blocking ends the fill: a write to the full pipe fails with EAGAIN instead of
  // waiting.
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0)
    return std::nullopt;
  struct stat st {};
  if (::fstat(own, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(own);
    return std::nullopt;
  }
  std::string filler;
  // Pieces down to one byte: a pipe takes a small write into a page that a larger one would not.
  for (std::size_t piece = 4096; piece > 0; piece /= 2) {
    const std::string bytes(piece, 'z');
    for (;;) {
      const ssize_t n = ::write(own, bytes.data(), bytes.size());
      if (n > 0) {
        filler.append(bytes.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      break;
    }
  }
  ::close(own);
  return filler;
}

bool whole_lines_after(const std::string& filler, const std::string& read) {
  // The size test accepts a read with nothing after the filler, which ends in 'z' and not a
  // newline.
  return read.starts_with(filler) && (read.size() == filler.size() || read.ends_with('\n'));
}

}  // namespace caldermoss::full_pipe
