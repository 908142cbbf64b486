#include "imports/process/run/launch/process_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "async_runtime/clock.hpp"
#include "data_folder/data_folder.hpp"
#include "file_access/directory.hpp"
#include "file_access/owned_directory.hpp"
#include "file_access/private_records.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"
#include "imports/types/operation.hpp"
#include "process/process.hpp"
#include "result/try.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_launch {
namespace {

namespace fs = std::filesystem;
namespace records = file_access::private_records;
using Kind = SourceFault::Kind;
using guard_stream_types::StreamEvent;
using guard_stream_types::StreamInput;
using EK = StreamEvent::Kind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

std::expected<fs::path, SourceFault> running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty())
    return fault(Kind::DependencyUnavailable);
  return exe;
}

// Removes a guard directory that a failed creation left behind, only while it is still the very
// directory that was made.
bool remove_leftover(const GuardDirectory& leftover) {
  auto now = records::private_directory(leftover.path());
  if (!now || *now != leftover.identity())
    return false;
  // In the data folder this process holds: a folder put at the path since is not this guard's.
  auto entry = data_folder::open_entry(leftover.path());
  if (!entry)
    return false;
  auto parent = file_access::SourceDirectory::from_handle(
      std::move(entry->folder), leftover.path().parent_path(), file_access::same_directory);
  auto control = source_fault::InspectionControl::create(
      std::stop_token{}, source_fault::InspectionLimits::with_times(std::chrono::seconds(120),
                                                                    std::chrono::seconds(10)));
  if (!parent || !control ||
      !file_access::owned_directory::remove_tree(*parent, entry->name, *control))
    return false;
  struct stat st {};
  if (::fstatat(parent->fd(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return false;
  return file_access::owned_directory::sync(*parent).has_value();
}

}  // namespace

std::string child_record_name(const GuardBinding& child) {
  return "child-" + child.processGrant.markerRef + ".json";
}

StreamDriver VerificationProcesses::start(GuardDirectory guard, StreamLaunch launch) const {
  fs::path program = executable;
  if (program.empty()) {
    auto exe = running_executable();
    if (!exe)
      return StreamDriver::unstarted(std::move(guard), exe.error());
    program = std::move(*exe);
  }
  auto checked = [&]() -> std::expected<void, SourceFault> {
    CALDERMOSS_CHECK(guard_stream_types::validate(launch));
    CALDERMOSS_CHECK(guard.revalidate());
    CALDERMOSS_CHECK(source_guard::require_current_boot(guard));
    CALDERMOSS_TRY(settled, guard.read_settlement(false));
    // A settled guard has had its one run.
    if (settled)
      return fault(Kind::EvidenceIncomplete);
    auto intent = launch.intent.write();
    if (!intent)
      return fault(Kind::EvidenceIncomplete);
    return records::write_record_bytes(guard.path(), guard_stream_entry::kIntentFile, *intent);
  }();
  if (!checked)
    return StreamDriver::unstarted(std::move(guard), checked.error());

  // The child's reader is made first: at the user's process limit no child is started that this
  // side could not read.
  const std::string directory = guard.path().string();
  GuardBinding binding = guard.binding();
  unique_fd::UniqueFd child_output;
  auto reading = StreamDriver::reading(guard, child_output);
  if (!reading) {
    at_process_limit =
        at_process_limit || reading.error() == std::errc::resource_unavailable_try_again;
    return StreamDriver::unstarted(std::move(guard), SourceFault(Kind::DependencyUnavailable));
  }
  StreamDriver driver = std::move(*reading);
  process::LaunchOptions options;
  options.executable = program;
  options.argv = {program.string(), std::string(kGuardArgument)};
  // Nothing of this process's environment reaches the child: the launch carries all of it.
  options.in = process::Stdio::pipe();
  options.out = process::Stdio::file(std::move(child_output));
  options.err = process::Stdio::null();
  // Where this run contains its jobs: the child's jobs are contained there too.
  if (auto handed = started_groups::hand_to(options); !handed) {
    driver.fail(handed.error());
    return driver;
  }
  auto child = process::Child::spawn(std::move(options));
  if (!child) {
    at_process_limit = at_process_limit || child.error().process_limit();
    driver.fail(SourceFault(Kind::DependencyUnavailable));
    return driver;
  }
  driver.attach(std::move(*child));

  guard_stream_entry::GuardInit init{directory, std::move(binding), std::move(launch)};
  if (!text::is_valid_utf8(directory)) {
    driver.fail(SourceFault(Kind::EvidenceIncomplete));
    return driver;
  }
  // The line holds secret values; SecretString zeroes it when it goes.
  auto line = init.line();
  if (!line) {
    driver.fail(line.error());
    return driver;
  }
  (void)driver.launch(line->reveal());
  return driver;
}

std::expected<GuardDirectory, SourceFault> VerificationProcesses::child_owner() {
  GuardBinding binding = owner.binding();
  auto marker = types::prepare_operation();
  if (!marker)
    return fault(Kind::DependencyUnavailable);
  binding.processGrant.markerRef = std::move(*marker);
  CALDERMOSS_TRY(payload, owner.payload());
  auto made = GuardDirectory::create(payload / kChildGuards, binding, runtime, owner.boot_reader());
  if (!made) {
    auto& failure = made.error();
    if (failure.unverified)
      return fault(Kind::ShutdownUnconfirmed);
    if (failure.directory && !remove_leftover(*failure.directory))
      return fault(Kind::ShutdownUnconfirmed);
    return std::unexpected(std::move(failure.fault));
  }
  CALDERMOSS_CHECK(records::write_record_new(owner.path(), child_record_name(binding), binding));
  children.push_back(std::move(binding));
  return std::move(*made);
}

std::expected<LocalOutput, SourceFault> VerificationProcesses::plain(
    const std::string& program, const std::vector<std::string>& args, Environment environment,
    const fs::path& working_directory, std::uint64_t time_limit_ms) {
  CALDERMOSS_TRY(guard, child_owner());
  CALDERMOSS_TRY(workdir, file_access::SourceDirectory::open_place(working_directory));
  if (!text::is_valid_utf8(program))
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(launch_ref, source_fault::new_ref());

  StreamLaunch launch;
  launch.intent.launchRef = std::move(launch_ref);
  launch.intent.commandDigest = guard_stream_types::command_digest(program, args);
  launch.intent.target.kind = guard_stream_types::StreamTargetKind::verification;
  launch.intent.target.root = workdir.path().string();
  launch.intent.target.device = workdir.identity().device;
  launch.intent.target.inode = workdir.identity().inode;
  launch.intent.target.cwd = ".";
  launch.intent.timeoutMs = time_limit_ms;
  launch.intent.maximumOutputBytes = kMaxLocalOutput;
  launch.intent.outputMode = guard_stream_types::OutputMode::text;
  launch.program = program;
  launch.args = args;
  launch.environment = std::move(environment);

  if (is_cancelled())
    return fault(Kind::Cancelled);

  StreamDriver driver = start(std::move(guard), std::move(launch));
  auto keep = [&](StreamDriver d) {
    retained.push_back(std::move(d));
    return fault(Kind::ShutdownUnconfirmed);
  };
  if (auto pending = driver.pending_fault()) {
    driver.close_input();
    if (!driver.finish(timings.finish))
      return keep(std::move(driver));
    return std::unexpected(std::move(*pending));
  }
  // The command reads nothing.
  if (!driver.end(false)) {
    driver.close_input();
    return keep(std::move(driver));
  }

  std::string collected;
  std::optional<StreamEvent> ended;
  std::optional<SourceFault> failed;
  std::optional<std::chrono::steady_clock::time_point> cancel_started;
  auto cancel = [&] {
    driver.cancel();
    if (!cancel_started)
      cancel_started = std::chrono::steady_clock::now();
  };
  while (!ended && !failed) {
    if (is_cancelled() && !cancel_started)
      cancel();
    if (cancel_started && std::chrono::steady_clock::now() - *cancel_started >= timings.cancel)
      return keep(std::move(driver));
    if (const auto& pending = driver.pending_fault()) {
      failed = *pending;
      break;
    }
    auto item = driver.events().receive(
        async_runtime::Deadline::after(async_runtime::steady_clock(), timings.poll));
    if (!item) {
      if (item.error() == async_runtime::ChannelError::closed)
        failed = SourceFault(Kind::ShutdownUnconfirmed);
      continue;
    }
    if (!*item) {
      failed = item->error();
      continue;
    }
    StreamEvent& event = **item;
    switch (event.kind) {
      case EK::stdout_data:
        if (collected.size() + event.data.size() <= kMaxLocalOutput)
          collected += event.data;
        else
          cancel();
        break;
      case EK::exit:
      case EK::fault:
        ended = std::move(event);
        break;
      default:
        break;
    }
  }

  auto settled = driver.finish(timings.finish);
  if (!settled || settled->scope != source_guard::GuardSettlementScope::owned_process_group_v1 ||
      !settled->shutdownConfirmed || !settled->cleanupConfirmed)
    return keep(std::move(driver));
  // The child started nothing: the limit kept it from its threads or its program.
  if (ended && ended->processLimit.value_or(false))
    at_process_limit = true;
  if (ended && ended->kind == EK::exit)
    return LocalOutput{std::move(collected), std::nullopt, ended->code};
  SourceFault reason = failed                  ? *failed
                       : ended && ended->fault ? *ended->fault
                                               : SourceFault(Kind::ShutdownUnconfirmed);
  return LocalOutput{{}, std::move(reason), std::nullopt};
}

}  // namespace caldermoss::imports::process_launch
