/*
 * Removes the vault secrets of a deleted connection and settles the agent service's cleanup record
 * with the outcome. The repair holds the credential lock while it posts for an intent, checks it,
 * deletes what the intent names, posts the settlement and checks the record that comes back. Both
 * posts carry the sidecar generation read at the start, which ties the whole exchange to one
 * launch. Field tables drive the JSON readers and, for the record and the receipt, the writers
 * too.
 */
#include "agents/mcp/cleanup/cleanup.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "agents/mcp/broker/broker.hpp"
#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::mcp_connections::cleanup {

namespace {

namespace http = sidecar::supervisor_http;
namespace lc = sidecar::loopback_client;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The id goes into the path unescaped, so it must have passed valid_cleanup_id, which leaves no
// room for "/" or "?".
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
  // The deadline is taken anew for each request, so a slow intent request does not use up the time
  // of the settlement.
  http::Limit limit;
  limit.deadline = timings.request_deadline();
  CALDERMOSS_TRY(reply,
                 http::exchange(supervisor, lc::Method::post, path, &body, limit, generation));
  // A reply that cannot be read as T becomes the text form of the error, which within_limit passes
  // on as it is; an elapsed limit becomes the no-response text there instead.
  auto record = lc::read_json_response<T>(std::move(reply), read);
  if (!record)
    return std::unexpected(http::Limited<std::string>(std::move(record.error())));
  return std::move(*record);
}

// A connection named by the caller must match exactly; otherwise the intent's own id has to pass
// safe_id. The length checks therefore matter mainly for the exact match. The revision stays below
// the largest int64 because settled_as_asked adds 1 to it, which would overflow at the maximum.
bool valid_intent(const CleanupIntent& intent, std::string_view cleanup_id,
                  const std::optional<std::string>& deleted_connection) {
  const bool connection_ok = deleted_connection ? intent.connection_id == *deleted_connection
                                                : broker::safe_id(intent.connection_id).has_value();
  return intent.cleanup_id == cleanup_id && connection_ok && !intent.connection_id.empty() &&
         intent.connection_id.size() <= 160 && intent.revision >= 1 &&
         intent.revision < std::numeric_limits<std::int64_t>::max() && !intent.request_id.empty() &&
         !intent.expires_at.empty();
}

namespace record = json::record;
using record::Text;
constexpr record::Options kStrict{.array_form = false, .located = true};

using I = CleanupIntent;
constexpr auto kIntent =
    record::fields<I>(kStrict, record::required<Text>("cleanupId", &I::cleanup_id),
                      record::required<Text>("connectionId", &I::connection_id),
                      record::required<record::Int<std::int64_t>>("revision", &I::revision),
                      record::required<Text>("requestId", &I::request_id),
                      record::required<Text>("expiresAt", &I::expires_at));

using R = CleanupRecord;
// Reader and writer share this table, so renaming or moving a member changes both what a reply
// must hold and the JSON the command returns.
constexpr auto kRecord = record::fields<R>(
    kStrict, record::required<Text>("id", &R::id),
    record::required<Text>("connectionId", &R::connection_id),
    record::required<Text>("label", &R::label),
    record::required<record::Int<std::int64_t>>("revision", &R::revision),
    record::required<record::Name<CleanupStatus>>("status", &R::status),
    record::or_null<Text>("code", &R::code), record::required<Text>("createdAt", &R::created_at),
    record::required<Text>("updatedAt", &R::updated_at));

// Members in byte order, as the page has them.
using D = DeletionReceipt;
// An absent warning is left out when written, unlike the record's code, which is written as null.
constexpr auto kReceipt =
    record::fields<D>(kStrict, record::required<Text>("cleanupId", &D::cleanup_id),
                      record::optional<Text>("cleanupWarning", &D::cleanup_warning),
                      record::required<record::Bool>("deleted", &D::deleted));

// Accepts the record only if it reports the outcome just sent: an intent at revision 4 with a
// successful deletion must come back at revision 5, complete and without a code. After a failed
// deletion the same revision needs the failed status together with the native failure code.
bool settled_as_asked(const CleanupRecord& record, const CleanupIntent& intent, bool complete) {
  const bool outcome =
      complete ? !record.code && record.status == CleanupStatus::complete
               : record.code == kNativeCleanupFailed && record.status == CleanupStatus::failed;
  return record.id == intent.cleanup_id && record.connection_id == intent.connection_id &&
         record.revision == intent.revision + 1 && outcome && !record.label.empty() &&
         record.label.size() <= 160;
}

}  // namespace

std::expected<CleanupIntent, json::ReadError> read_intent(const json::Value& value) {
  return record::read(kIntent, value);
}

std::expected<CleanupRecord, json::ReadError> read_record(const json::Value& value) {
  return record::read(kRecord, value);
}

std::expected<DeletionReceipt, json::ReadError> read_receipt(const json::Value& value) {
  return record::read(kReceipt, value);
}

json::Value to_json(const CleanupRecord& cleanup) {
  return record::write(kRecord, cleanup);
}

json::Value to_json(const DeletionReceipt& receipt) {
  return record::write(kReceipt, receipt);
}

bool valid_cleanup_id(std::string_view id) {
  if (id.size() != 36)
    return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The four dashes split the id into groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 dashes
    // make the 36 bytes.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !digest::is_hex_digit(id[i]))
      return false;
  }
  return true;
}

// A failed vault deletion is still a successful repair here: the caller gets a record whose status
// is failed. An error means that the exchange itself was refused, interrupted or not confirmed.
std::expected<CleanupRecord, std::string> repair(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    std::string_view cleanup_id, const std::optional<std::string>& deleted_connection) {
  if (!valid_cleanup_id(cleanup_id))
    return fail(kInvalidCleanupIdText);
  // Held until the function returns, so other holders of the credential lock cannot run between
  // the intent, the deletion and the settlement.
  auto held = secrets.lock().acquire();
  if (!held)
    return fail(kInterruptedText);
  const std::uint64_t generation = supervisor.generation();
  const credentials::Timings& timings = secrets.timings();

  CALDERMOSS_TRY(intent, broker::within_limit(post_for<CleanupIntent>(
                             supervisor, timings, cleanup_path(cleanup_id, "request"),
                             json::Value::object(), generation, read_intent)));
  // The intent decides whose secrets are deleted, so it is checked before the vault is touched.
  if (!valid_intent(intent, cleanup_id, deleted_connection))
    return fail(kEvidenceInvalidText);
  // If the sidecar was relaunched since the intent was issued, the settlement would be bound to a
  // launch that has gone. Stopping here leaves the secrets in place for another try.
  if (supervisor.generation() != generation)
    return fail(kInterruptedText);

  // Why the vault step failed is not told: the record only says it did.
  const bool complete = secrets.cleanup_connection_locked(intent.connection_id).has_value();
  json::Value settle = json::Value::object();
  settle["code"] = complete ? json::Value(nullptr) : json::Value(kNativeCleanupFailed);
  // This is the revision before settlement; the reply must carry the next one.
  settle["expectedRevision"] = intent.revision;
  settle["requestId"] = intent.request_id;
  settle["status"] = complete ? "complete" : "failed";
  auto record = post_for<CleanupRecord>(supervisor, timings, cleanup_path(cleanup_id, "settle"),
                                        settle, generation, read_record);
  // The deletion has been attempted by now, so the request's own error is replaced by a text that
  // says the status is unconfirmed and asks for a reload.
  if (!record)
    return fail(kNotConfirmedText);
  if (!settled_as_asked(*record, intent, complete))
    return fail(kReturnedInvalidText);
  return std::move(*record);
}

std::expected<json::Value, std::string> repair_mcp_connection_cleanup(
    const secret_vault_handle::SecretVault& vault, const sidecar::SidecarSupervisor& supervisor,
    const credentials::McpConnectionSecrets& secrets, std::string cleanup_id) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());  // held until the end
  // No connection was deleted just before this call, so none is passed and the intent's connection
  // is held to the identifier rule.
  CALDERMOSS_TRY(record, repair(supervisor, secrets, cleanup_id, std::nullopt));
  return to_json(record);
}

}  // namespace caldermoss::mcp_connections::cleanup
