#include "sidecar/supervisor/process.hpp"

#include <signal.h>

#include <utility>

namespace caldermoss::sidecar {

ChildHandle::ChildHandle(process::Child child) : child_(std::move(child)) {
  stdin_ = child_.take_stdin();
}

bool ChildHandle::write_stdin(std::string_view text) {
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_ || exited())
    return false;
  // A child that closed its stdin must not take the application down with SIGPIPE.
  const auto written = process::write_without_sigpipe(stdin_.get(), text);
  return written && *written == text.size();
}

void ChildHandle::terminate(std::chrono::milliseconds grace) {
  child_.begin_terminate(grace);
}

void ChildHandle::kill_now() {
  child_.signal_group(SIGKILL);
}

std::expected<ChildProcess, std::string> ChildProcess::start(LaunchOptions options,
                                                             const async_runtime::Clock& clock) {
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
    return std::unexpected(std::move(child.error().message));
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
