/*
 * Turns one granted command into a running guarded child and hands back what the run needs to
 * follow and settle it. The launch fills the payload directories, holds the workspace, and lets
 * the target kind decide the environment, the program and the tracked state read beforehand. It
 * then claims a child guard, merges the project's values into the stream and starts the driver.
 * Values come late, and their snapshot is checked again after they are merged, so a change in
 * between stops the start. The caller's grant and processes are used through pointers and must
 * outlive the call.
 */
#include "imports/process/run/setup/process_setup.hpp"

#include <nlohmann/json.hpp>

#include "file_access/owned_directory.hpp"
#include "file_access/private_records.hpp"
#include "imports/process/environment/preview/process_preview_environment.hpp"
#include "imports/process/git/lfs/process_git_lfs.hpp"
#include "imports/process/run/stream_command/process_stream_command.hpp"
#include "imports/process/target/process_target.hpp"
#include "imports/process/workspace/process_workspace.hpp"
#include "imports/source/process_sources/source_process_sources.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_setup {
namespace {

namespace fs = std::filesystem;
namespace owned = file_access::owned_directory;
namespace records = file_access::private_records;
using Kind = SourceFault::Kind;
using process_types::TargetKind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Either sign is enough. Approved keys without a revision still count, so the callers reach their
// own refusal of a missing revision instead of treating the grant as one without values.
bool has_project_environment(const ProcessGrant& grant) {
  const auto& environment = grant.authority.projectEnvironment;
  return environment.metadataRevision.has_value() || !environment.approvedKeys.empty();
}

struct Payload {
  fs::path home;
  fs::path tmp;
};

// "guards", "home" and "tmp", each new, and an empty "openssl.cnf" so no system OpenSSL
// configuration is read by the child.
std::expected<Payload, SourceFault> prepare_payload(const VerificationProcesses& processes) {
  CALDERMOSS_TRY(payload, processes.owner.held_payload());
  CALDERMOSS_CHECK(owned::create_directory(payload, process_launch::kChildGuards));
  CALDERMOSS_CHECK(owned::create_directory(payload, "home"));
  CALDERMOSS_CHECK(owned::create_directory(payload, "tmp"));
  // Opened only once it exists, because the configuration file is written through this handle and
  // its path is the one returned.
  CALDERMOSS_TRY(tmp, SourceDirectory::open_place(payload.path() / "tmp"));
  CALDERMOSS_CHECK(owned::write_new(tmp, "openssl.cnf", ""));
  return Payload{payload.path() / "home", tmp.path()};
}

// Closes a child guard that will never run, keeping the earlier failure unless closing fails.
SourceFault close_child(const source_guard::GuardDirectory& child, SourceFault reason) {
  if (auto stopped = child.finish_stopped(); !stopped)
    return stopped.error();
  return reason;
}

}  // namespace

// Written by the launch for preview and preview_qa targets only, with the same receipt reference
// that the launch later returns.
std::string admission_record(const std::string& execution_receipt_ref, const ProcessGrant& grant,
                             const std::optional<std::string>& tracked_before) {
  json::Value record = json::Value::object();
  record["executionReceiptRef"] = execution_receipt_ref;
  record["kind"] = kAdmissionKind;
  record["target"] = grant.common.target.to_json();
  // An absent state is written as null rather than left out, so the record has the same four
  // members either way.
  record["trackedBefore"] = tracked_before ? json::Value(*tracked_before) : json::Value(nullptr);
  return record.dump();
}

// A grant without a project environment gives an empty map and success, and the secret service is
// not asked. Otherwise the approved keys are read at the granted revision, and a failure there
// comes back as EvidenceIncomplete.
std::expected<guard_stream_types::Environment, SourceFault> project_values(
    project_secrets::service::ProjectSecretService& secrets, const ProcessGrant& grant) {
  guard_stream_types::Environment out;
  if (!has_project_environment(grant))
    return out;
  const auto& environment = grant.authority.projectEnvironment;
  // The texts of the secret service never leave a launch.
  if (!environment.metadataRevision)
    return fault(Kind::EvidenceIncomplete);
  auto values = secrets.materialize_project_subset(
      grant.common.projectId, static_cast<std::int64_t>(*environment.metadataRevision),
      environment.approvedKeys);
  if (!values)
    return fault(Kind::EvidenceIncomplete);
  for (auto& [name, value] : *values)
    out.emplace(name, std::move(value));
  return out;
}

// Counterpart of project_values, run after the values were merged. A missing revision is
// SourceChanged here but EvidenceIncomplete there; with values from project_values the launch has
// already ended on it, so this branch matters when another value source was supplied.
std::expected<void, SourceFault> unchanged_snapshot(
    project_secrets::service::ProjectSecretService& secrets, const ProcessGrant& grant) {
  if (!has_project_environment(grant))
    return {};
  const auto& environment = grant.authority.projectEnvironment;
  if (!environment.metadataRevision)
    return fault(Kind::SourceChanged);
  if (!secrets.revalidate_project_snapshot(
          grant.common.projectId, static_cast<std::int64_t>(*environment.metadataRevision)))
    return fault(Kind::SourceChanged);
  return {};
}

std::expected<Launched, SourceFault> launch(ProcessSetupContext context) {
  if (!context.grant || !context.processes)
    return fault(Kind::EvidenceIncomplete);
  const ProcessGrant& grant = *context.grant;
  VerificationProcesses& processes = *context.processes;
  const auto& common = grant.common;
  const auto& approved = grant.authority.projectEnvironment.approvedKeys;

  CALDERMOSS_TRY(payload, prepare_payload(processes));
  // The control gets an empty stop token, so a revocation does not end these inspections through
  // it; it is looked for once, just before the start.
  CALDERMOSS_TRY(control, source_fault::InspectionControl::create(
                              std::stop_token{}, source_fault::InspectionLimits{}));
  CALDERMOSS_TRY(workspace, process_target::held(common, context.data_directory, control));
  const auto children = process_workspace::guarded(processes);
  const std::string& revision = common.target.workspace().revision;
  const std::string& cwd = process_target::cwd(common.target);

  // Set together with tracked_before or not at all: after the exit, the run dereferences the
  // runtime whenever a tracked state was recorded. A new target kind that sets one must set the
  // other.
  std::optional<process_environment::VerificationRuntime> runtime;
  process_environment::Environment environment;
  std::optional<std::string> tracked_before;
  // Copies, because a checkout replaces the granted program, arguments and timeout with its own.
  std::string program = common.launch.program;
  std::vector<std::string> args = common.launch.args;
  std::optional<std::uint64_t> timeout = common.launch.timeoutMs;
  auto output_mode = common.launch.outputMode;

  switch (common.target.kind()) {
    case TargetKind::preview_checkout: {
      // A checkout never receives project values.
      if (!approved.empty())
        return fault(Kind::EvidenceIncomplete);
      CALDERMOSS_TRY_ASSIGN(
          runtime, process_environment::VerificationRuntime::capture_tools(context.material));
      CALDERMOSS_TRY_ASSIGN(environment, runtime->environment(payload.home, payload.tmp));
      CALDERMOSS_TRY(copy, source_process_sources::held_root(common.source, control));
      const fs::path git = context.material.git;
      // Read before cloning, to have something to compare the finished clone with.
      CALDERMOSS_TRY(source_state,
                     process_workspace::tracked_state(children, git, environment,
                                                      {copy.path(), revision}, control, true));
      const fs::path destination = common.target.workspace().path;
      CALDERMOSS_CHECK(process_workspace::clone_into(children, *runtime, environment, copy,
                                                     revision, destination, control));
      CALDERMOSS_TRY(checked_out, SourceDirectory::open_place(destination));
      CALDERMOSS_TRY(checkout_state, process_workspace::tracked_state(
                                         children, git, environment, {checked_out.path(), revision},
                                         control, true));
      // Both states were read at the same revision with the same git and environment, so any
      // difference means the clone does not match the source copy, and nothing is started.
      if (checkout_state != source_state)
        return fault(Kind::SourceChanged);
      // The checkout's work is already done here. The child is a node process that exits with 0 at
      // once, which lets a checkout pass through the same guard, events and settlement as the
      // other targets.
      program = context.material.node.string();
      args = {"-e", "process.exit(0)"};
      timeout = kCheckoutTimeoutMs;
      tracked_before = std::move(checkout_state);
      break;
    }
    case TargetKind::preview:
    case TargetKind::preview_qa: {
      CALDERMOSS_TRY_ASSIGN(
          runtime, process_environment::VerificationRuntime::capture_tools(context.material));
      // A Git LFS that does not verify is simply not offered to the preview.
      std::optional<fs::path> lfs;
      if (auto verified = process_git_lfs::installed_directory(context.data_directory, control))
        lfs = std::move(*verified);
      CALDERMOSS_TRY_ASSIGN(environment,
                            runtime->preview_environment(payload.home, payload.tmp, approved, lfs));
      CALDERMOSS_CHECK(
          process_preview_environment::configure(workspace, cwd, environment, approved));
      // Only the address the preview must listen on comes from the launch.
      for (const char* name : {"HOST", "PORT", "PREVIEW_HOST", "PREVIEW_PORT"}) {
        // Runs after configure, so the launch's address wins over a value set earlier. With
        // PORT=4100 and MODE=x in the launch, PORT is copied and MODE is ignored; a name the
        // launch lacks keeps what the environment already had.
        if (auto at = common.launch.environment.find(name); at != common.launch.environment.end())
          environment[name] = at->second;
      }
      CALDERMOSS_TRY_ASSIGN(tracked_before, process_workspace::tracked_state(
                                                children, runtime->material().git, environment,
                                                {workspace.path(), revision}, control, true));
      break;
    }
    case TargetKind::task_provider:
      // The granted environment is taken whole. Runtime and tracked state stay empty, so the run
      // makes no second reading after the exit.
      environment = common.launch.environment;
      break;
  }
  // One reference serves the admission record and the result, and ends up in the exit event as its
  // execution or policy receipt.
  CALDERMOSS_TRY(receipt_ref, source_fault::new_ref());

  CALDERMOSS_TRY(handle, workspace.handle());
  CALDERMOSS_TRY(held, SourceDirectory::from_handle(std::move(handle), workspace.path(),
                                                    workspace.recognises()));
  CALDERMOSS_CHECK(held.revalidate());

  // Stays empty for targets other than a task. An unknown provider name is refused before a child
  // guard is claimed.
  std::optional<source_stream_process::StreamProvider> provider;
  if (const auto* task = std::get_if<process_types::TaskProviderTarget>(&common.target.value)) {
    if (task->provider == "codex_cli")
      provider = source_stream_process::StreamProvider::codex_cli;
    else if (task->provider == "claude_code_cli")
      provider = source_stream_process::StreamProvider::claude_code_cli;
    else
      return fault(Kind::UnsafePath);
  }

  CALDERMOSS_TRY(child, processes.child_owner());
  // Copied now, because the child is moved into the driver at the start while the result still
  // needs its binding.
  const auto child_binding = child.binding();
  const TargetKind kind = common.target.kind();
  // On disk before the child can start, so a running preview already has its admission record.
  if (kind == TargetKind::preview || kind == TargetKind::preview_qa)
    CALDERMOSS_CHECK(records::write_record_bytes(
        child.path(), kAdmissionFile, admission_record(receipt_ref, grant, tracked_before)));

  // The command consumes its own directory object, while the held one goes back with the result
  // for the tracked reading after the exit.
  CALDERMOSS_TRY(command_handle, held.handle());
  CALDERMOSS_TRY(command_workspace, SourceDirectory::from_handle(std::move(command_handle),
                                                                 held.path(), held.recognises()));
  process_stream_command::EnvironmentStreamCommand command{
      .timeout_ms = timeout,
      .maximum_output = std::nullopt,
      .program = program,
      .args = args,
      .environment = environment,
      .workspace = std::move(command_workspace),
      .cwd = cwd,
      .output_mode = output_mode,
      .target_kind = common.target.is_preview() ? guard_stream_types::StreamTargetKind::preview
                                                : guard_stream_types::StreamTargetKind::task,
      .provider = provider};

  // A supplied source comes first, then the secret service. With neither, the launch is refused
  // even for a grant that has no project environment.
  auto values = context.values    ? context.values(grant)
                : context.secrets ? project_values(*context.secrets, grant)
                                  : fault(Kind::EvidenceIncomplete);
  if (!values)
    return std::unexpected(close_child(child, values.error()));
  auto stream = process_stream_command::into_launch(std::move(command), child, std::move(*values));
  if (!stream)
    return std::unexpected(close_child(child, stream.error()));
  auto unchanged = context.snapshot  ? context.snapshot(grant)
                   : context.secrets ? unchanged_snapshot(*context.secrets, grant)
                                     : fault(Kind::SourceChanged);
  if (!unchanged)
    return std::unexpected(close_child(child, unchanged.error()));
  // The job was revoked or the application is leaving while the launch was prepared.
  if (processes.is_cancelled())
    return std::unexpected(close_child(child, SourceFault(Kind::Cancelled)));

  StreamDriver driver = processes.start(std::move(child), std::move(*stream));
  // A failed start shows as a pending fault on the driver. If the driver then finishes in time,
  // that fault is returned; if not, the driver is kept in retained for later settlement and
  // ShutdownUnconfirmed replaces the reason.
  if (auto pending = driver.pending_fault()) {
    SourceFault reason = *pending;
    driver.close_input();
    if (!driver.finish(processes.timings.finish)) {
      processes.retained.push_back(std::move(driver));
      return fault(Kind::ShutdownUnconfirmed);
    }
    return std::unexpected(std::move(reason));
  }
  // Filled by position, so the order must follow the fields of Launched. The started,
  // delivery_ready and ended marks are set later by the run.
  return Launched{std::move(driver),         child_binding,   std::move(receipt_ref),
                  std::move(tracked_before), std::move(held), std::move(runtime),
                  std::move(environment)};
}

}  // namespace caldermoss::imports::process_setup
