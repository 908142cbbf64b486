/*
 * Carries out the native half of an MCP connection's cleanup and reports the outcome to the
 * sidecar. repair asks the sidecar for an intent, checks it, runs the vault step for the
 * connection it names, then posts the outcome and accepts only a record that matches it. The
 * readers turn replies into structs, and to_json writes records and receipts back out. The
 * secrets' lock is held across the whole exchange, and both posts carry the generation read at its
 * start, which ties request and settlement to one launch.
 */
#include "mcp_connections/cleanup/cleanup.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "mcp_connections/broker/broker.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::mcp_connections::cleanup {

namespace {

namespace http = sidecar::supervisor_http;
namespace lc = sidecar::loopback_client;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The id goes into the path unencoded, so repair checks its form first: hexadecimal digits and
// dashes cannot add a slash or a query.
std::string cleanup_path(std::string_view cleanup_id, std::string_view step) {
  return fmt::format("/mcp-connections/internal/cleanup/{}/{}", cleanup_id, step);
}

// One request of the cleanup protocol, to the launch the repair began with.
template <class T, class Read>
std::expected<T, http::Limited<std::string>> post_for(const sidecar::SidecarSupervisor& supervisor,
                                                      const credentials::Timings& timings,
                                                      const std::string& path,
                                                      const json::Value& body,
                                                      std::uint64_t generation, Read read) {
  // Asked for in each call, so the request and the settlement each get a deadline of their own.
  http::Limit limit;
  limit.deadline = timings.request_deadline();
  CALDERMOSS_TRY(reply,
                 http::exchange(supervisor, lc::Method::post, path, &body, limit, generation));
  // An unreadable reply is wrapped in the same error type as a failed exchange, so callers handle
  // one kind of error.
  auto record = lc::read_json_response<T>(std::move(reply), read);
  if (!record)
    return std::unexpected(http::Limited<std::string>(std::move(record.error())));
  return std::move(*record);
}

// The intent must answer the cleanup that was asked for. When the caller names a deleted
// connection the ids must be equal; otherwise the id only has to pass broker::safe_id.
bool valid_intent(const CleanupIntent& intent, std::string_view cleanup_id,
                  const std::optional<std::string>& deleted_connection) {
  const bool connection_ok = deleted_connection ? intent.connection_id == *deleted_connection
                                                : broker::safe_id(intent.connection_id).has_value();
  // The revision stays below the int64 maximum because settled_as_asked adds 1 to it, which would
  // overflow at 9223372036854775807.
  return intent.cleanup_id == cleanup_id && connection_ok && !intent.connection_id.empty() &&
         intent.connection_id.size() <= 160 && intent.revision >= 1 &&
         intent.revision < std::numeric_limits<std::int64_t>::max() && !intent.request_id.empty() &&
         !intent.expires_at.empty();
}

// Settling moves the revision by exactly one: an intent at 4 must come back as 5. A complete
// record has no code and a failed one has kNativeCleanupFailed, so a record with the opposite
// outcome is no confirmation.
bool settled_as_asked(const CleanupRecord& record, const CleanupIntent& intent, bool complete) {
  const bool outcome =
      complete ? !record.code && record.status == CleanupStatus::complete
               : record.code == kNativeCleanupFailed && record.status == CleanupStatus::failed;
  return record.id == intent.cleanup_id && record.connection_id == intent.connection_id &&
         record.revision == intent.revision + 1 && outcome && !record.label.empty() &&
         record.label.size() <= 160;
}

}  // namespace

// The first member that fails to read ends the call with its error. Ranges and matching ids are
// left to valid_intent.
std::expected<CleanupIntent, json::ReadError> read_intent(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  CleanupIntent intent;
  CALDERMOSS_TRY_ASSIGN(intent.cleanup_id, r.string("cleanupId"));
  CALDERMOSS_TRY_ASSIGN(intent.connection_id, r.string("connectionId"));
  CALDERMOSS_TRY_ASSIGN(intent.revision, r.i64("revision"));
  CALDERMOSS_TRY_ASSIGN(intent.request_id, r.string("requestId"));
  CALDERMOSS_TRY_ASSIGN(intent.expires_at, r.string("expiresAt"));
  CALDERMOSS_CHECK(r.finish());
  return intent;
}

std::expected<CleanupRecord, json::ReadError> read_record(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  CleanupRecord record;
  CALDERMOSS_TRY_ASSIGN(record.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(record.connection_id, r.string("connectionId"));
  CALDERMOSS_TRY_ASSIGN(record.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(record.revision, r.i64("revision"));
  CALDERMOSS_TRY_ASSIGN(record.status,
                        sidecar::live_event_delivery::read_enum<CleanupStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(record.code, r.optional_string("code"));
  CALDERMOSS_TRY_ASSIGN(record.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(record.updated_at, r.string("updatedAt"));
  CALDERMOSS_CHECK(r.finish());
  return record;
}

std::expected<DeletionReceipt, json::ReadError> read_receipt(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  DeletionReceipt receipt;
  CALDERMOSS_TRY_ASSIGN(receipt.deleted, r.boolean("deleted"));
  CALDERMOSS_TRY_ASSIGN(receipt.cleanup_id, r.string("cleanupId"));
  CALDERMOSS_TRY_ASSIGN(receipt.cleanup_warning, r.optional_string("cleanupWarning"));
  CALDERMOSS_CHECK(r.finish());
  return receipt;
}

json::Value to_json(const CleanupRecord& record) {
  json::Value out = json::Value::object();
  out["id"] = record.id;
  out["connectionId"] = record.connection_id;
  out["label"] = record.label;
  out["revision"] = record.revision;
  out["status"] = named_enum::to_string(record.status);
  // Written as null when unset, so the key is present in every record.
  out["code"] = record.code ? json::Value(*record.code) : json::Value(nullptr);
  out["createdAt"] = record.created_at;
  out["updatedAt"] = record.updated_at;
  return out;
}

json::Value to_json(const DeletionReceipt& receipt) {
  json::Value out = json::Value::object();
  out["cleanupId"] = receipt.cleanup_id;
  // Unlike a record's code, an absent warning leaves the key out altogether.
  if (receipt.cleanup_warning)
    out["cleanupWarning"] = *receipt.cleanup_warning;
  out["deleted"] = receipt.deleted;
  return out;
}

// Checks the 8-4-4-4-12 shape only, not a UUID's version or variant; upper and lower rules for the
// digits are those of is_hex_digit.
bool valid_cleanup_id(std::string_view id) {
  if (id.size() != 36)
    return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 must hold a dash, and a dash anywhere else fails as a non-digit.
    if (dash ? id[i] != '-' : !digest::is_hex_digit(id[i]))
      return false;
  }
  return true;
}

std::expected<CleanupRecord, std::string> repair(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    std::string_view cleanup_id, const std::optional<std::string>& deleted_connection) {
  if (!valid_cleanup_id(cleanup_id))
    return fail(kInvalidCleanupIdText);
  // Held until repair returns, so it covers both requests and the vault step between them.
  auto held = secrets.lock().acquire();
  if (!held)
    return fail(kInterruptedText);
  // Read before the first request and passed to both.
  const std::uint64_t generation = supervisor.generation();
  const credentials::Timings& timings = secrets.timings();

  CALDERMOSS_TRY(intent, broker::within_limit(post_for<CleanupIntent>(
                             supervisor, timings, cleanup_path(cleanup_id, "request"),
                             json::Value::object(), generation, read_intent)));
  // Must come before the vault step, so that nothing is removed for an intent that names another
  // cleanup or connection.
  if (!valid_intent(intent, cleanup_id, deleted_connection))
    return fail(kEvidenceInvalidText);
  // Last check before the vault is touched: if the generation has moved, the intent belongs to an
  // earlier launch and the vault is left alone.
  if (supervisor.generation() != generation)
    return fail(kInterruptedText);

  // Why the vault step failed is not told: the record only says it did.
  const bool complete = secrets.cleanup_connection_locked(intent.connection_id).has_value();
  // A failed vault step does not end the repair; it is settled too, with a status and code that
  // say so.
  json::Value settle = json::Value::object();
  settle["code"] = complete ? json::Value(nullptr) : json::Value(kNativeCleanupFailed);
  settle["expectedRevision"] = intent.revision;
  settle["requestId"] = intent.request_id;
  settle["status"] = complete ? "complete" : "failed";
  auto record = post_for<CleanupRecord>(supervisor, timings, cleanup_path(cleanup_id, "settle"),
                                        settle, generation, read_record);
  // The vault step has already run here, so this error means an unconfirmed outcome, not that
  // nothing happened.
  if (!record)
    return fail(kNotConfirmedText);
  if (!settled_as_asked(*record, intent, complete))
    return fail(kReturnedInvalidText);
  return std::move(*record);
}

// With std::nullopt no particular connection is expected. A cleanup that settled as failed still
// comes back as a record; the error text is for a repair that could not be carried through or
// confirmed.
std::expected<json::Value, std::string> repair_mcp_connection_cleanup(
    const secret_vault_handle::SecretVault& vault, const sidecar::SidecarSupervisor& supervisor,
    const credentials::McpConnectionSecrets& secrets, std::string cleanup_id) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held until the end
  CALDERMOSS_TRY(record, repair(supervisor, secrets, cleanup_id, std::nullopt));
  return to_json(record);
}

}  // namespace caldermoss::mcp_connections::cleanup
