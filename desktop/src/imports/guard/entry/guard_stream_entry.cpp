#include "imports/guard/entry/guard_stream_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <thread>

#include "async_runtime/channel.hpp"
#include "file_access/path.hpp"
#include "file_access/private_records.hpp"
#include "guard_stream_mask/guard_stream_mask.hpp"
#include "guard_stream_output/guard_stream_output.hpp"
#include "guard_stream_protocol/guard_stream_protocol.hpp"
#include "guard_stream_wake/guard_stream_wake.hpp"
#include "imports/guard/claude/guard_stream_claude.hpp"
#include "imports/guard/codex/guard_stream_codex.hpp"
#include "imports/guard/driver/guard_stream_driver.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "process_table/process_table.hpp"
#include "result/try.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "source_fault/source_fault_json.hpp"
#include "source_stream_process/source_stream_process.hpp"
#include "threads/threads.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::guard_stream_entry {
namespace {

using Kind = SourceFault::Kind;
using file_access::SourceDirectory;
using guard_stream_output::EventChannel;
using guard_stream_output::read_line;
using guard_stream_types::StreamEvent;
using guard_stream_types::StreamIntent;
using guard_stream_types::StreamTargetKind;
using guard_stream_wake::ReadWake;
using std::chrono::steady_clock;
namespace runner = source_stream_process;
using InputChannel = async_runtime::Channel<runner::StreamInput>;

constexpr std::size_t kInputCapacity = 8;
// The whole stop of a run: the runner's stop of the program's group, then the job's ending.
constexpr auto kStopGrace = std::chrono::seconds(10);
// The runner's share: its group stop kills at once, so a group that is left after this holds
// what no signal of ours ends, and the job's ending is what decides.
constexpr auto kGroupStopGrace = std::chrono::seconds(2);
constexpr auto kJobEndGrace = kStopGrace - kGroupStopGrace;
constexpr auto kGroupPoll = std::chrono::milliseconds(50);

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// A time-out of a guarded stream, with its own text rather than a GitHub one.
SourceFault stream_timeout(std::uint64_t limit_ms, std::uint64_t elapsed_ms) {
  return SourceFault::bound_exceeded(source_fault::SourceLimit::ElapsedMillis, limit_ms,
                                     elapsed_ms);
}

std::expected<StreamIntent, SourceFault> read_intent(const source_guard::GuardDirectory& guard) {
  return file_access::private_records::read_record<StreamIntent>(guard.path(), kIntentFile);
}

// Direct children of this process, orphans adopted as subreaper included.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr)
    return out;
  while (auto* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/children");
    pid_t pid = 0;
    while (file >> pid)
      out.push_back(pid);
  }
  ::closedir(tasks);
  return out;
}

// Kills a child listed a moment ago, once /proc shows that the pidfd's process is still this
// process's child: meanwhile the orphan reaper may have reaped it and its id gone to another.
void kill_child(pid_t pid) {
  auto pidfd = process_table::open_pidfd(pid);
  if (!pidfd)
    return;
  const auto now = process_table::read(pid);
  if (!now || now->parent != ::getpid() || !process_table::send_signal(*pidfd, 0))
    return;
  (void)process_table::send_signal(*pidfd, SIGKILL);
}

// Ends every descendant still left (they come to this process as its subreaper, a generation at a
// time) and waits for them until `until`, looking at least once: true once none is left. The
// program's own leader, should its group still hold it, is the runner's to reap.
bool end_descendants(steady_clock::time_point until, pid_t leader) {
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t pid : children()) {
      if (pid != leader && ::waitpid(pid, nullptr, WNOHANG) != pid)
        left.push_back(pid);
    }
    if (left.empty())
      return true;
    for (pid_t pid : left)
      kill_child(pid);
    if (steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(kGroupPoll);
  }
}

// Reaps what the program left behind as this process's adopted children, all but the program
// itself, whose status belongs to the runner. Their zombies would otherwise keep the program's
// group alive.
class OrphanReaper {
 public:
  // Its thread, or why it could not be made.
  std::expected<void, std::error_code> start() {
    auto thread = threads::make([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        reap();
        (void)async_runtime::sleep_for(async_runtime::steady_clock(), std::chrono::milliseconds(20),
                                       stop);
      }
    });
    if (!thread)
      return std::unexpected(thread.error());
    thread_ = std::move(*thread);
    return {};
  }

  void program_started(pid_t pid) { leader_.store(pid, std::memory_order_release); }

  void reap() const {
    const pid_t leader = leader_.load(std::memory_order_acquire);
    if (leader <= 0)
      return;
    for (pid_t pid : children()) {
      if (pid != leader)
        ::waitpid(pid, nullptr, WNOHANG);
    }
  }

 private:
  std::atomic<pid_t> leader_{0};
  std::jthread thread_;
};

void input_reader(InputChannel& channel, int fd, const ReadWake& wake, const std::stop_token& stop,
                  std::stop_source cancel, std::stop_source input_closed) {
  for (;;) {
    auto line = read_line(fd, &wake);
    // The run is over: whatever the parent sends from here on is not for it.
    if (stop.stop_requested())
      return;
    if (!line || !*line) {
      input_closed.request_stop();
      cancel.request_stop();
      return;
    }
    auto record = guard_stream_types::StreamInput::read((*line)->reveal());
    line->reset();
    if (!record) {
      input_closed.request_stop();
      cancel.request_stop();
      return;
    }
    const bool is_cancel = record->kind == guard_stream_types::StreamInput::Kind::cancel;
    if (is_cancel)
      cancel.request_stop();
    auto sent = channel.try_send(std::move(*record).to_runner());
    if (!sent && !is_cancel) {
      cancel.request_stop();
      return;
    }
  }
}

// The run could not have every thread it needs, so nothing of its job started: its guard is
// settled as such and the parent told that the limit refused it, from this very thread.
std::expected<void, SourceFault> refuse_at_the_limit(int output,
                                                     const source_guard::GuardDirectory& guard) {
  CALDERMOSS_CHECK(guard.confirm_settlement(false));
  const bool cleaned = guard.retry_cleanup().has_value();
  StreamEvent event = StreamEvent::failed(SourceFault(Kind::DependencyUnavailable), cleaned);
  event.processLimit = true;
  std::optional<steady_clock::time_point> drain;
  CALDERMOSS_CHECK(guard_stream_output::write_event(output, event, {}, {}, drain));
  return cleaned ? std::expected<void, SourceFault>{} : fault(Kind::EvidenceIncomplete);
}

bool process_limit(const std::error_code& code) {
  return code == std::errc::resource_unavailable_try_again;
}

runner::StreamProtocol protocol() {
  runner::StreamProtocol p;
  p.masker = [](const runner::ProjectEnvironment& values, runner::OutputMode mode,
                std::optional<runner::StreamProvider> provider) {
    return std::make_unique<guard_stream_mask::StreamMask>(values, mode, provider);
  };
  p.codex = [](const runner::ProjectEnvironment& values)
      -> std::expected<std::unique_ptr<runner::CodexRewriter>, SourceFault> {
    CALDERMOSS_TRY(input, guard_stream_codex::CodexInput::create(values));
    return std::unique_ptr<runner::CodexRewriter>(std::move(input));
  };
  p.claude_interrupt_id = guard_stream_protocol::claude_interrupt_id;
  return p;
}

runner::ProjectEnvironment copy_environment(const guard_stream_types::Environment& env) {
  runner::ProjectEnvironment out;
  for (const auto& [name, value] : env)
    out.emplace(name, secret::SecretString::copy_of(value.reveal()));
  return out;
}

}  // namespace

std::expected<void, SourceFault> run(int input, int output,
                                     const source_guard::GuardDirectory& guard,
                                     const StreamLaunch& launch,
                                     source_git_process::GitProcess& slot) {
  CALDERMOSS_CHECK(guard_stream_types::validate(launch));
  CALDERMOSS_CHECK(guard.revalidate());
  CALDERMOSS_TRY(intent, read_intent(guard));
  if (!intent.same_as(launch.intent))
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(settled, guard.read_settlement(false));
  if (settled)
    return fault(Kind::EvidenceIncomplete);
  // The project or workspace the command runs in is written by the user and the command itself.
  CALDERMOSS_TRY(root, SourceDirectory::open_place(intent.target.root));
  if (!file_access::same_components(root.path(), intent.target.root) ||
      root.identity().device != intent.target.device ||
      root.identity().inode != intent.target.inode)
    return fault(Kind::SourceChanged);
  std::optional<SourceDirectory> work;
  if (intent.target.cwd == ".") {
    CALDERMOSS_TRY(handle, root.handle());
    CALDERMOSS_TRY_ASSIGN(
        work, SourceDirectory::from_handle(std::move(handle), root.path(), root.recognises()));
  } else {
    CALDERMOSS_TRY_ASSIGN(work, root.relative_directory(intent.target.cwd));
  }
  // Should this process be killed, the parent ends the job by what it was told.
  CALDERMOSS_CHECK(started_groups::tell(output, guard.path() / started_groups::kDirectory));
  CALDERMOSS_CHECK(guard_stream_output::nonblocking(output));

  std::stop_source cancel;
  std::stop_source input_closed;
  std::stop_source finished;
  // The parent may keep its input open after the run: the reader ends with the run.
  auto inputs = std::make_shared<InputChannel>(kInputCapacity);
  auto reader = guard_stream_wake::WakeableReader::start(
      [inputs, input, cancel, input_closed](const ReadWake& wake, std::stop_token stop) {
        input_reader(*inputs, input, wake, stop, cancel, input_closed);
      });
  if (!reader) {
    if (process_limit(reader.error()))
      return refuse_at_the_limit(output, guard);
    return fault(Kind::DependencyUnavailable);
  }
  // Every thread of the run is made before its program starts: at the user's process limit the
  // run ends here, with nothing of its job started yet.
  std::optional<OrphanReaper> reaper;
  auto events = std::make_shared<EventChannel>(guard_stream_output::kEventCapacity);
  std::expected<void, SourceFault> writer_result;
  if (auto started = reaper.emplace().start(); !started) {
    reaper.reset();
    if (process_limit(started.error()))
      return refuse_at_the_limit(output, guard);
    return fault(Kind::DependencyUnavailable);
  }
  auto made_writer = threads::make([&] {
    writer_result = guard_stream_output::write_events(*events, output, input_closed.get_token(),
                                                      finished.get_token(), cancel);
  });
  if (!made_writer) {
    reaper.reset();
    if (process_limit(made_writer.error()))
      return refuse_at_the_limit(output, guard);
    return fault(Kind::DependencyUnavailable);
  }
  std::jthread writer = std::move(*made_writer);
  const bool has_provider = launch.intent.provider.has_value();
  std::optional<SourceDirectory> payload;
  auto outcome = [&]() -> std::expected<std::int32_t, SourceFault> {
    CALDERMOSS_TRY(control,
                   source_fault::InspectionControl::create(
                       cancel.get_token(), source_fault::InspectionLimits::with_times(
                                               std::chrono::seconds(900), kGroupStopGrace)));
    source_git_process::Command command(launch.program);
    for (const auto& arg : launch.args)
      command.arg(arg);
    command.env_clear();
    for (const auto& [name, value] : launch.environment)
      command.secret_env(name, secret::SecretString::copy_of(value.reveal()));
    runner::StreamLaunch run_launch;
    run_launch.timeout_ms = launch.intent.timeoutMs;
    run_launch.maximum_output_bytes = launch.intent.maximumOutputBytes;
    run_launch.output_mode = launch.intent.outputMode;
    run_launch.provider = launch.intent.provider;
    run_launch.project_environment = copy_environment(launch.projectEnvironment);
    if (!has_provider) {
      for (const auto& [name, value] : launch.projectEnvironment)
        command.secret_env(name, secret::SecretString::copy_of(value.reveal()));
    } else if (*launch.intent.provider == runner::StreamProvider::claude_code_cli) {
      CALDERMOSS_TRY_ASSIGN(payload, guard.held_payload());
      CALDERMOSS_CHECK(
          guard_stream_claude::prepare(*payload, run_launch.project_environment, command));
    } else {
      CALDERMOSS_CHECK(guard_stream_codex::CodexInput::create(run_launch.project_environment));
    }
    // The program starts in the very directory checked above, entered through its handle.
    command.current_dir("/");
    CALDERMOSS_TRY(anchor, work->handle());
    command.pre_exec(process::ChildStep::enter(std::move(anchor)));
    CALDERMOSS_CHECK(root.revalidate());
    CALDERMOSS_CHECK(work->revalidate());
    CALDERMOSS_CHECK(guard.revalidate());
    const auto started = steady_clock::now();
    const auto timeout = launch.intent.timeoutMs;
    const guard_stream_output::StopCheck check = [&]() -> std::optional<SourceFault> {
      if (cancel.stop_requested())
        return SourceFault(Kind::Cancelled);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started)
              .count();
      if (timeout && static_cast<std::uint64_t>(elapsed) >= *timeout)
        return stream_timeout(*timeout, static_cast<std::uint64_t>(elapsed));
      return std::nullopt;
    };
    const runner::StreamSink sink = [&](runner::StreamEvent e) -> std::expected<void, SourceFault> {
      StreamEvent event;
      using RK = runner::StreamEvent::Kind;
      switch (e.kind) {
        case RK::started:
          event.kind = StreamEvent::Kind::started;
          if (auto* child = slot.child())
            reaper->program_started(child->pid());
          break;
        case RK::delivery_ready:
          event.kind = StreamEvent::Kind::delivery_ready;
          break;
        case RK::stdout_data:
          event.kind = StreamEvent::Kind::stdout_data;
          break;
        case RK::stderr_data:
          event.kind = StreamEvent::Kind::stderr_data;
          break;
      }
      event.data = std::move(e.data);
      return guard_stream_output::queue_event(*events, std::move(event), check);
    };
    auto status = runner::run_stream(slot, std::move(command), run_launch, *inputs, control,
                                     protocol(), sink);
    if (!status && status.error().kind() == Kind::GithubTimeout && timeout) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started)
              .count();
      return std::unexpected(stream_timeout(*timeout, static_cast<std::uint64_t>(elapsed)));
    }
    return status;
  }();
  // The Claude environment file holds every value: it goes whatever the end.
  if (payload)
    guard_stream_claude::remove(*payload);

  // Whatever the program left (in its group, in a session of its own, marked anywhere) is ended
  // through the job's own records, as whoever settles the guard would end it, within one grace.
  // What no signal of ours reaches leaves the run unconfirmed at once: waiting longer for it
  // would only hold up the parent, whose quit has limits of its own.
  const auto until = steady_clock::now() + kJobEndGrace;
  const bool job_ended =
      started_groups::end_all(guard.path() / started_groups::kDirectory, kJobEndGrace).has_value();
  // What came back to this process as its subreaper without the job's mark is ended as its
  // children; then the program's leader is reaped, once its group is gone.
  const bool orphans_ended = end_descendants(until, slot.child() ? slot.child()->pid() : 0);
  const bool program_ended = slot.empty() || slot.observe_stop().value_or(false);
  const bool no_descendants = job_ended && orphans_ended && program_ended;

  auto finish_writer = [&] {
    events->close();
    writer.join();
  };
  // A program the limit kept from starting ran nothing, a provider's included.
  const bool refused = !outcome && slot.at_process_limit();
  if (!outcome && has_provider && !refused) {
    if (auto text = source_fault::write_source_fault(outcome.error()))
      (void)file_access::private_records::write_record_bytes(guard.path(), kFailureFile, *text);
    finished.request_stop();
    (void)events->try_send(StreamEvent::failed(Kind::ShutdownUnconfirmed, false));
    finish_writer();
    return fault(Kind::ShutdownUnconfirmed);
  }
  if (!no_descendants) {
    // Something the program started is still alive: no settlement may claim the shutdown.
    finished.request_stop();
    (void)events->try_send(StreamEvent::failed(Kind::ShutdownUnconfirmed, false));
    finish_writer();
    return fault(Kind::ShutdownUnconfirmed);
  }
  if (auto confirmed = guard.confirm_settlement(false); !confirmed) {
    finish_writer();
    return std::unexpected(confirmed.error());
  }
  const bool cleaned = guard.retry_cleanup().has_value();
  StreamEvent final_event;
  if (outcome && cleaned) {
    final_event = StreamEvent::exit_from_status(*outcome);
  } else if (outcome) {
    final_event = StreamEvent::failed(Kind::EvidenceIncomplete, true);
  } else if (outcome.error().kind() == Kind::Cancelled && cleaned &&
             (intent.target.kind == StreamTargetKind::preview ||
              intent.target.kind == StreamTargetKind::task) &&
             slot.exit_status()) {
    final_event = StreamEvent::exit_from_status(*slot.exit_status());
  } else {
    final_event = StreamEvent::failed(
        outcome ? SourceFault(Kind::EvidenceIncomplete) : outcome.error(), true);
    if (refused)
      final_event.processLimit = true;
  }
  finished.request_stop();
  const auto handoff = steady_clock::now();
  auto queued = guard_stream_output::queue_event(
      *events, std::move(final_event), [&]() -> std::optional<SourceFault> {
        if (input_closed.stop_requested() ||
            steady_clock::now() - handoff >= std::chrono::seconds(2))
          return SourceFault(Kind::EvidenceIncomplete);
        return std::nullopt;
      });
  finish_writer();
  if (input_closed.stop_requested())
    return cleaned ? std::expected<void, SourceFault>{} : fault(Kind::EvidenceIncomplete);
  if (!writer_result)
    return writer_result;
  if (!queued || !cleaned)
    return fault(Kind::EvidenceIncomplete);
  return {};
}

int guard_main(int input, int output) {
  // Descendants that leave the program's group still come back to this process.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto line = read_line(input);
  if (!line || !*line)
    return 1;
  auto init = GuardInit::read((*line)->reveal());
  line->reset();
  if (!init)
    return 1;
  auto guard = source_guard::GuardDirectory::load(init->markerDirectory, init->binding);
  if (!guard || !source_guard::require_current_boot(*guard))
    return 1;
  auto runtime = source_import_runtime::NativeImportRuntime::read(guard->intent().runtime.text);
  if (!runtime || !runtime->verify())
    return 1;
  auto settlement = guard->read_settlement(false);
  if (!settlement || *settlement || !init->stream)
    return 1;
  // Where this process and its job are seen from, for a later run to know whether it can see
  // them at all.
  auto view = ProcessView::current();
  if (!view ||
      !file_access::private_records::write_record_new(guard->path(), kProcessViewFile, *view))
    return 1;
  // Held to this process's end, from before anything of its job starts: a later run that lost
  // this process knows it for its guard's child by this alone.
  const auto proof = guard_stream_driver::hold_proof(*guard);
  if (!proof)
    return 1;
  // The program's group is written down as it starts: should this child be killed, whoever
  // settles the guard ends what it left running.
  source_git_process::GitProcess slot(
      started_groups::recorder(guard->path() / started_groups::kDirectory));
  const bool ended = run(input, output, *guard, *init->stream, slot).has_value();
  // A leader that did not end within the stop's grace is not waited for: what is left was
  // reported, and this process ends so that its parent's quit keeps its limits.
  slot.abandon();
  // An end without a settlement is recorded here too, so that whoever settles the guard later
  // knows to end what is left, also when the parent is gone and cannot record it.
  if (!ended) {
    if (auto now = guard->read_settlement(false); now && !*now)
      (void)guard->record_stopped_child();
  }
  return ended ? 0 : 1;
}

}  // namespace caldermoss::imports::guard_stream_entry
