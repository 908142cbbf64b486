#pragma once

// The parent's handle on one guard child: it numbers and writes the input lines, collects the
// child's event lines on a thread of its own (which ends with the driver), and at the end reaps
// the child and reads how its guard directory was settled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "async_runtime/channel.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "guard_stream_wake/guard_stream_wake.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "json/strict_json.hpp"
#include "process/process.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::guard_stream_driver {

using guard_stream_types::SourceFault;
using guard_stream_types::StreamEvent;
using guard_stream_types::StreamInput;

// An event, or the one fault that ends the child's output.
using EventItem = std::expected<StreamEvent, SourceFault>;
using EventChannel = async_runtime::Channel<EventItem>;

inline constexpr std::size_t kMaxInputData = 1048576;

// The guard child's identity (id, start, boot), written to its guard before its first line for
// whoever reads the folder. A later run decides nothing by it: the guard's folder is its user's,
// and a job's process may have rewritten it to name any process.
inline constexpr std::string_view kGuardChildFile = "guard-child.json";
// The argument that starts the application as a guard child.
inline constexpr std::string_view kGuardChildArgument = "--forvale-project-import-process-guard";
// How long a killed guard child is waited for: one that can run at all ends at once, and one
// held in the kernel does not end by waiting longer.
inline constexpr std::chrono::milliseconds kKilledChildWait = std::chrono::seconds(2);

// {"pid","startTime","bootId","bindingProof","application"}: the process id, its start in clock
// ticks since the machine's boot, the boot, and whether the child listens on a name made from its
// guard's binding (which a copy of the folder keeps) and writes where it sees processes from; left
// out by older children, which listen on a name made from their guard's path. Then what the
// application that started the child knew of itself ({"pids","startTime"}): its ids in the pid
// namespaces its /proc showed, its own last, and its start; left out by older versions, whose
// children are judged by the parent they have.
struct GuardChild {
  struct Application {
    std::vector<std::int64_t> pids;
    std::uint64_t start_time = 0;
  };

  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  std::string boot_id;
  std::optional<bool> binding_proof;
  std::optional<Application> application = std::nullopt;

  static std::expected<GuardChild, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

// Ends the job of `guard` from the guard's own records: its cgroup, or the processes that carry
// its mark where it has none, waiting at most `grace` for them to be gone.
std::expected<void, SourceFault> end_job(const source_guard::GuardDirectory& guard,
                                         std::chrono::nanoseconds grace);

// Held by a guard child from before it starts anything of its job to its end: a socket listening
// on a name made from its guard's binding (its path, for a child recorded without it). The kernel
// ties the name to the process that listened, so the child cannot hand its proof on, and no other
// process can take the name while it lives. Fails when the name is already taken.
std::expected<unique_fd::UniqueFd, SourceFault> hold_proof(
    const source_guard::GuardDirectory& guard);

// For the guard of a run that is no longer held in memory: whether its guard child may still be
// there. Only the process that proves to be that guard's child is sent SIGKILL and waited for up
// to `wait`; true while it is there after that. It proves so by listening on the guard's name (a
// live process of this user) and by being, on a look at the live process, what the guard recorded
// of its child (`guard-child.json`: id, start, boot), started with the guard argument from
// `program` (this program, where not given). Nothing proving itself is false, whatever the records
// say; a socket of another user proves and holds nothing. Unconfirmed where a listener of this
// user cannot be told: its queue full, or its descriptors hidden where the kernel names it by
// its id only.
std::expected<bool, SourceFault> recorded_child_remains(const source_guard::GuardDirectory& guard,
                                                        std::chrono::milliseconds wait);
std::expected<bool, SourceFault> recorded_child_remains(const source_guard::GuardDirectory& guard,
                                                        std::chrono::milliseconds wait,
                                                        const std::filesystem::path& program);

// Whether the guard child of `guard` lives and the application that started it is still there:
// the child proves itself as `recorded_child_remains` asks, and its parent, read from the live
// child, is the application the record names (the same start, the same ids in the namespaces
// both see), whatever its id, 1 included; any other parent has adopted the child, and the
// application is gone. Unconfirmed when the parent cannot be read. A child recorded by an older
// version, without its application, has it in a live parent of its own user running `program`,
// started before it, that is not itself a guard child; unconfirmed while that parent, or its
// program, cannot be read. Such a job is its run's: nothing of it is ended, signalled or
// settled from here. A copy of the folder finds the same child, since the name it listens on
// comes from the binding, which the copy keeps.
std::expected<bool, SourceFault> run_lives(const source_guard::GuardDirectory& guard);
std::expected<bool, SourceFault> run_lives(const source_guard::GuardDirectory& guard,
                                           const std::filesystem::path& program);

namespace detail {
// The guard child listening on `guard`'s name, held by a pidfd, when it proves so as
// `recorded_child_remains` asks; nothing when nothing listens there (a connect finds no one) or
// the listener is not that child. Unconfirmed where a listener of this user cannot be told.
std::expected<std::optional<unique_fd::UniqueFd>, SourceFault> proven_child(
    const source_guard::GuardDirectory& guard, const std::filesystem::path& program);

// The process `pid`, taken for the listener on `guard`'s name (a kernel without SO_PEERPIDFD
// tells no more of it), when it proves to be the guard's recorded child, running `program`, and
// holds the listening socket `inode` now. Nothing when it is gone, is not that child or holds no
// such socket; unconfirmed when it may be the child but its descriptors cannot be read.
std::expected<std::optional<unique_fd::UniqueFd>, SourceFault> listener_by_pid(
    std::int64_t pid, const source_guard::GuardDirectory& guard,
    const std::filesystem::path& program, std::uint32_t inode);
// As above, with the inode from one listing of the kernel's sockets, which may miss a listener:
// nothing when that listing shows none of this user's.
std::expected<std::optional<unique_fd::UniqueFd>, SourceFault> listener_by_pid(
    std::int64_t pid, const source_guard::GuardDirectory& guard,
    const std::filesystem::path& program);
}  // namespace detail

class StreamDriver {
 public:
  // Takes a started guard child with piped stdin and stdout.
  static StreamDriver spawn(process::Child child, source_guard::GuardDirectory guard);
  // The driver of a child still to be started, its reader already waiting on the other end of
  // `child_output`, which becomes the child's standard output: made first, so that no child starts
  // that its driver has no thread to read. The error where the thread cannot be made, `guard`
  // left as it was.
  static std::expected<StreamDriver, std::error_code> reading(source_guard::GuardDirectory& guard,
                                                              unique_fd::UniqueFd& child_output);
  // Takes the child started on the output `reading` gave, with piped stdin.
  void attach(process::Child child);
  static StreamDriver unstarted(source_guard::GuardDirectory guard, SourceFault fault);

  StreamDriver(StreamDriver&&) noexcept = default;
  StreamDriver& operator=(StreamDriver&&) noexcept = default;
  // Stops the event reader and joins it, also while the child is still running.
  ~StreamDriver();

  // Writes the child's first line; from here on a child without settlement did not settle.
  std::expected<void, SourceFault> launch(std::string_view first_line);

  // Writes `record` as it stands; the caller numbers it.
  std::expected<void, SourceFault> send(const StreamInput& record);
  // Numbers and writes an input line. A line refused for its size keeps its number free.
  std::expected<void, SourceFault> input(std::string data);
  // Numbers and writes a cancel, once: later calls send nothing.
  void cancel();
  // Numbers and writes the end of the command's input.
  std::expected<void, SourceFault> end(bool provider_shutdown);
  // Closes the child's standard input, so a child still waiting for a line ends.
  void close_input() { stdin_.reset(); }
  // Records a failure found before the first line was written; it replaces an earlier one.
  void fail(SourceFault reason) { start_fault_ = std::move(reason); }
  const std::optional<SourceFault>& pending_fault() const { return start_fault_; }
  // Waits up to `deadline` for the child to end, then checks its guard's settlement. A child that
  // ended without settling has that recorded in its guard, for a later run to settle. One killed
  // (or crashed) has its guard settled as stopped here, which ends what it left running within
  // what is left of `deadline`; each later call tries again until that is confirmed. One that
  // ended by itself stays unconfirmed.
  std::expected<source_guard::GuardSettlement, SourceFault> finish(
      std::chrono::milliseconds deadline);
  // For a child that has ended (see finish) without settling, by itself too, before its own
  // ending: settles its guard as stopped, which ends what its program left, waiting at most
  // `grace` for that. Unconfirmed while the child runs, when it reached its ending and gave up on
  // what was left, or while anything of its job is left.
  std::expected<source_guard::GuardSettlement, SourceFault> settle_stopped(
      std::chrono::milliseconds grace);
  // For a child still running once finish's time is over (stopped, frozen, held in the kernel):
  // sends it SIGKILL through the pidfd held since its start and ends its job from its guard's
  // records, all within `grace`, then settles its guard as stopped once it is gone. Unconfirmed
  // while the child, or anything of its job, is still there: its stop is recorded then, and a
  // later call looks again.
  std::expected<source_guard::GuardSettlement, SourceFault> end_stuck(
      std::chrono::milliseconds grace);

  EventChannel& events() { return *events_; }
  // Passed once the child's first line is read; the job's ending waits for it.
  struct FirstLine;
  std::uint64_t last_sequence() const { return last_sequence_; }

 private:
  explicit StreamDriver(source_guard::GuardDirectory guard);
  // A driver of `guard` whose reader runs on `out`; `guard` is taken only once it does.
  static std::expected<StreamDriver, std::error_code> start_reader(
      source_guard::GuardDirectory& guard, unique_fd::UniqueFd out);
  // Writes the child's identity to its guard.
  std::expected<void, SourceFault> record_child() const;
  // Waits at most `most` for the child's first line, which may tell how its job is contained.
  void wait_told(std::chrono::milliseconds most);
  // SIGKILL to the child, through its pidfd.
  void kill_child();
  // Reaps the child if it ends within `wait`; false while it runs.
  bool reap_within(std::chrono::milliseconds wait);

  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<FirstLine> first_line_;
  source_guard::GuardDirectory guard_;
  std::optional<SourceFault> start_fault_;
  std::optional<process::Child> child_;
  // The child's, opened while it was surely ours (not yet reaped).
  unique_fd::UniqueFd pidfd_;
  std::uint64_t last_sequence_ = 0;
  unique_fd::UniqueFd stdin_;
  bool launched_ = false;
  bool stopped_ = false;  // the child ended without reaching its own end
  bool gave_up_ = false;  // the child recorded its own stop, past its own ending
  bool killed_ = false;   // this driver sent the child SIGKILL
  bool cancel_sent_ = false;
  std::unique_ptr<guard_stream_wake::WakeableReader> reader_;
};

}  // namespace caldermoss::imports::guard_stream_driver
