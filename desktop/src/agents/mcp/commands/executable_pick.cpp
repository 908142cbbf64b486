/*
 * Lets the user pick a program for a connection, captures a record of it and registers that record
 * in the vault. The connection is checked before the dialog and again under the credential lock,
 * since the lock is not held while the dialog is open. The reply carries only the reference and
 * the label, not the path.
 */
#include <nlohmann/json.hpp>

#include "agents/mcp/broker/broker.hpp"
#include "agents/mcp/commands/commands.hpp"
#include "agents/mcp/executable/executable.hpp"
#include "result/try.hpp"

namespace caldermoss::mcp_connections::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<json::Value, std::string> mcp_connection_pick_executable(
    const SecretVault& vault, const SidecarSupervisor& supervisor,
    const McpConnectionSecrets& secrets, platform::Dialogs& dialogs, std::string connection_id,
    std::int64_t expected_revision, std::stop_token stop) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held until the end
  const credentials::Timings& timings = secrets.timings();
  // An outdated revision is refused here, before the user is asked to choose anything.
  CALDERMOSS_CHECK(
      broker::assert_connection(supervisor, timings, connection_id, expected_revision));

  // The dialog is open without the lock: other connection work goes on while the user chooses.
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::pick_file;
  request.title = std::string(kDialogTitle);
  const platform::DialogAnswer answer = dialogs.show(std::move(request));
  // Closing the dialog without a choice is a success with a JSON null, so callers must tell null
  // from a reply object.
  if (answer.cancelled || answer.paths.empty())
    return json::Value(nullptr);
  const std::filesystem::path picked = answer.paths.front();
  if (!picked.is_absolute())
    return fail(kNotLocalText);

  auto held = secrets.lock().acquire(stop);
  if (!held)
    return fail(kInterruptedText);
  // The connection may have changed while the dialog was open.
  CALDERMOSS_CHECK(
      broker::assert_connection(supervisor, timings, connection_id, expected_revision));
  // The task owns its copy of the path. Joining it here keeps the lock held through the capture.
  auto captured =
      secrets.runtime().spawn([picked] { return executable::capture_executable(picked); }).join();
  if (!captured)
    return fail(kPickUnfinishedText);
  // Two results are nested: the outer one tells whether the task finished, the inner one carries
  // the capture's own error.
  CALDERMOSS_TRY(record, std::move(*captured));
  secret::SecretString text = executable::write_stored(record);
  if (text.empty())
    return fail(kPickNotSavedText);
  // The reply is built only after registration succeeds, so a returned reference has a stored
  // record behind it.
  if (auto saved = secrets.register_executable(connection_id, record.reference, std::move(text));
      !saved) {
    return fail(secret_vault::message(saved.error()));
  }
  json::Value reply = json::Value::object();
  reply["reference"] = record.reference;
  reply["label"] = record.label;
  return reply;
}

}  // namespace caldermoss::mcp_connections::commands
