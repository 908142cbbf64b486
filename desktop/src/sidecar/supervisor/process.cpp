#include "sidecar/supervisor/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace caldermoss::sidecar {

namespace {

// How long one wait for room in the pipe lasts before the deadline is looked at again, so that a
// deadline on a test clock is noticed too.
constexpr std::chrono::milliseconds kPollSlice{50};

}  // namespace

ChildHandle::ChildHandle(process::Child child) : child_(std::move(child)) {
  stdin_ = child_.take_stdin();
  // A child that stops reading must not hold up the writer beyond its deadline.
  if (stdin_) {
    const int flags = ::fcntl(stdin_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(stdin_.get(), F_SETFL, flags | O_NONBLOCK) < 0)
      stdin_.reset();
  }
}

bool ChildHandle::write_stdin(std::string_view text, const async_runtime::Deadline& deadline) {
  locking::Lock lock(stdin_mutex_);
  if (!stdin_ || exited())
    return false;
  std::size_t done = 0;
  while (done < text.size()) {
    // A child that closed its stdin must not take the application down with SIGPIPE.
    const auto written = process::write_without_sigpipe(stdin_.get(), text.substr(done));
    if (written) {
      done += *written;
      continue;
    }
    if (written.error() != std::errc::resource_unavailable_try_again || deadline.expired())
      break;
    const auto slice = std::min<async_runtime::Duration>(deadline.remaining(), kPollSlice);
    pollfd room{stdin_.get(), POLLOUT, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    if (::poll(&room, 1, ms) < 0 && errno != EINTR)
      break;
  }
  if (done == text.size())
    return true;
  if (done > 0)
    stdin_.reset();
  return false;
}

void ChildHandle::terminate(std::chrono::milliseconds grace) {
  child_.begin_terminate(grace);
}

void ChildHandle::kill_now() {
  child_.signal_group(SIGKILL);
}

std::expected<ChildProcess, process::ProcessError> ChildProcess::start(
    LaunchOptions options, const async_runtime::Clock& clock) {
  process::LaunchOptions launch;
  launch.executable = options.executable_fd;
  launch.argv = {std::move(options.argv0)};
  launch.environment = std::move(options.environment);
  launch.secret_environment = std::move(options.secret_environment);
  launch.in = process::Stdio::pipe();
  launch.out = process::Stdio::pipe();
  launch.err = process::Stdio::pipe();
  auto child = process::Child::spawn(std::move(launch), clock);
  if (!child)
    return std::unexpected(std::move(child.error()));
  ChildProcess started(std::shared_ptr<ChildHandle>(new ChildHandle(std::move(*child))));
  started.clock_ = &clock;
  return started;
}

ChildEvent ChildProcess::next_event(std::stop_token stop) {
  if (finished_)
    return ChildEvent{};
  auto& child = handle_->child_;
  auto output = child.next(async_runtime::Deadline::never(*clock_), stop);
  if (!output) {
    // Stopped: the child does not outlive the loop that follows it.
    child.kill();
    finished_ = true;
    return ChildEvent{};
  }
  switch (output->kind) {
    case process::Output::Kind::stdout_bytes:
      return ChildEvent{ChildEvent::Kind::stdout_bytes, std::move(output->bytes), {}, {}};
    case process::Output::Kind::stderr_bytes:
      return ChildEvent{ChildEvent::Kind::stderr_bytes, std::move(output->bytes), {}, {}};
    case process::Output::Kind::exited:
      break;
  }
  finished_ = true;
  return ChildEvent{ChildEvent::Kind::terminated, {}, output->status.code, output->status.signal};
}

}  // namespace caldermoss::sidecar
