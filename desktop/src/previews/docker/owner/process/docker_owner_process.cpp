#include "previews/docker/owner/process/docker_owner_process.hpp"

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "async_runtime/channel.hpp"
#include "async_runtime/readable.hpp"
#include "file_access/directory.hpp"
#include "file_access/path.hpp"
#include "file_access/private_records.hpp"
#include "guard_stream_output/guard_stream_output.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "previews/docker/contract/docker_contract.hpp"
#include "previews/docker/ownership/docker_ownership.hpp"
#include "previews/docker/ownership_lock/docker_ownership_lock.hpp"
#include "previews/docker/platform/docker_platform.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "previews/docker/run/docker_run.hpp"
#include "previews/docker/source/docker_source.hpp"
#include "result/try.hpp"
#include "secret/stack_wipe.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"
#include "text/text.hpp"
#include "threads/threads.hpp"

namespace caldermoss::previews::docker_owner_process {
namespace {

namespace fs = std::filesystem;
namespace guard = guard_stream_types;
using docker_contract::DockerEvent;
using docker_contract::DockerGrant;
using docker_contract::DockerInit;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::InspectionLimits;
using source_git_process::GitProcess;
using Kind = SourceFault::Kind;
using Flag = std::stop_source;

constexpr std::string_view kJobsDirectory = "preview-native";
constexpr std::string_view kScopeFile = "scope.json";
constexpr std::string_view kCancelledFile = "cancelled.json";
constexpr std::string_view kPayloadDirectory = "payload";
constexpr std::size_t kEventCapacity = 16;
constexpr std::size_t kInputCapacity = 8;
constexpr auto kSettlePoll = std::chrono::milliseconds(20);
// Short next to the parent's exit grace for this process.
constexpr auto kCommandsEndGrace = std::chrono::seconds(2);

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

std::expected<InspectionControl, SourceFault> budget(std::stop_token cancel) {
  InspectionLimits limits;
  limits.deadline = std::chrono::seconds(900);
  limits.stop_grace = std::chrono::seconds(10);
  return InspectionControl::create(std::move(cancel), limits);
}

// Until nothing of the last command is left in the slot.
std::expected<void, SourceFault> settle(GitProcess& slot) {
  for (;;) {
    CALDERMOSS_TRY(stopped, slot.observe_stop());
    if (stopped)
      return {};
    std::this_thread::sleep_for(kSettlePoll);
  }
}

std::expected<void, SourceFault> check_location(const DockerInit& init) {
  CALDERMOSS_CHECK(file_access::private_records::private_directory(init.ownerRoot));
  const fs::path root(init.ownerRoot);
  const std::string name = root.filename().string();
  if (!file_access::same_components(root.parent_path(), fs::path(init.appData) / kJobsDirectory) ||
      !text::is_valid_utf8(name) || name != init.grant.jobRef)
    return fault(Kind::UnsafePath);
  return {};
}

// A recovery that ran before the lock was ours may have finished the job: from then on its
// checkout may be retired at any moment, and a second final event would contradict the first.
std::expected<void, SourceFault> not_finished(const fs::path& root) {
  for (const auto name : {kResultFile, docker_registry::kRecoveryResultFile}) {
    auto found = docker_ownership::record_exists(root, name);
    if (!found)
      return fault(Kind::EvidenceIncomplete);
    if (*found)
      return fault(Kind::Cancelled);
  }
  return {};
}

bool same_keys(const DockerGrant& grant, const DockerInit& init) {
  const std::set<std::string> approved(grant.approvedKeys.begin(), grant.approvedKeys.end());
  std::set<std::string> given;
  for (const auto& [name, value] : init.environment)
    given.insert(name);
  return approved == given;
}

guard::StreamLaunch make_launch(DockerInit& init, const SourceDirectory& checkout,
                                const std::string& executable) {
  guard::StreamLaunch launch;
  launch.intent.launchRef = init.grant.jobRef;
  launch.intent.commandDigest = guard::command_digest(executable, {});
  launch.intent.target.kind = guard::StreamTargetKind::preview;
  launch.intent.target.root = checkout.path().string();
  launch.intent.target.device = checkout.identity().device;
  launch.intent.target.inode = checkout.identity().inode;
  launch.intent.target.cwd = ".";
  launch.intent.timeoutMs = init.grant.timeoutMs;
  launch.intent.outputMode = source_stream_process::OutputMode::text;
  launch.program = executable;
  launch.environment.emplace("PORT",
                             secret::SecretString::copy_of(std::to_string(init.grant.port)));
  launch.projectEnvironment = std::move(init.environment);
  init.environment.clear();
  return launch;
}

// Standard input after the start-up line: the parent's cancel, or its end. Stopped, it only
// returns: the flow is over by then.
void read_inputs(std::stop_token done, int fd, std::shared_ptr<docker_run::InputChannel> inputs,
                 Flag stop, Flag parent_gone) {
  while (async_runtime::wait_readable(fd, done)) {
    auto line = guard_stream_output::read_line(fd);
    if (!line || !*line) {
      stop.request_stop();
      parent_gone.request_stop();
      return;
    }
    auto record = guard::StreamInput::read((*line)->reveal());
    line->reset();
    if (!record) {
      stop.request_stop();
      parent_gone.request_stop();
      return;
    }
    if (record->kind == guard::StreamInput::Kind::cancel) {
      stop.request_stop();
      (void)inputs->try_send(std::move(*record).to_runner());
      return;
    }
  }
}

// Standard output: one line per event, each given a bounded time. A line that cannot be written
// stops the job and ends the writer, so later events are dropped.
void write_events(int fd, std::shared_ptr<docker_run::EventChannel> events, Flag stop,
                  Flag parent_gone, Flag finished) {
  std::optional<std::chrono::steady_clock::time_point> drain;
  for (;;) {
    auto event = events->receive(std::stop_token{});
    if (!event)
      return;
    auto text = event->write();
    const bool written = text && guard_stream_output::write_line(fd, *text, parent_gone.get_token(),
                                                                 finished.get_token(), drain);
    if (!written) {
      stop.request_stop();
      events->close();
      return;
    }
  }
}

std::expected<void, SourceFault> owner_flow(int input, int output) {
  // The start-up line and the launch made from it hold the project's values; the run waits for
  // as long as the preview lives.
  const secret::StackReach reach;
  // 1-2: the start-up line, wiped whatever it held.
  auto line = guard_stream_output::read_line(input);
  if (!line || !*line)
    return fault(Kind::EvidenceIncomplete);
  auto read = DockerInit::read((*line)->reveal());
  line->reset();
  if (!read)
    return fault(Kind::EvidenceIncomplete);
  DockerInit init = std::move(*read);

  CALDERMOSS_CHECK(init.grant.validate());
  CALDERMOSS_CHECK(check_location(init));
  CALDERMOSS_TRY(
      stored, file_access::private_records::read_record<DockerGrant>(init.ownerRoot, kScopeFile));
  if (!docker_contract::same_grant(stored, init.grant))
    return fault(Kind::EvidenceIncomplete);

  CALDERMOSS_TRY(lock, docker_ownership_lock::lock(init.ownerRoot));
  CALDERMOSS_CHECK(not_finished(init.ownerRoot));
  const docker_source::Workspace workspace{
      init.grant.workspace.path, init.grant.workspace.identity.deviceId,
      init.grant.workspace.identity.fileId, init.grant.workspace.revision};
  CALDERMOSS_TRY(checkout, docker_source::checkout(workspace, init.appData));
  CALDERMOSS_TRY(payload,
                 SourceDirectory::open_place(fs::path(init.ownerRoot) / kPayloadDirectory));
  if (!same_keys(init.grant, init))
    return fault(Kind::EvidenceIncomplete);
  auto daemon = docker_platform::DockerDaemon::read(init.daemon);
  if (!daemon)
    return fault(Kind::EvidenceIncomplete);
  const guard::StreamLaunch launch = make_launch(init, checkout, daemon->executable.string());
  CALDERMOSS_CHECK(guard::validate(launch));
  reach.wipe();
  // Should this process be killed, the application ends the job by what it was told.
  CALDERMOSS_CHECK(
      started_groups::tell(output, fs::path(init.ownerRoot) / started_groups::kDirectory));
  CALDERMOSS_CHECK(guard_stream_output::nonblocking(output));

  Flag stop;
  Flag parent_gone;
  Flag finished;
  auto events = std::make_shared<docker_run::EventChannel>(kEventCapacity);
  // At the user's process limit the job ends here, before any of its commands started.
  auto made_writer = threads::make(write_events, output, events, stop, parent_gone, finished);
  if (!made_writer)
    return fault(Kind::DependencyUnavailable);
  std::jthread writer = std::move(*made_writer);
  struct JoinWriter {
    std::shared_ptr<docker_run::EventChannel> events;
    std::jthread& writer;
    ~JoinWriter() {
      events->close();
      if (writer.joinable())
        writer.join();
    }
  } join_writer{events, writer};
  // Stopped and joined on every way out of the flow.
  auto inputs = std::make_shared<docker_run::InputChannel>(kInputCapacity);
  auto made_reader = threads::make(read_inputs, input, inputs, stop, parent_gone);
  if (!made_reader)
    return fault(Kind::DependencyUnavailable);
  std::jthread reader = std::move(*made_reader);

  // Every command is written down as it starts, so that the recovery can end what a killed
  // child leaves running.
  GitProcess slot(started_groups::recorder(fs::path(init.ownerRoot) / started_groups::kDirectory));
  CALDERMOSS_TRY(first, budget(stop.get_token()));
  auto before = docker_source::unchanged(workspace, checkout, init.git, slot, first, payload);
  const bool unchanged_before = before && *before;

  std::expected<std::int32_t, SourceFault> run = fault(Kind::Cancelled);
  CALDERMOSS_TRY(root, SourceDirectory::open_place(init.ownerRoot));
  CALDERMOSS_TRY(cancel_record, root.metadata(kCancelledFile));
  if (cancel_record.has_value()) {
    run = fault(Kind::Cancelled);
  } else if (!unchanged_before) {
    run = fault(Kind::SourceChanged);
  } else {
    const docker_run::DockerRun work{init.ownerRoot,           payload, checkout,
                                     init.grant.configuration, *daemon, launch};
    run = work.run(*inputs, first, slot, *events);
  }

  CALDERMOSS_CHECK(settle(slot));
  auto settled = docker_ownership::settled(init.ownerRoot);
  bool tracked_unchanged = false;
  if (unchanged_before) {
    CALDERMOSS_TRY(second, budget(std::stop_token{}));
    auto after = docker_source::unchanged(workspace, checkout, init.git, slot, second, payload);
    tracked_unchanged = after && *after;
  }
  CALDERMOSS_CHECK(settle(slot));
  // What the job's commands left running is ended here, through what this process made for
  // them, not through records a command could have rewritten; only where that fails (or this
  // process is killed first) does the recovery after it read them.
  const bool commands_ended =
      started_groups::end_all(fs::path(init.ownerRoot) / started_groups::kDirectory,
                              kCommandsEndGrace)
          .has_value();
  const bool cleanup_confirmed = settled && *settled && commands_ended;

  const Verdict outcome = verdict(cleanup_confirmed, stop.stop_requested(), tracked_unchanged, run);
  CALDERMOSS_TRY(receipt, source_fault::new_ref());
  DockerEvent::Finished end;
  end.receiptRef = std::move(receipt);
  end.result = outcome.result;
  end.exitCode = exit_code(run);
  end.cleanupConfirmed = cleanup_confirmed;
  end.trackedUnchanged = tracked_unchanged;
  end.reason = outcome.reason;
  const DockerEvent event{end};
  CALDERMOSS_CHECK(
      file_access::private_records::write_record_new(init.ownerRoot, kResultFile, event));

  finished.request_stop();
  // The parent reads result.json in any case; a full or closed channel only loses the line.
  (void)events->try_send(event);
  events->close();
  writer.join();
  return lock.release();
}

}  // namespace

Verdict verdict(bool cleanup_confirmed, bool stopped, bool tracked_unchanged,
                const std::expected<std::int32_t, SourceFault>& run) {
  if (!cleanup_confirmed)
    return {"failed", "cleanup_pending"};
  if (stopped)
    return {"stopped", std::nullopt};
  if (!tracked_unchanged)
    return {"failed", "source_changed"};
  if (run)
    return *run == 0 ? Verdict{"completed", std::nullopt} : Verdict{"failed", "runtime_failed"};
  switch (run.error().kind()) {
    case Kind::UnsafePath:
      return {"failed", "configuration_invalid"};
    case Kind::DependencyUnavailable:
      return {"failed", "docker_unavailable"};
    default:
      return {"failed", "runtime_failed"};
  }
}

std::optional<std::int32_t> exit_code(const std::expected<std::int32_t, SourceFault>& run) {
  if (!run || !WIFEXITED(*run))
    return std::nullopt;
  return WEXITSTATUS(*run);
}

std::expected<void, SourceFault> run_owner(int input, int output) {
  return owner_flow(input, output);
}

Dispatch dispatch(std::span<const std::string_view> args, int input, int output) {
  if (args.size() < 2 || args[1] != kOwnerFlag)
    return {};
  if (args.size() != 2)
    return {true, true};
  return {true, !run_owner(input, output)};
}

}  // namespace caldermoss::previews::docker_owner_process
