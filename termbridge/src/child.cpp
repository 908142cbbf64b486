#include "child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "child_signals/child_signals.hpp"

namespace caldermoss::termbridge {
namespace {

// Candidate program paths; only a freshly forked child writes here.
char g_candidate[4096];

constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kProgramHeaderSize = 56;
constexpr std::size_t kInterpreterMax = 256;
constexpr std::size_t kInterpreterArgsMax = 255;

template <typename T>
T load(const unsigned char* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

bool can_execute(const char* path) {
  return syscall(SYS_faccessat, AT_FDCWD, path, X_OK) == 0;
}

// The PATH entry of the child's own environment, value only.
const char* environment_path(char* const* envp) {
  for (char* const* entry = envp; *entry != nullptr; ++entry) {
    const char* e = *entry;
    if (std::strncmp(e, "PATH", 4) == 0 && e[4] == '=') {
      return e + 5;
    }
  }
  return nullptr;
}

// The program the refused start meant, found the way path search would have found it.
const char* resolve_program(const char* file, char* const* envp) {
  if (std::strchr(file, '/') != nullptr) {
    return file;
  }
  const char* path = environment_path(envp);
  if (path == nullptr) {
    return nullptr;
  }
  const std::size_t file_length = std::strlen(file);
  const char* segment = path;
  while (true) {
    const char* end = std::strchr(segment, ':');
    const std::size_t segment_length =
        end != nullptr ? static_cast<std::size_t>(end - segment) : std::strlen(segment);
    // An empty segment would mean the current directory; it is not searched.
    if (segment_length > 0 && segment_length + 1 + file_length <= sizeof(g_candidate) - 1) {
      std::memcpy(g_candidate, segment, segment_length);
      g_candidate[segment_length] = '/';
      std::memcpy(g_candidate + segment_length + 1, file, file_length);
      g_candidate[segment_length + 1 + file_length] = '\0';
      if (can_execute(g_candidate)) {
        return g_candidate;
      }
    }
    if (end == nullptr) {
      return nullptr;
    }
    segment = end + 1;
  }
}

bool seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) {
    return false;
  }
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
}

// Reads the PT_INTERP path of the 64-bit ELF file open on `fd` into `out`.
bool read_interpreter(int fd, char (&out)[kInterpreterMax]) {
  unsigned char header[kElfHeaderSize];
  if (read(fd, header, sizeof(header)) != static_cast<ssize_t>(sizeof(header))) {
    return false;
  }
  if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F' ||
      header[4] != 2) {
    return false;
  }
  const auto table = load<std::uint64_t>(header, 32);
  const auto entry_size = load<std::uint16_t>(header, 54);
  const auto entry_count = load<std::uint16_t>(header, 56);
  const std::size_t want = entry_size < kProgramHeaderSize ? entry_size : kProgramHeaderSize;
  for (std::uint16_t index = 0; index < entry_count; ++index) {
    const std::uint64_t step = std::uint64_t{index} * entry_size;
    if (table > UINT64_MAX - step || !seek_to(fd, table + step)) {
      continue;
    }
    unsigned char entry[kProgramHeaderSize];
    const ssize_t got = read(fd, entry, want);
    if (got < static_cast<ssize_t>(kProgramHeaderSize)) {
      continue;
    }
    if (load<std::uint32_t>(entry, 0) != 3) {
      continue;
    }
    const auto offset = load<std::uint64_t>(entry, 8);
    const auto size = load<std::uint64_t>(entry, 32);
    if (size < 1 || size > kInterpreterMax) {
      return false;
    }
    if (!seek_to(fd, offset)) {
      return false;
    }
    if (read(fd, out, size) != static_cast<ssize_t>(size)) {
      return false;
    }
    if (out[size - 1] != '\0') {
      if (size == kInterpreterMax) {
        return false;
      }
      out[size] = '\0';
    }
    return true;
  }
  return false;
}

}  // namespace

void close_inherited_descriptors() {
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
    return;
  }
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    for (int fd = 3; fd <= 255; ++fd) {
      close(fd);
    }
    return;
  }
  alignas(8) char buffer[1024];
  while (true) {
    const long got = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
    if (got <= 0) {
      break;
    }
    for (long at = 0; at < got;) {
      // d_ino (8), d_off (8), d_reclen (2), d_type (1), then the name.
      std::uint16_t record = 0;
      std::memcpy(&record, buffer + at + 16, sizeof(record));
      if (record == 0) {
        break;
      }
      const char* name = buffer + at + 19;
      long fd = 0;
      bool number = *name != '\0';
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || fd > INT_MAX / 10) {
          number = false;
          break;
        }
        fd = fd * 10 + (*p - '0');
      }
      if (number && fd >= 3 && fd <= INT_MAX && fd != dir) {
        close(static_cast<int>(fd));
      }
      at += record;
    }
  }
  close(dir);
}

void launch_program(const char* file, char* const* argv, char* const* envp) {
  execvpe(file, argv, envp);
  if (errno != EACCES) {
    return;
  }
  const char* program = resolve_program(file, envp);
  if (program == nullptr || !can_execute(program)) {
    return;
  }
  const int fd = open(program, O_RDONLY);
  if (fd < 0) {
    return;
  }
  char interpreter[kInterpreterMax];
  const bool found = read_interpreter(fd, interpreter);
  close(fd);
  if (!found) {
    return;
  }
  char* arguments[kInterpreterArgsMax + 3];
  std::size_t n = 0;
  arguments[n++] = argv[0];
  arguments[n++] = const_cast<char*>(program);
  for (std::size_t i = 1; argv[i] != nullptr && i <= kInterpreterArgsMax; ++i) {
    arguments[n++] = argv[i];
  }
  arguments[n] = nullptr;
  syscall(SYS_execve, interpreter, arguments, envp);
}

void run_child(const ChildPlan& plan) {
  // Every signal is still blocked from the fork, so no handler of the parent's runtime runs here.
  child_signals::restore_default_signals();
  if (chdir(plan.cwd) != 0) {
    _exit(1);
  }
  if (plan.gid >= 0 && setgid(static_cast<gid_t>(plan.gid)) != 0) {
    _exit(1);
  }
  if (plan.uid >= 0 && setuid(static_cast<uid_t>(plan.uid)) != 0) {
    _exit(1);
  }
  close_inherited_descriptors();
  launch_program(plan.file, plan.argv, plan.envp);
  _exit(1);
}

}  // namespace caldermoss::termbridge
