/*
 * Builds a StreamLaunch out of a resolved command, its guard and the project's values. The
 * runtime, guard, workspace and command text are checked before anything is moved into the launch,
 * and the assembled launch is then validated as a whole. The caller gets either a complete launch
 * or a SourceFault, not a partly filled one.
 */
#include "imports/process/run/stream_command/process_stream_command.hpp"

#include <utility>

#include "file_access/path.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_stream_command {
namespace {

using Kind = SourceFault::Kind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

}  // namespace

std::expected<StreamLaunch, SourceFault> into_launch(EnvironmentStreamCommand command,
                                                     const GuardDirectory& guard,
                                                     Environment project_values) {
  auto runtime = source_import_runtime::NativeImportRuntime::read(guard.intent().runtime.text);
  if (!runtime)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(runtime->verify());
  CALDERMOSS_CHECK(guard.revalidate());
  CALDERMOSS_TRY(settlement, guard.read_settlement(false));
  // A settled guard was closed already: nothing may start in it again.
  if (settlement)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(command.workspace.revalidate());
  // A task may not use the guard's payload directory itself as its workspace; other target kinds
  // skip this comparison.
  if (command.target_kind == StreamTargetKind::task) {
    CALDERMOSS_TRY(payload, guard.payload());
    if (file_access::same_components(command.workspace.path(), payload))
      return fault(Kind::UnsafePath);
  }

  if (!text::is_valid_utf8(command.program))
    return fault(Kind::EvidenceIncomplete);
  for (const auto& arg : command.args) {
    if (!text::is_valid_utf8(arg))
      return fault(Kind::EvidenceIncomplete);
  }
  // Must be computed before program and args are moved into the launch below, or it would describe
  // emptied values. An empty digest counts as failure.
  std::string digest = guard_stream_types::command_digest(command.program, command.args);
  if (digest.empty())
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(launch_ref, source_fault::new_ref());
  const auto root = command.workspace.path().string();
  if (!text::is_valid_utf8(root))
    return fault(Kind::EvidenceIncomplete);

  StreamLaunch launch;
  launch.intent.launchRef = std::move(launch_ref);
  launch.intent.commandDigest = std::move(digest);
  // Device and inode go in beside the path, so another directory put at the same path can be told
  // apart.
  launch.intent.target = {command.target_kind, root, command.workspace.identity().device,
                          command.workspace.identity().inode, command.cwd};
  launch.intent.timeoutMs = command.timeout_ms;
  launch.intent.maximumOutputBytes = command.maximum_output;
  launch.intent.outputMode = command.output_mode;
  launch.intent.provider = command.provider;
  launch.program = std::move(command.program);
  launch.args = std::move(command.args);
  // Ordinary variables and project values stay in separate fields, so a name present in both
  // overwrites neither here.
  for (auto& [name, value] : command.environment)
    launch.environment.emplace(name, secret::SecretString::take(value));
  launch.projectEnvironment = std::move(project_values);
  CALDERMOSS_CHECK(guard_stream_types::validate(launch));
  // Caught here: a workspace swapped while the launch was put together.
  CALDERMOSS_CHECK(command.workspace.revalidate());
  return launch;
}

}  // namespace caldermoss::imports::process_stream_command
