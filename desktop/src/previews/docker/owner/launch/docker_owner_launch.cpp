#include "previews/docker/owner/launch/docker_owner_launch.hpp"

#include <fcntl.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "async_runtime/channel.hpp"
#include "async_runtime/readable.hpp"
#include "async_runtime/runtime.hpp"
#include "guard_stream_output/guard_stream_output.hpp"
#include "previews/docker/owner/completion/docker_owner_completion.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "process/process.hpp"
#include "result/try.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "threads/threads.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::previews::docker_owner_launch {
namespace {

namespace fs = std::filesystem;
using docker_contract::DockerEvent;
using docker_drive::Route;
using Kind = SourceFault::Kind;
using unique_fd::UniqueFd;
using EventChannel = async_runtime::Channel<DockerEvent>;

constexpr std::string_view kOwnerFlag = "--forvale-preview-docker-owner";
// How long an ended owner's output is still read for what it told before it ended: its first
// line is in the pipe already, or was never written.
constexpr auto kToldReadBound = std::chrono::seconds(1);

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// The runner hands out its pipe ends non-blocking; the launch waits on them like a plain pipe.
bool blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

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

// Reads the child's events until its output ends or the reader is stopped. A line that is not an
// event stops the job; the end of the output, a broken line or one over the limit only stops the
// relay.
// The owner's first line may tell how the job's commands are contained: the job is then ended
// here by that, should the owner be killed.
// `first_read` is kept once the first line has been taken in, or the output ended without one.
void read_events(std::stop_token stop, UniqueFd output, std::shared_ptr<EventChannel> events,
                 std::stop_source cancel, fs::path job, std::promise<void> first_read) {
  bool at_first = true;
  const auto first_done = [&] {
    if (std::exchange(at_first, false))
      first_read.set_value();
  };
  while (async_runtime::wait_readable(output.get(), stop)) {
    auto line = guard_stream_output::read_line(output.get());
    if (!line || !*line)
      break;
    if (at_first) {
      auto told = started_groups::Told::read((*line)->reveal());
      if (told)
        started_groups::told(job, std::move(*told));
      first_done();
      if (told)
        continue;
    }
    auto event = DockerEvent::read((*line)->reveal());
    line->reset();
    if (!event) {
      cancel.request_stop();
      break;
    }
    if (!events->send(std::move(*event), stop)) {
      if (!stop.stop_requested())
        cancel.request_stop();
      break;
    }
  }
  first_done();
  events->close();
}

// The child, its input and the thread that reads its events, ended together on every way out:
// the closed input tells the child the job is over, the child is waited for (and stopped only
// when it outlasts the bound), then the reader, whose output has reached its end, is joined.
class OwnerChild {
 public:
  OwnerChild(process::Child child, UniqueFd input, const LaunchOptions& options)
      : child_(std::move(child)), input_(std::move(input)), options_(options) {}
  OwnerChild(const OwnerChild&) = delete;
  OwnerChild& operator=(const OwnerChild&) = delete;
  ~OwnerChild() { (void)finish(); }

  int input() const { return input_.get(); }

  // False when no thread could be made to read the owner's events (the user's process limit).
  bool relay(UniqueFd output, std::shared_ptr<EventChannel> events, std::stop_source cancel,
             fs::path job) {
    std::promise<void> first_read;
    first_read_ = first_read.get_future();
    auto reader = threads::make(read_events, std::move(output), std::move(events),
                                std::move(cancel), std::move(job), std::move(first_read));
    if (!reader) {
      first_read_ = {};
      return false;
    }
    reader_ = std::move(*reader);
    return true;
  }

  // `abandoned`: the process is ending and will not wait for the child's own end; after its
  // grace it is stopped.
  process::ExitStatus finish(bool abandoned = false) {
    input_.reset();
    if (!status_) {
      auto ended = child_.wait(async_runtime::Deadline::after(
          *options_.clock, abandoned ? options_.exit_grace : options_.exit_wait));
      status_ = ended ? *ended : child_.terminate(options_.exit_grace);
    }
    if (reader_.joinable()) {
      // What a killed owner told is taken in before the reader stops, so that its job is then
      // ended by that and not by its folder.
      if (first_read_.valid())
        (void)first_read_.wait_for(kToldReadBound);
      reader_.request_stop();
      reader_.join();
    }
    return *status_;
  }

 private:
  process::Child child_;
  UniqueFd input_;
  const LaunchOptions& options_;
  std::optional<process::ExitStatus> status_;
  std::future<void> first_read_;
  std::jthread reader_;
};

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

std::expected<void, SourceFault> run(DockerInit init, DockerHttp http, std::stop_source cancel,
                                     const LaunchOptions& options) {
  const std::string job_ref = init.grant.jobRef;
  const fs::path owner_root = init.ownerRoot;
  if (cancel.stop_requested()) {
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
  // Where this run contains its jobs, which the owner's commands share.
  CALDERMOSS_CHECK(started_groups::hand_to(launch));
  auto child = process::Child::spawn(std::move(launch), *options.clock);
  if (!child)
    return fault(Kind::DependencyUnavailable);
  UniqueFd input = child->take_stdin();
  UniqueFd output = child->take_stdout();
  OwnerChild owner(std::move(*child), std::move(input), options);
  if (!blocking(owner.input()) || !blocking(output.get()))
    return fault(Kind::DependencyUnavailable);

  {
    auto line = init.write_line();
    // The values are in the line now; the record's own copies go at once.
    init.environment.clear();
    if (!line)
      return fault(Kind::EvidenceIncomplete);
    if (cancel.stop_requested())
      CALDERMOSS_CHECK(docker_registry::cancel(owner_root));
    const bool written = write_all(owner.input(), line->reveal());
    line->clear();
    if (!written)
      return fault(Kind::EvidenceIncomplete);
  }

  auto events = std::make_shared<EventChannel>(kEventCapacity);
  if (!owner.relay(std::move(output), events, cancel, owner_root / started_groups::kDirectory)) {
    // Told to cancel, as a job cancelled before its first event: nobody would hear its end.
    CALDERMOSS_CHECK(docker_registry::cancel(owner_root));
    (void)write_all(owner.input(), docker_contract::kCancelLine);
    return fault(Kind::DependencyUnavailable);
  }

  const auto& clock = *options.clock;
  // The runtime asks the task to stop once the application is going: a child that cannot end in
  // order by then is not waited for.
  const std::stop_token abandon = async_runtime::this_task_stop_token();
  bool cancel_sent = false;
  std::uint64_t sequence = 0;
  auto next_poll = clock.now();
  std::optional<async_runtime::TimePoint> failing_since;
  for (;;) {
    if (!http.current() || abandon.stop_requested())
      cancel.request_stop();
    if (cancel.stop_requested() && !cancel_sent) {
      if (auto recorded = docker_registry::cancel(owner_root); !recorded) {
        events->close();
        return std::unexpected(recorded.error());
      }
      (void)write_all(owner.input(), docker_contract::kCancelLine);
      cancel_sent = true;
    }
    if (abandon.stop_requested())
      break;

    auto event = events->receive(async_runtime::Deadline::after(clock, options.event_wait));
    if (event) {
      if (event->finished())
        break;
      ++sequence;
      auto accepted = http.post<docker_contract::Accepted>(
          Route::append, http.append_body(job_ref, sequence, event->to_json()),
          docker_contract::Accepted::from_json);
      if (!accepted || !accepted->accepted)
        cancel.request_stop();
    } else if (event.error() == async_runtime::ChannelError::closed) {
      break;
    }

    if (clock.now() >= next_poll) {
      next_poll = clock.now() + options.poll_interval;
      auto poll = http.post<docker_contract::DockerPoll>(Route::poll, http.job_body(job_ref),
                                                         docker_contract::DockerPoll::from_json);
      if (poll) {
        failing_since.reset();
        if (poll->cancel || !poll->current)
          cancel.request_stop();
      } else {
        if (!failing_since)
          failing_since = clock.now();
        if (clock.now() - *failing_since > options.poll_failures)
          cancel.request_stop();
      }
    }
  }

  // Events still on their way are not wanted any more; the reader ends with the child's output.
  events->close();
  const auto status = owner.finish(abandon.stop_requested());
  docker_owner_completion::Context context{job_ref, owner_root, &http};
  return docker_owner_completion::after_exit(status.raw(), context);
}

}  // namespace caldermoss::previews::docker_owner_launch
