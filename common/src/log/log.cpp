#include "log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace caldermoss::log {
namespace {

Level from_environment() {
  const char* value = std::getenv(std::string(kLevelEnv).c_str());
  return parse_level(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

std::atomic<Level>& threshold() {
  static std::atomic<Level> current{from_environment()};
  return current;
}

void append_escaped(std::string& out, std::string_view message) {
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
}

// Never destroyed: a thread may still write while the process exits.
detail::Sink& standard_error() {
  static auto* sink = new detail::Sink(STDERR_FILENO);
  return *sink;
}

void emit(std::string_view out) {
  std::string scratch;
  // Standard error being gone or full is nothing this process can report anywhere.
  (void)standard_error().write(detail::capped(out, scratch), kWriteBound);
}

}  // namespace

Level parse_level(std::optional<std::string_view> value) {
  if (!value)
    return kDefaultLevel;
  return named_enum::from_string<Level>(*value).value_or(kDefaultLevel);
}

Level level() {
  return threshold().load(std::memory_order_relaxed);
}

void set_level(Level at) {
  threshold().store(at, std::memory_order_relaxed);
}

bool enabled(Level at) {
  return at >= level();
}

void write(Level at, std::string_view message) {
  std::string out;
  out.reserve(message.size() + 10);
  out += '[';
  out += named_enum::to_string(at);
  out += "] ";
  append_escaped(out, message);
  out += '\n';
  emit(out);
}

void write_always(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 1);
  append_escaped(out, message);
  out += '\n';
  emit(out);
}

namespace detail {

std::string_view capped(std::string_view line, std::string& scratch) {
  if (line.size() <= kLineCap)
    return line;
  constexpr std::string_view kCut = "...\n";
  std::size_t cut = kLineCap - kCut.size();
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
    --cut;
  scratch.assign(line.substr(0, cut));
  scratch += kCut;
  return scratch;
}

struct Sink::State {
  enum class Kind : std::uint8_t { blocking, own, socket };
  std::timed_mutex mutex;
  // The file the descriptor named when it was last looked at, and how it is written.
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  Kind kind = Kind::blocking;
  int own = -1;
  // The last line found no room: the next does not wait for any.
  bool stalled = false;

  void forget() {
    if (own >= 0)
      ::close(own);
    own = -1;
    known = false;
  }

  bool look(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      forget();
      return false;
    }
    if (known && st.st_dev == dev && st.st_ino == ino)
      return true;
    forget();
    known = true;
    dev = st.st_dev;
    ino = st.st_ino;
    stalled = false;
    kind = Kind::blocking;
    if (S_ISSOCK(st.st_mode)) {
      kind = Kind::socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      // A description of our own, so that O_NONBLOCK changes nothing for the other holders. A
      // pipe then takes a line of at most PIPE_BUF bytes whole or not at all.
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (own >= 0)
        kind = Kind::own;
    }
    return true;
  }
};

Sink::Sink(int fd) : fd_(fd), state_(std::make_unique<State>()) {}

Sink::~Sink() {
  state_->forget();
}

bool Sink::write(std::string_view line, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + bound;
  std::unique_lock lock(state_->mutex, std::defer_lock);
  if (!lock.try_lock_until(until))
    return false;
  State& state = *state_;
  if (!state.look(fd_))
    return false;
  if (state.stalled)
    until = Clock::now();
  const int target = state.kind == State::Kind::own ? state.own : fd_;
  // Waits for room until `until`; false when none came.
  const auto room = [&] {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{target, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0)
        return (p.revents & (POLLERR | POLLNVAL)) == 0;
      if (ready == 0 || errno != EINTR)
        return false;
    }
  };
  std::string_view rest = line;
  while (!rest.empty()) {
    // A descriptor that can block is written only once it has room.
    if (state.kind == State::Kind::blocking && !room()) {
      state.stalled = true;
      return false;
    }
    const ssize_t n = state.kind == State::Kind::socket
                          ? ::send(target, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(target, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && state.kind != State::Kind::blocking) {
      if (room())
        continue;
      state.stalled = true;
      return false;
    }
    return false;
  }
  state.stalled = false;
  return true;
}

}  // namespace detail

}  // namespace caldermoss::log
