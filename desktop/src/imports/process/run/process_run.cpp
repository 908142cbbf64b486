#include "imports/process/run/process_run.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "imports/process/receipts/process_receipts.hpp"
#include "imports/process/run/drive/process_drive.hpp"
#include "imports/process/settlement/process_settlement.hpp"
#include "imports/process/workspace/process_workspace.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "result/try.hpp"
#include "runtime/manager/manager.hpp"
#include "secret/stack_wipe.hpp"
#include "source_fault/inspection.hpp"
#include "threads/threads.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::process_run {
namespace {

namespace fs = std::filesystem;
namespace records = file_access::private_records;
using Kind = SourceFault::Kind;
using guard_stream_types::StreamEvent;
using guard_stream_types::StreamInput;
using process_delivery::ProcessDelivery;
using process_drive::ProcessDriveContext;
using process_launch::VerificationProcesses;
using process_types::ExitEvent;
using process_types::ProcessEvent;
using process_types::TargetKind;
using source_guard::GuardSettlement;
using EK = StreamEvent::Kind;
using Clock = std::chrono::steady_clock;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

bool whole(const GuardSettlement& s) {
  return s.scope == source_guard::GuardSettlementScope::owned_process_group_v1 &&
         s.shutdownConfirmed && s.cleanupConfirmed;
}

// What a fault event may say of the shutdown: only a confirmed group counts.
bool confirmed(const GuardSettlement& s) {
  return s.scope == source_guard::GuardSettlementScope::owned_process_group_v1 &&
                 s.shutdownConfirmed
             ? s.cleanupConfirmed
             : false;
}

// The fault of a job whose guard child could not be started for the user's process limit: its
// program never ran, so no exit of it is reported.
constexpr std::string_view kProcessLimitCode = "process_limit_reached";

std::string fault_code(const VerificationProcesses& processes, std::string_view otherwise) {
  return std::string(processes.at_process_limit ? kProcessLimitCode : otherwise);
}

// The job's one poll thread, made before its command starts and asked for one poll at a time,
// so a slow agent service never holds up the child's events and a running job needs no thread
// it did not have: at the user's process limit it polls on. Dropping it stops the poll in flight
// and joins it, so no poll outlives the relay that asked for it.
class Poller {
 public:
  using Result = std::expected<process_types::ProcessInputBatch, std::string>;

  // Nothing where no thread can be made (the user's process limit).
  static std::unique_ptr<Poller> start(InputPoll poll) {
    auto poller = std::unique_ptr<Poller>(new Poller(std::move(poll)));
    auto thread =
        threads::make([raw = poller.get()](const std::stop_token& stop) { raw->serve(stop); });
    if (!thread)
      return nullptr;
    poller->thread_ = std::move(*thread);
    return poller;
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The next poll, for the inputs after `after`; asked only once the last one's result is taken.
  void ask(std::uint64_t after) {
    {
      std::lock_guard lock(mutex_);
      asked_ = after;
    }
    changed_.notify_one();
  }

  std::optional<Result> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(result_);
    result_.reset();
    return out;
  }

 private:
  explicit Poller(InputPoll poll) : poll_(std::move(poll)) {}

  void serve(const std::stop_token& stop) {
    for (;;) {
      std::uint64_t after = 0;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return asked_.has_value(); }))
          return;
        after = *std::exchange(asked_, std::nullopt);
      }
      Result result = poll_(after, stop);
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    }
  }

  InputPoll poll_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::uint64_t> asked_;
  std::optional<Result> result_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

struct Run {
  RunContext& context;
  VerificationProcesses& processes;
  std::shared_ptr<ProcessDelivery> delivery;
  ProcessDriveContext drive;
  std::unique_ptr<Poller> poller;
};

// The event of a command that never ran, or whose end could not be settled.
std::expected<void, SourceFault> send_with_recovery(Run& run, ProcessEvent event) {
  auto sent = run.delivery->send(std::move(event));
  if (!sent)
    return run.delivery->recover_pending();
  return sent;
}

bool retain(Run& run) {
  if (run.context.retain) {
    run.context.retain(run.context.grant.common.jobRef,
                       std::make_shared<process_jobs::RetainedProcess>(
                           process_jobs::RetainedProcess{std::move(run.processes), run.delivery}));
  }
  return false;
}

bool deliver_failure(Run& run, const SourceFault& reason, bool launched) {
  const auto& common = run.context.grant.common;
  auto settled = process_settlement::cleanup(run.processes);
  if (!settled) {
    (void)run.delivery->send(ProcessEvent::fault(
        reason.kind() == Kind::ShutdownUnconfirmed ? "shutdown_unconfirmed" : "unavailable",
        false));
    return retain(run);
  }
  if (!run.delivery->recover_pending())
    return retain(run);
  if (run.delivery->closed())
    return true;
  if (launched || run.processes.at_process_limit) {
    auto sent = send_with_recovery(
        run, ProcessEvent::fault(fault_code(run.processes, "unavailable"), confirmed(*settled)));
    // A fault the agent service took as current ends the run like an exit.
    if (run.delivery->closed() || (sent && !run.delivery->pending()))
      return true;
    return retain(run);
  }
  if (common.target.kind() == TargetKind::preview_checkout)
    (void)send_with_recovery(
        run, ProcessEvent::stderr_data(std::string(kCheckoutFailed) + reason.user_text()));
  else if (reason.kind() == Kind::PolicyUnavailable)
    (void)send_with_recovery(run, ProcessEvent::stderr_data(std::string(kProtectedUnavailable)));
  ExitEvent exit;
  exit.exitCode = 1;
  exit.settlementRef = settled->settlementRef;
  exit.shutdownConfirmed = true;
  exit.cleanupConfirmed = true;
  (void)send_with_recovery(run, ProcessEvent{exit});
  if (run.delivery->closed())
    return true;
  return retain(run);
}

struct Ended {
  std::optional<StreamEvent> event;  // exit or fault; absent: the channel closed
  std::optional<SourceFault> driver_fault;
};

// Relays inputs and events until the child ends. A failure ends the drive.
std::expected<Ended, SourceFault> relay(Run& run, process_setup::Launched& launched) {
  auto& driver = launched.driver;
  auto& context = run.context;
  const auto& timings = context.timings;
  std::uint64_t last_applied = 0;
  std::optional<Clock::time_point> deadline;
  auto cancel = [&] {
    driver.cancel();
    if (!deadline)
      deadline = Clock::now();
  };
  Poller& poller = *run.poller;
  poller.ask(last_applied);
  std::minstd_rand order(std::random_device{}());

  for (;;) {
    auto serve_poll = [&] {
      auto batch = poller.take();
      if (!batch)
        return;
      if (!*batch || !(*batch)->current) {
        cancel();
      } else {
        for (auto& input : (*batch)->inputs) {
          const bool next = input.sequence == last_applied + 1;
          const bool later = input.sequence > last_applied;
          if (input.kind == StreamInput::Kind::cancel ? !later : !next) {
            // Out of order: the rest is asked for again by the next poll.
            cancel();
            break;
          }
          last_applied = input.sequence;
          if (input.kind == StreamInput::Kind::input) {
            std::string data(input.data.reveal());
            if (!driver.input(std::move(data)))
              cancel();
          } else if (input.kind == StreamInput::Kind::end) {
            if (!driver.end(input.providerShutdown))
              cancel();
          } else {
            cancel();
          }
        }
      }
      poller.ask(last_applied);
    };
    auto serve_tick = [&]() -> std::expected<std::optional<Ended>, SourceFault> {
      if (context.stop_requested.stop_requested() || !context.connection.supervisor ||
          context.connection.supervisor->generation() != context.connection.generation)
        cancel();
      if (deadline && Clock::now() - *deadline >= timings.cancel_deadline)
        return fault(Kind::ShutdownUnconfirmed);
      if (const auto& own = driver.pending_fault())
        return Ended{std::nullopt, *own};
      auto item = driver.events().receive(
          async_runtime::Deadline::after(async_runtime::steady_clock(), timings.tick));
      if (!item) {
        if (item.error() == async_runtime::ChannelError::closed)
          return Ended{std::nullopt, SourceFault(Kind::ShutdownUnconfirmed)};
        return std::optional<Ended>{};
      }
      if (!*item)
        return Ended{std::nullopt, item->error()};
      StreamEvent& event = **item;
      switch (event.kind) {
        case EK::started:
          launched.started = true;
          CALDERMOSS_CHECK(run.drive.append(ProcessEvent::started()));
          break;
        case EK::delivery_ready:
          launched.delivery_ready = true;
          break;
        case EK::stdout_data:
        case EK::stderr_data:
          CALDERMOSS_CHECK(run.drive.text(event.data, event.kind == EK::stderr_data));
          break;
        case EK::exit:
        case EK::fault:
          return Ended{std::move(event), std::nullopt};
      }
      return std::optional<Ended>{};
    };
    // Both sources are served in random order when both are ready.
    if (order() % 2 == 0) {
      serve_poll();
      CALDERMOSS_TRY(ended, serve_tick());
      if (ended)
        return std::move(*ended);
    } else {
      CALDERMOSS_TRY(ended, serve_tick());
      if (ended)
        return std::move(*ended);
      serve_poll();
    }
  }
}

std::expected<bool, SourceFault> drive(Run& run, process_setup::Launched& launched) {
  const auto& grant = run.context.grant;
  const auto& common = grant.common;
  auto relayed = relay(run, launched);
  // No poll is wanted past the relay: its thread goes before the settlement needs room.
  run.poller.reset();
  CALDERMOSS_TRY(ended, std::move(relayed));
  // Its guard child could not start it for the user's process limit: nothing of it ran.
  if (ended.event && ended.event->processLimit.value_or(false))
    run.processes.at_process_limit = true;
  auto settled = launched.driver.finish(run.context.timings.finish);
  if (!settled || !whole(*settled))
    return fault(Kind::ShutdownUnconfirmed);
  launched.ended = true;
  const bool exited = ended.event && ended.event->kind == EK::exit;
  // The revocation that ended the child must not cut short what follows.
  run.processes.cancelled = std::stop_token{};

  std::optional<std::string> tracked_after;
  if (launched.tracked_before) {
    CALDERMOSS_TRY(control, source_fault::InspectionControl::create(
                                std::stop_token{}, source_fault::InspectionLimits{}));
    CALDERMOSS_TRY(handle, launched.workspace.handle());
    CALDERMOSS_TRY(workspace, file_access::SourceDirectory::from_handle(
                                  std::move(handle), launched.workspace.path(),
                                  launched.workspace.recognises()));
    CALDERMOSS_CHECK(workspace.revalidate());
    CALDERMOSS_TRY_ASSIGN(
        tracked_after, process_workspace::tracked_state(
                           process_workspace::guarded(run.processes),
                           launched.runtime->material().git, launched.environment,
                           {workspace.path(), common.target.workspace().revision}, control, false));
  }
  CALDERMOSS_TRY(cleanup, process_settlement::cleanup(run.processes));
  if (!exited) {
    CALDERMOSS_CHECK(run.drive.append(
        ProcessEvent::fault(fault_code(run.processes, "unavailable"), confirmed(cleanup))));
    // A fault the agent service took as current ends the run like an exit.
    return run.delivery->closed() || !run.delivery->pending();
  }
  ExitEvent exit;
  exit.exitCode = ended.event->code;
  if (ended.event->signal)
    exit.signal = process_drive::signal_name(*ended.event->signal);
  exit.settlementRef = cleanup.settlementRef;
  exit.shutdownConfirmed = true;
  exit.cleanupConfirmed = true;
  const TargetKind kind = common.target.kind();
  if (kind != TargetKind::preview_checkout && launched.started &&
      (common.target.is_preview() || launched.delivery_ready)) {
    CALDERMOSS_TRY_ASSIGN(exit.consumerReceipt,
                          process_receipts::consumer_receipt(grant, launched.execution_receipt_ref,
                                                             cleanup.settlementRef));
  }
  if (common.target.is_preview())
    exit.executionReceiptRef = launched.execution_receipt_ref;
  else
    exit.policyReceiptRef = launched.execution_receipt_ref;
  exit.trackedBefore = launched.tracked_before;
  exit.trackedAfter = tracked_after;
  ProcessEvent event{std::move(exit)};
  CALDERMOSS_CHECK(
      records::write_record_bytes(run.processes.owner.path(), kProcessExitFile, event.write()));
  CALDERMOSS_CHECK(run.drive.append(std::move(event)));
  return run.delivery->closed();
}

}  // namespace

std::string process_binding(const ProcessGrant& grant) {
  const auto& common = grant.common;
  nlohmann::json record = nlohmann::json::object();
  record["authority"] = nlohmann::json::parse(process_grant::metadata_binding(grant).dump());
  record["importRef"] = common.importRef;
  record["jobRef"] = common.jobRef;
  record["nativeGeneration"] = common.nativeGeneration;
  record["sidecarGeneration"] = common.sidecarGeneration;
  record["target"] = nlohmann::json::parse(common.target.to_sorted_json().dump());
  // nlohmann::json keeps every object's members sorted by name.
  return record.dump();
}

std::expected<bool, std::string> run_granted(RunContext context) {
  const auto unavailable = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!context.material)
    return unavailable(kRuntimeUnavailable);
  const auto& material = *context.material;
  auto captured = source_import_runtime::NativeImportRuntime::capture_paths(
      material.root, material.git, material.gh, material.library_paths);
  if (!captured)
    return unavailable(kRuntimeUnavailable);
  auto captured_text = captured->write();
  auto pinned = captured_text ? source_guard::NativeImportRuntime::read(*captured_text)
                              : std::unexpected(json::ReadError{});
  if (!pinned)
    return unavailable(kRuntimeUnavailable);

  const auto& grant = context.grant;
  const auto binding = process_grant::guard_binding(grant);
  if (!source_guard::claims::seal_launch(context.processes_root, binding))
    return unavailable(kOwnershipUnavailable);
  auto created = source_guard::GuardDirectory::create(context.processes_root, binding, *pinned);
  if (!created)
    return unavailable(kOwnershipUnavailable);
  if (!records::write_record_bytes(created->path(), process_settlement::kProcessBindingFile,
                                   process_binding(grant)))
    return unavailable(kOwnershipUnavailable);
  VerificationProcesses processes(std::move(*created), *pinned, context.stop_requested);
  processes.executable = context.executable;
  processes.timings.finish = context.timings.finish;
  if (!context.data_directory)
    return unavailable(kWorkspaceUnavailable);
  // Known by the path this copy holds it at, whatever is at that path now.
  auto data = data_folder::known_path(*context.data_directory);
  if (!data)
    return unavailable(kWorkspaceUnavailable);

  auto delivery =
      std::make_shared<ProcessDelivery>(processes.owner.path(), grant.common.jobRef,
                                        grant.common.nativeGeneration, context.connection);
  Run run{context, processes, delivery,
          ProcessDriveContext(context.connection, grant.common.jobRef,
                              grant.common.nativeGeneration, delivery),
          nullptr};
  InputPoll poll = context.poll;
  if (!poll)
    poll = [drive = run.drive](std::uint64_t after, std::stop_token stop) {
      return drive.inputs(after, std::move(stop));
    };
  // What the job needs while it runs is made before anything of it starts: at the user's process
  // limit it is refused now, said as the limit, rather than ended once its command runs.
  run.poller = Poller::start(std::move(poll));
  if (!run.poller) {
    processes.at_process_limit = true;
    return deliver_failure(run, SourceFault(Kind::DependencyUnavailable), false);
  }

  process_setup::ProcessSetupContext setup;
  setup.material = material;
  setup.grant = &grant;
  setup.data_directory = *data;
  setup.secrets = context.secrets;
  setup.processes = &processes;
  setup.values = context.values;
  setup.snapshot = context.snapshot;
  // The launch copies the project's values into the guard's first line. What those copies leave
  // in the registers and, saved from them, on this thread's stack would stay there while the
  // thread waits out the run.
  const secret::StackReach reach;
  auto launched = process_setup::launch(std::move(setup));
  reach.wipe();
  if (!launched)
    return deliver_failure(run, launched.error(), false);

  auto driven = drive(run, *launched);
  if (!driven) {
    // A child whose end was confirmed is not asked again: its guard went with the payload.
    if (!launched->ended) {
      auto& driver = launched->driver;
      driver.cancel();
      driver.close_input();
      // One that has not ended by then cannot go on (stopped, frozen, held in the kernel): it is
      // ended with its job here, rather than left to outlive the application.
      if (!driver.finish(context.timings.finish) && !driver.end_stuck(context.timings.finish))
        processes.retained.push_back(std::move(driver));
    }
    return deliver_failure(run, driven.error(), true);
  }
  if (*driven)
    return true;
  return retain(run);
}

std::expected<bool, std::string> run_granted(const process_jobs::GrantedRun& granted) {
  RunContext context;
  context.grant = granted.grant;
  if (auto runtime = granted.app.state<runtime::manager::RuntimeSetupManager>()) {
    auto launch = (*runtime)->sidecar_launch();
    if (launch.ready)
      context.material = std::move(launch.launch);
  }
  context.connection.supervisor = granted.supervisor;
  context.connection.generation = granted.generation;
  if (granted.service) {
    context.connection.clock = &granted.service->clock();
    context.connection.limit = granted.service->exchange_limit();
  }
  context.processes_root = granted.processes_root;
  if (auto dir = granted.app.path().app_data_dir())
    context.data_directory = *dir;
  if (auto secrets = granted.app.state<project_secrets::service::ProjectSecretService>())
    context.secrets = *secrets;
  if (granted.job)
    context.stop_requested = granted.job->stop_token();
  context.retain = [service = granted.service](const std::string& job_ref,
                                               std::shared_ptr<process_jobs::RetainedProcess> p) {
    if (service)
      service->retain(job_ref, std::move(p));
  };
  return run_granted(std::move(context));
}

}  // namespace caldermoss::imports::process_run
