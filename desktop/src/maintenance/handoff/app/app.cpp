/*
 * Carries a maintenance action across the application's shutdown. `start` spawns a child that
 * waits on its standard input, stores the resulting completion in the shared Pending state and
 * requests the exit. `after_shutdown` later takes that completion out and `finish` settles it by
 * kind: a receipt for the child, or an acknowledgement for the other two.
 */
#include "maintenance/handoff/app/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "log/log.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/handoff/handoff.hpp"
#include "maintenance/installed/installed.hpp"
#include "maintenance/installer_shutdown/installer_shutdown.hpp"
#include "maintenance/pending.hpp"
#include "maintenance/qualification/qualification.hpp"
#include "process/process.hpp"
#include "result/try.hpp"
#include "updates/worker/worker.hpp"

extern char** environ;

namespace caldermoss::maintenance {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The maintenance child: this very executable, its standard input a pipe we keep, its output
// and the environment ours. It outlives this process, so nothing here waits for it or stops it.
std::expected<Completion, std::string> spawn_child(Action action) {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty())
    return fail(texts::kCleanup);
  process::LaunchOptions options;
  options.executable = executable;
  options.argv = {executable.string(), std::string(kMaintenanceChildFlag)};
  for (char** e = environ; e && *e; ++e)
    options.environment.emplace_back(*e);
  options.in = process::Stdio::pipe();
  // The options take ownership of the descriptor they are given, so duplicates are passed and this
  // process keeps its own output and error streams.
  options.out = process::Stdio::file(unique_fd::UniqueFd(::dup(STDOUT_FILENO)));
  options.err = process::Stdio::file(unique_fd::UniqueFd(::dup(STDERR_FILENO)));
  auto child = process::Child::spawn(std::move(options));
  if (!child)
    return fail(texts::kCleanup);
  // The pipe's write end travels with the completion. While it stays open and unwritten, the
  // child's read blocks, which holds the child back until the shutdown is over.
  unique_fd::UniqueFd pipe = child->take_stdin();
  const pid_t pid = child->release();
  return Completion::child(pid, std::move(pipe), action);
}

std::expected<void, std::string> finish(platform::App& app, Completion& completion,
                                        bool completed) {
  switch (completion.kind) {
    case Completion::Kind::maintenance_handoff: {
      if (!completed) {
        // The child reads an empty receipt and gives up; nothing is touched.
        completion.pipe.reset();
        return {};
      }
      auto data_dir = app.path().app_data_dir();
      if (!data_dir) {
        completion.pipe.reset();
        return fail(texts::kCleanup);
      }
      // This can hold up the exit: with the default wait it blocks until the child has read the
      // receipt, or for about ten seconds.
      return handoff::authorize(*data_dir, completion.child_pid, completion.action,
                                std::move(completion.pipe));
    }
    case Completion::Kind::qualification_ack: {
      auto data_dir = app.path().app_data_dir();
      return qualification::acknowledge_in(data_dir ? std::optional(*data_dir) : std::nullopt,
                                           completed);
    }
    case Completion::Kind::save_for_uninstall_reply:
      if (completion.request.empty())
        return fail(texts::kCleanup);
      return installer_shutdown::acknowledge(completion.request, completed);
  }
  // Reached only when the kind matches none of the cases above.
  return fail(texts::kCleanup);
}

}  // namespace

std::expected<void, std::string> start(platform::App& app, Action action) {
  if (action == Action::uninstall)
    CALDERMOSS_CHECK(installed::bundle());
  if (!updates::update_worker::can_start_maintenance(app))
    return fail(texts::kSaving);
  auto pending = app.state<Pending>();
  if (!pending)
    return fail(texts::kSaving);
  // The exit request must follow a successful fill, because `after_shutdown` has nothing to
  // deliver without the recorded completion.
  CALDERMOSS_CHECK(
      (*pending)->fill([action] { return spawn_child(action); }, std::string(texts::kSaving)));
  app.request_exit(0);
  return {};
}

bool requested(const platform::App& app) {
  auto pending = app.state<Pending>();
  return pending && (*pending)->has_value();
}

void after_shutdown(platform::App& app, bool completed) {
  auto pending = app.state<Pending>();
  if (!pending)
    return;
  auto completion = (*pending)->take();
  if (!completion)
    return;
  // The process is about to end, so a failure can only be logged. An incomplete shutdown with a
  // waiting child is not one: `finish` closes the pipe and returns success.
  if (!finish(app, *completion, completed)) {
    log::always("{}", kDeliveryFailed);
  }
}

}  // namespace caldermoss::maintenance
