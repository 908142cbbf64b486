#pragma once

// The holder of one supervised child of the import and preview work (Git, gh, ps, Docker, the
// guarded programs). The child always leads a process group of its own, and the holder only
// becomes empty again once that whole group is gone: a run is over when nothing it started is
// left, not when its first process exits.
//
//   GitProcess slot;
//   auto [wrapped, watch] = *supervise_read(std::move(command), workspace);
//   auto out = run_sensitive_inner(slot, std::move(wrapped), limits, control, {});
//   watch.reset();  // closed only once the run has returned

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "process/process.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"
#include "source_git_process/command.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::source_git_process {

using source_fault::InspectionControl;
using source_fault::SourceFault;

class GitProcess {
 public:
  // Told of every child the holder starts, as soon as it runs and before any run uses it: the
  // place to remember its group where a later process can find it, should this one be killed.
  // A hook that fails ends the child with its group, and the start fails with the hook's fault.
  using SpawnHook = std::function<std::expected<void, SourceFault>(pid_t group)>;
  // Told of every child's launch before the child exists, and free to add to it (a variable that
  // marks every process of a job, say). A hook that fails starts nothing.
  using LaunchHook = std::function<std::expected<void, SourceFault>(process::LaunchOptions&)>;
  struct Hooks {
    LaunchHook before_spawn;
    SpawnHook on_spawn;
  };

  GitProcess() = default;
  explicit GitProcess(SpawnHook on_spawn) : on_spawn_(std::move(on_spawn)) {}
  explicit GitProcess(Hooks hooks)
      : on_spawn_(std::move(hooks.on_spawn)), before_spawn_(std::move(hooks.before_spawn)) {}
  GitProcess(GitProcess&&) noexcept = default;
  GitProcess& operator=(GitProcess&&) noexcept = default;

  bool empty() const { return !child_.has_value(); }

  // Whether the child and every member of its group have ended; reaps the leader only then, so
  // that until then the group's id cannot pass to another process. A member that ended but
  // waits for another parent to reap it counts as gone. Never blocks.
  std::expected<bool, SourceFault> observe_stop();
  // TERM to the group, KILL shortly after, then waits at most `grace` for the group to be gone.
  // Once the holder has been looked at (observe_stop or an earlier stop) it only waits.
  std::expected<void, SourceFault> stop(std::chrono::nanoseconds grace);

  // For the runs: starts the child (the holder must be empty), clearing what an earlier run left.
  std::expected<void, SourceFault> spawn(process::LaunchOptions options);
  process::Child* child() { return child_ ? &*child_ : nullptr; }
  // Whether the leader has ended, without reaping it.
  std::expected<bool, SourceFault> leader_exited() const;
  // Lets go of a child whose group could not be seen to end, without waiting for it or signalling
  // it again: for a process that must end itself and reports what it left. Its zombie, or the
  // process itself, passes to whoever reaps orphans.
  void abandon();
  // The raw wait status, once observe_stop has reaped the leader.
  std::optional<std::int32_t> exit_status() const { return exit_status_; }
  // Whether the last start was refused for the user's process limit: nothing of it ran.
  bool at_process_limit() const { return at_process_limit_; }

 private:
  // A child still running when the holder is dropped is killed with its group by process::Child:
  // nothing supervised outlives its holder.
  std::optional<process::Child> child_;
  std::optional<std::int32_t> exit_status_;
  bool waited_ = false;
  bool at_process_limit_ = false;
  SpawnHook on_spawn_;
  LaunchHook before_spawn_;
};

// Adds O_NONBLOCK to the descriptor's status flags.
std::expected<void, SourceFault> nonblocking(int fd);

// The text in front of the label of every supervised read in the process list.
inline constexpr std::string_view kReadLabel = "caldermoss-import-read:";

struct SupervisedCommand {
  Command command;
  // The application's end of the watchdog's socket: closing it ends the whole group.
  unique_fd::UniqueFd watch;
};

// Wraps `wrapped` in a small shell that ends the command's whole group as soon as `watch` closes,
// so the run dies with the application even when the application is killed. The label (a path
// of the caller) names the run in the process list.
std::expected<SupervisedCommand, SourceFault> supervise_read(Command wrapped,
                                                             const std::filesystem::path& label);

// The watchdog shell's script, exactly.
std::string_view watchdog_script();

}  // namespace caldermoss::source_git_process
