/*
 * Runs an executable as a child owner process, hands it the init record as a line on stdin, and
 * relays the events it prints to HTTP until its output ends. A detached thread reaps the child and
 * another parses its output into a channel, while the calling thread does the posting and polling.
 * They share the cancel flag, which the loop turns into a registry record followed by one cancel
 * line to the child. At the end stdin is closed, the exit is awaited and the status goes to
 * docker_owner_completion.
 */
#include "project_previews/docker_owner_launch/docker_owner_launch.hpp"

#include <fcntl.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "async_runtime/channel.hpp"
#include "process/process.hpp"
#include "project_imports/guard_stream_entry/guard_stream_entry.hpp"
#include "project_previews/docker_owner_completion/docker_owner_completion.hpp"
#include "project_previews/docker_registry/docker_registry.hpp"
#include "result/try.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::project_previews::docker_owner_launch {
namespace {

namespace fs = std::filesystem;
using docker_contract::DockerEvent;
using docker_drive::Route;
using Kind = SourceFault::Kind;
using unique_fd::UniqueFd;
using EventChannel = async_runtime::Channel<DockerEvent>;

constexpr std::string_view kOwnerFlag = "--forvale-preview-docker-owner";

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// The release store pairs with the acquire load in is_set, so a thread that sees the flag also
// sees what was written before it was raised.
void raise(const CancelFlag& flag) {
  flag->store(true, std::memory_order_release);
}

bool is_set(const CancelFlag& flag) {
  return flag->load(std::memory_order_acquire);
}

// The child's end, seen by whoever asks. The waiter owns the child, so the child is reaped even
// when the launch has stopped caring about it.
class Waiter {
 public:
  // The detached thread holds its own shared_ptr, so the mutex and status outlive a caller that
  // returns early without calling wait().
  static std::shared_ptr<Waiter> start(process::Child child) {
    auto waiter = std::make_shared<Waiter>();
    std::thread([waiter, child = std::move(child)]() mutable {
      auto status = child.wait(async_runtime::Deadline::never());
      std::lock_guard lock(waiter->mutex_);
      waiter->status_ = status ? std::optional(*status) : std::nullopt;
      // Set even when waiting failed, since otherwise wait() would block for good.
      waiter->done_ = true;
      waiter->ended_.notify_all();
    }).detach();
    return waiter;
  }

  // Blocks until the child has ended: its status, or nothing when waiting failed.
  std::optional<process::ExitStatus> wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a child that ended before this call, whose
    // notification has already passed.
    ended_.wait(lock, [this] { return done_; });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::optional<process::ExitStatus> status_;
};

// The runner hands out its pipe ends non-blocking; the launch waits on them like a plain pipe.
bool blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears the one flag and keeps the descriptor's other status flags.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Handles partial writes: if 4 of 10 bytes go out, the next turn offers the remaining 6. An
// interrupted call is retried, and a write of zero bytes counts as failure because retrying it
// could loop forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = process::write_without_sigpipe(fd, bytes);
    if (!n) {
      if (n.error() == std::errc::interrupted)
        continue;
      return false;
    }
    if (*n == 0)
      return false;
    bytes.remove_prefix(*n);
  }
  return true;
}

// Reads the child's events until its output ends. A line that is not an event stops the job;
// the end of the output, a broken line or one over the limit only stops the relay.
void read_events(UniqueFd output, std::shared_ptr<EventChannel> events, CancelFlag cancel) {
  for (;;) {
    auto line = project_imports::guard_stream_entry::read_line(output.get());
    if (!line || !*line)
      break;
    auto event = DockerEvent::read((*line)->reveal());
    // The text is dropped before the send below, which has no deadline and may block while the
    // channel is full.
    line->reset();
    if (!event) {
      raise(cancel);
      break;
    }
    if (!events->send(std::move(*event), async_runtime::Deadline::never())) {
      raise(cancel);
      break;
    }
  }
  // Closing is what ends the receive loop in run() when no finished event came.
  events->close();
}

// An explicit path wins. Otherwise the link in /proc names the running binary, so this fallback
// depends on Linux.
std::expected<fs::path, SourceFault> own_executable(const LaunchOptions& options) {
  if (!options.executable.empty())
    return options.executable;
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty())
    return fault(Kind::DependencyUnavailable);
  return path;
}

}  // namespace

std::expected<void, SourceFault> run(DockerInit init, DockerHttp http, CancelFlag cancel,
                                     const LaunchOptions& options) {
  const std::string job_ref = init.grant.jobRef;
  const fs::path owner_root = init.ownerRoot;
  // A job cancelled before launch is recorded as such and no child is started.
  if (is_set(cancel)) {
    CALDERMOSS_CHECK(docker_registry::cancel(owner_root));
    return fault(Kind::Cancelled);
  }
  CALDERMOSS_CHECK(docker_registry::issued(owner_root));
  CALDERMOSS_TRY(executable, own_executable(options));

  process::LaunchOptions launch;
  launch.executable = executable;
  launch.argv = {executable.string(), std::string(kOwnerFlag)};
  launch.in = process::Stdio::pipe();
  launch.out = process::Stdio::pipe();
  launch.err = process::Stdio::null();
  auto child = process::Child::spawn(std::move(launch), *options.clock);
  if (!child)
    return fault(Kind::DependencyUnavailable);
  UniqueFd input = child->take_stdin();
  UniqueFd output = child->take_stdout();
  // Both pipe ends must be taken before this, because the child moves into the waiter's thread
  // here.
  auto waiter = Waiter::start(std::move(*child));
  if (!blocking(input.get()) || !blocking(output.get())) {
    input.reset();
    return fault(Kind::DependencyUnavailable);
  }

  {
    auto line = init.write_line();
    // The values are in the line now; the record's own copies go at once.
    init.environment.clear();
    if (!line)
      return fault(Kind::EvidenceIncomplete);
    // The init line is still sent after this record. cancel_sent is not yet set, so the loop below
    // sends the cancel line afterwards.
    if (is_set(cancel))
      CALDERMOSS_CHECK(docker_registry::cancel(owner_root));
    const bool written = write_all(input.get(), line->reveal());
    line->clear();
    if (!written) {
      // Closing stdin first lets a child that is still reading see the end of its input, where
      // waiting with it open could hang.
      input.reset();
      (void)waiter->wait();
      return fault(Kind::EvidenceIncomplete);
    }
  }

  auto events = std::make_shared<EventChannel>(kEventCapacity);
  std::thread(read_events, std::move(output), events, cancel).detach();

  const auto& clock = *options.clock;
  bool cancel_sent = false;
  std::uint64_t sequence = 0;
  auto next_poll = clock.now();
  std::optional<async_runtime::TimePoint> failing_since;
  for (;;) {
    if (!http.current())
      raise(cancel);
    if (is_set(cancel) && !cancel_sent) {
      // The record comes before the cancel line, and if it fails the line is not sent. Closing the
      // channel then makes the reader's next send fail, so it stops.
      if (auto recorded = docker_registry::cancel(owner_root); !recorded) {
        events->close();
        return std::unexpected(recorded.error());
      }
      (void)write_all(input.get(), docker_contract::kCancelLine);
      cancel_sent = true;
    }

    // The timeout bounds how long an idle child can delay the cancel check and the poll.
    auto event = events->receive(async_runtime::Deadline::after(clock, options.event_wait));
    if (event) {
      if (event->finished())
        break;
      // Posted events are numbered from 1. The finished event leaves the loop above, so it is
      // neither counted nor posted.
      ++sequence;
      auto accepted = http.post<docker_contract::Accepted>(
          Route::append, http.append_body(job_ref, sequence, event->to_json()),
          docker_contract::Accepted::from_json);
      if (!accepted || !accepted->accepted)
        raise(cancel);
    } else if (event.error() == async_runtime::ChannelError::closed) {
      // A closed channel ends the relay, while a timeout falls through to the poll.
      break;
    }

    if (clock.now() >= next_poll) {
      next_poll = clock.now() + options.poll_interval;
      auto poll = http.post<docker_contract::DockerPoll>(Route::poll, http.job_body(job_ref),
                                                         docker_contract::DockerPoll::from_json);
      if (poll) {
        failing_since.reset();
        if (poll->cancel || !poll->current)
          raise(cancel);
      } else {
        // Measures one unbroken run of failures, since a successful poll resets it. With a limit
        // of 30 seconds, failures at 0, 20 and 31 seconds raise the flag at the third.
        if (!failing_since)
          failing_since = clock.now();
        if (clock.now() - *failing_since > options.poll_failures)
          raise(cancel);
      }
    }
  }

  // Events still on their way are not wanted any more; the reader ends with the child's output.
  events->close();
  input.reset();
  const auto status = waiter->wait();
  docker_owner_completion::Context context{job_ref, owner_root, &http};
  if (!status)
    return docker_owner_completion::after_exit(std::nullopt, context);
  return docker_owner_completion::after_exit(status->raw(), context);
}

}  // namespace caldermoss::project_previews::docker_owner_launch
