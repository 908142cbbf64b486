#include "log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "threads/threads.hpp"
#include "unique_fd/unique_fd.hpp"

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

std::string always_line(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 1);
  append_escaped(out, message);
  out += '\n';
  return out;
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

void standard_error_changed() {
  standard_error().changed();
}

void write_always(std::string_view message) {
  emit(always_line(message));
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

namespace {

using Clock = std::chrono::steady_clock;

// The end of one call's bound, read from the clock only once something may wait: a line to a file
// waits for nothing and costs its write alone.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound) : bound_(bound) {}
  Clock::time_point at() {
    if (!at_)
      at_ = Clock::now() + bound_;
    return *at_;
  }

 private:
  std::chrono::milliseconds bound_;
  std::optional<Clock::time_point> at_;
};

bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
  return true;
}

// Waits for room on `fd` until `until`; false when none came.
bool room(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0)
      return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

// Lines to a descriptor that only a blocking write reaches, written on a thread of their own.
// The thread holds one line at a time; while it does, the descriptor takes nothing else.
struct Writer {
  std::mutex mutex;
  std::condition_variable changed;
  unique_fd::UniqueFd fd;  // a duplicate: the caller's number may come to name something else
  std::string line;        // the thread's alone while `busy`
  bool busy = false;
  bool closing = false;
  std::uint64_t posted = 0;
  std::uint64_t finished = 0;
  bool written = false;
};

void run_writer(const std::shared_ptr<Writer>& writer) {
  std::unique_lock lock(writer->mutex);
  for (;;) {
    writer->changed.wait(lock, [&] { return writer->busy || writer->closing; });
    if (!writer->busy)
      return;
    lock.unlock();
    const bool whole = write_whole(writer->fd.get(), writer->line);
    lock.lock();
    writer->busy = false;
    writer->written = whole;
    ++writer->finished;
    writer->changed.notify_all();
  }
}

// Never joined: a write that never returns keeps the thread, and the process's end takes it. It
// runs with every signal blocked, so that none meant for the program lands on it, and one that a
// write of its own raises (SIGPIPE) stays with it.
template <class Body>
bool start_detached(Body body) {
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  auto thread = threads::make(std::move(body));
  const bool started = thread.has_value();
  if (thread)
    thread->detach();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

std::shared_ptr<Writer> start_writer(int fd) {
  unique_fd::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy)
    return nullptr;
  auto writer = std::make_shared<Writer>();
  writer->fd = std::move(copy);
  return start_detached([writer] { run_writer(writer); }) ? writer : nullptr;
}

void stop_writer(std::shared_ptr<Writer>& writer) {
  if (!writer)
    return;
  {
    std::lock_guard lock(writer->mutex);
    writer->closing = true;
  }
  writer->changed.notify_all();
  writer.reset();
}

// Hands `line` to the thread and waits for it until `until`. A line the thread took stays whole:
// it is written once the descriptor takes it, however late.
bool hand_over(Writer& writer, std::string_view line, Clock::time_point until) {
  std::unique_lock lock(writer.mutex);
  if (writer.busy)
    return false;
  writer.line.assign(line);
  writer.busy = true;
  const std::uint64_t ticket = ++writer.posted;
  writer.changed.notify_all();
  if (!writer.changed.wait_until(lock, until, [&] { return writer.finished >= ticket; }))
    return false;
  return writer.written;
}

}  // namespace

struct Sink::State {
  // How the file is written: a regular file as it stands; a socket, a pipe and a terminal without
  // waiting, the socket and the pipe on the descriptor itself (`send` and `pwritev2` take that per
  // call), a terminal through a description of the sink's own (`own`), or by the writer thread
  // when it cannot be reopened (`handed`).
  enum class Kind : std::uint8_t { file, socket, pipe, own, handed };
  std::timed_mutex mutex;
  std::atomic<bool> moved{false};
  // The file the descriptor named when it was last looked at, and how it is written.
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  Kind kind = Kind::file;
  unique_fd::UniqueFd own;
  std::shared_ptr<Writer> writer;
  // The last line found no room: the next does not wait for any.
  bool stalled = false;
  // What a terminal, a socket or a file that filled did not take of the line it took part of, and
  // room to join it to the next line.
  std::string pending;
  std::string joined;
  // The descriptor names another file now, or one that takes no write of that kind.
  bool elsewhere = false;
  // A write to the file failed: the next line looks at the descriptor first.
  bool relook = false;

  void forget() {
    own.reset();
    stop_writer(writer);
    known = false;
    stalled = false;
    relook = false;
    pending.clear();
  }

  // Whether the descriptor still names the file last looked at.
  bool same(int fd) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && known && st.st_dev == dev && st.st_ino == ino;
  }

  bool look(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      forget();
      return false;
    }
    if (known && st.st_dev == dev && st.st_ino == ino) {
      relook = false;
      return true;
    }
    forget();
    known = true;
    dev = st.st_dev;
    ino = st.st_ino;
    kind = Kind::file;
    if (S_ISSOCK(st.st_mode))
      kind = Kind::socket;
    else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
      kind = Kind::pipe;
    return true;
  }

  // For a file that takes no write without waiting on the descriptor itself (a terminal, a named
  // pipe, or any pipe on an older kernel): a description of our own, so that O_NONBLOCK changes
  // nothing for the other holders, or else the writer thread.
  void reopen(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    kind = own ? Kind::own : Kind::handed;
  }

  // A file that fills takes part of a line and then nothing: once it has room again, the rest of
  // that line goes first. Closed or pointed elsewhere, the next line's look forgets the rest.
  bool write_file(int fd, std::string_view line, Deadline& deadline) {
    if (write_joined(fd, line, deadline))
      return true;
    relook = true;
    return false;
  }

  ssize_t put(int fd, std::string_view bytes) const {
    switch (kind) {
      case Kind::socket:
        return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      case Kind::pipe: {
        iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
        return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
      }
      default:
        return ::write(fd, bytes.data(), bytes.size());
    }
  }

  // Writes what is left of a cut line, then `line`. A pipe takes a line of at most PIPE_BUF bytes
  // whole or not at all; a file is written as it stands, and only a pipe, a socket or a terminal
  // waits for room.
  bool write_joined(int fd, std::string_view line, Deadline& deadline) {
    std::string_view out = line;
    std::size_t head = 0;
    if (!pending.empty()) {
      joined.assign(pending);
      joined += line;
      out = joined;
      head = pending.size();
    }
    const bool wait = !stalled;
    std::size_t done = 0;
    int error = 0;
    elsewhere = false;
    while (done < out.size()) {
      const ssize_t n = put(fd, out.substr(done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      error = n < 0 ? errno : EIO;
      if (done == 0 && (error == ENOTSOCK || error == EOPNOTSUPP)) {
        elsewhere = true;
        return false;
      }
      if (error != EAGAIN && error != EWOULDBLOCK)
        break;
      // The descriptor itself is written without a look at each line: make sure it is still the
      // pipe or the socket that has no room.
      if (kind != Kind::own && done == 0 && !same(fd)) {
        elsewhere = true;
        return false;
      }
      if (!wait || !room(fd, deadline.at()))
        break;
    }
    if (done == out.size()) {
      pending.clear();
      stalled = false;
      return true;
    }
    const bool full = error == EAGAIN || error == EWOULDBLOCK;
    stalled = full;
    // Whatever follows on this descriptor continues the line it was cut in: keep its rest. A new
    // line of which nothing went is dropped whole. A file keeps it whatever the error (no room,
    // over quota, too large): it stays the same file unless the next look finds otherwise.
    const bool keep = full || kind == Kind::file;
    if (keep && done < head)
      pending.assign(out.substr(done, head - done));
    else if (keep && done > head)
      pending.assign(out.substr(done));
    else
      pending.clear();
    return false;
  }

  bool write_handed(int fd, std::string_view line, Deadline& deadline) {
    if (!writer)
      writer = start_writer(fd);
    return writer && hand_over(*writer, line, deadline.at());
  }

  bool deliver(int fd, std::string_view line, Deadline& deadline) {
    switch (kind) {
      case Kind::file:
        return write_file(fd, line, deadline);
      case Kind::socket:
      case Kind::pipe:
        return write_joined(fd, line, deadline);
      case Kind::own:
        return write_joined(own.get(), line, deadline);
      case Kind::handed:
        return write_handed(fd, line, deadline);
    }
    return false;
  }
};

Sink::Sink(int fd) : fd_(fd), state_(std::make_unique<State>()) {}

Sink::~Sink() {
  state_->forget();
}

void Sink::changed() {
  state_->moved.store(true, std::memory_order_relaxed);
}

bool Sink::write(std::string_view line, std::chrono::milliseconds bound) {
  Deadline deadline(bound);
  std::unique_lock lock(state_->mutex, std::try_to_lock);
  if (!lock.owns_lock() && !lock.try_lock_until(deadline.at()))
    return false;
  State& state = *state_;
  if (state.moved.load(std::memory_order_relaxed)) {
    state.moved.store(false, std::memory_order_relaxed);
    state.forget();
  }
  // What is written on the descriptor itself follows it wherever it points, and a file of
  // another kind refuses the write; a terminal is written through another description, so each
  // line first checks that the descriptor still names it.
  const bool follows = state.known && !state.relook && state.kind != State::Kind::own &&
                       state.kind != State::Kind::handed;
  if (!follows && !state.look(fd_))
    return false;
  // A write refused as not of its kind: the descriptor names another file now, which is looked
  // at, or this one takes no write without waiting on a shared description, and is reopened.
  for (int round = 0; round < 3; ++round) {
    if (state.deliver(fd_, line, deadline))
      return true;
    if (!state.elsewhere)
      return false;
    const dev_t dev = state.dev;
    const ino_t ino = state.ino;
    if (!state.look(fd_))
      return false;
    if (state.kind == State::Kind::pipe && state.dev == dev && state.ino == ino)
      state.reopen(fd_);
  }
  return false;
}

}  // namespace detail

bool write_always_within(std::string_view message, std::chrono::milliseconds bound) {
  struct Handed {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> written;
    std::string line;
  };
  auto handed = std::make_shared<Handed>();
  std::string scratch;
  handed->line.assign(detail::capped(always_line(message), scratch));
  // The thread keeps what it writes: a caller that stopped waiting may be gone by then.
  const bool started = detail::start_detached([handed, bound] {
    const bool written = standard_error().write(handed->line, bound);
    std::lock_guard lock(handed->mutex);
    handed->written = written;
    handed->done.notify_all();
  });
  if (!started)
    return false;
  std::unique_lock lock(handed->mutex);
  handed->done.wait_for(lock, bound, [&] { return handed->written.has_value(); });
  return handed->written.value_or(false);
}

}  // namespace caldermoss::log
