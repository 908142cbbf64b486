/*
 * Saves, removes and reports the credentials of one connection, answering with JSON or an error
 * text. Save and remove follow one order: open a vault operation, take the credential lock, obtain
 * an intent for the expected revision, then change state through the broker. The status command
 * changes nothing and takes neither the operation nor the lock. Values arriving in a call are
 * moved from parsed JSON into secret strings before a command sees them.
 */
#include <limits>
#include <nlohmann/json.hpp>

#include "agents/mcp/broker/broker.hpp"
#include "agents/mcp/commands/commands.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"

namespace caldermoss::mcp_connections::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<CredentialValues, std::string> CredentialValues::from_call(
    const command_binding::Call& call, std::string_view argument) {
  CALDERMOSS_TRY(value, platform::arg_json(call.invoke(), argument));
  // The result starts as the failure and is replaced only when the argument is an object whose
  // members are all strings, so a wrong shape needs no exit of its own. An empty object is
  // accepted here; the count rule belongs to validate_values.
  std::expected<CredentialValues, std::string> out = std::unexpected(platform::invalid_args_text(
      call.command(), argument, "expected an object of named text values"));
  if (value.is_object()) {
    CredentialValues read;
    bool strings = true;
    for (const auto& [name, text] : value.items()) {
      if (!text.is_string()) {
        strings = false;
        break;
      }
      read.values.insert_or_assign(
          name, secret::SecretString::copy_of(text.get_ref<const std::string&>()));
    }
    if (strings)
      out = std::move(read);
  }
  // The parsed argument still holds plain copies of the values, so it is wiped on success and on a
  // wrong shape alike. An early return above this line would skip the wipe.
  json::wipe_strings(value);
  return out;
}

std::expected<json::Value, std::string> mcp_connection_save_credential(
    const SecretVault& vault, const SidecarSupervisor& supervisor,
    const McpConnectionSecrets& secrets, std::string connection_id, std::int64_t expected_revision,
    CredentialValues values, std::stop_token stop) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held until the end
  // Declared after the operation, so the lock is given up before the operation ends.
  auto held = secrets.lock().acquire(stop);
  if (!held)
    return fail(kInterruptedText);
  // Asked for under the lock, and capture below runs with the lock still held, so no other holder
  // can work between the two steps.
  CALDERMOSS_TRY(issued, broker::intent(supervisor, secrets.timings(), connection_id,
                                        expected_revision, broker::Operation::save));
  return broker::capture(supervisor, secrets, issued, values.values);
}

std::expected<json::Value, std::string> mcp_connection_remove_credential(
    const SecretVault& vault, const SidecarSupervisor& supervisor,
    const McpConnectionSecrets& secrets, std::string connection_id, std::int64_t expected_revision,
    std::stop_token stop) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held until the end
  auto held = secrets.lock().acquire(stop);
  if (!held)
    return fail(kInterruptedText);
  CALDERMOSS_TRY(issued, broker::intent(supervisor, secrets.timings(), connection_id,
                                        expected_revision, broker::Operation::remove));
  // A removal commits the issued revision plus one, and adding one to the largest int64 would
  // overflow, which is undefined for signed integers.
  if (issued.credential_revision == std::numeric_limits<std::int64_t>::max())
    return fail(broker::kRevisionInvalidText);
  // The commit comes before the vault cleanup: a refused commit returns with the stored
  // credentials untouched. With an issued revision of 4, revision 5 is committed, and then every
  // stored credential revision is dropped because nothing is named to keep.
  auto committed =
      broker::commit(supervisor, secrets.timings(), issued, issued.credential_revision + 1, false);
  if (!committed)
    return std::unexpected(std::move(committed.error().message));
  // The removal stands at the agent service even when this fails; the user is told.
  if (auto cleaned = secrets.cleanup_credentials(issued.connection_id, std::nullopt); !cleaned)
    return fail(secret_vault::message(cleaned.error()));
  return std::move(*committed);
}

std::expected<json::Value, std::string> mcp_connection_credential_status(
    const SidecarSupervisor& supervisor, const McpConnectionSecrets& secrets,
    std::string connection_id, std::int64_t expected_revision) {
  CALDERMOSS_TRY(record, broker::assert_connection(supervisor, secrets.timings(), connection_id,
                                                   expected_revision));
  std::optional<std::int64_t> revision;
  // A member that is absent, not an integer or negative leaves the revision empty and ends in the
  // same error. Zero is a valid revision.
  if (const json::Value* value = broker::member(record, "credentialRevision")) {
    if (auto n = json::as_i64(*value); n && *n >= 0)
      revision = *n;
  }
  if (!revision)
    return fail(broker::kRevisionInvalidText);
  const json::Value* configured = broker::member(record, "credentialsConfigured");
  if (configured == nullptr || !configured->is_boolean())
    return fail(kStateInvalidText);
  bool stored = false;
  // The vault is asked only when the record claims credentials, so "configured" is true only if
  // both the record and the vault say so. A record that claims them while the vault has none for
  // that revision gives false, not an error.
  if (configured->get<bool>()) {
    auto status = secrets.status(connection_id, *revision);
    if (!status)
      return fail(secret_vault::message(status.error()));
    stored = status->credentials_configured;
  }
  json::Value reply = json::Value::object();
  reply["configured"] = stored;
  reply["revision"] = *revision;
  return reply;
}

}  // namespace caldermoss::mcp_connections::commands
