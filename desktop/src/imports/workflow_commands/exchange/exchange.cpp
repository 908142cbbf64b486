/*
 * Posts JSON to the agent service and reduces transport failures to fixed texts. A command takes a
 * Snapshot first, and send hands its generation to the supervisor together with a deadline. The
 * post template calls send and decodes the body into an envelope; both Broker calls go that way
 * with the snapshot's own timeout.
 */
#include "imports/workflow_commands/exchange/exchange.hpp"

#include "async_runtime/clock.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::imports::workflow_commands::exchange {

// Shares ownership, so the supervisor outlives the command; it must already be held by a
// shared_ptr, or shared_from_this throws.
Snapshot Snapshot::take(const sidecar::SidecarSupervisor& supervisor) {
  return Snapshot{supervisor.shared_from_this(), supervisor.generation()};
}

// A kind not named here gets kTimeout, 5 seconds, so a new slow action needs its own entry. For
// example, "finish" yields 90000 ms.
std::chrono::milliseconds action_timeout(std::string_view kind) {
  using std::chrono::seconds;
  if (kind == "retry" || kind == "cancel" || kind == "reconcile" || kind == "stop_exploration" ||
      kind == "retry_exploration")
    return seconds(15);
  if (kind == "finish")
    return seconds(90);
  if (kind == "authorize_publication")
    return seconds(240);
  if (kind == "review_suggestions")
    return seconds(910);
  return kTimeout;
}

namespace detail {

std::expected<std::string, std::string> send(const Snapshot& snapshot, std::string_view path,
                                             const json::Value& body,
                                             std::chrono::milliseconds timeout) {
  sidecar::supervisor_http::Limit limit;
  limit.deadline = async_runtime::Deadline::after(
      async_runtime::steady_clock(), std::chrono::duration_cast<async_runtime::Duration>(timeout));
  auto reply = sidecar::supervisor_http::exchange(*snapshot.supervisor,
                                                  sidecar::supervisor_http::Method::post, path,
                                                  &body, limit, snapshot.generation);
  if (!reply) {
    // Running out of time has its own text; other exchange errors read as unreachable.
    if (std::holds_alternative<sidecar::supervisor_http::Elapsed>(reply.error()))
      return std::unexpected(std::string(kNoAnswer));
    return std::unexpected(std::string(kUnreachable));
  }
  // Tested before the size, so a body that is both cut short and too large is reported as
  // unreachable.
  if (!reply->body_complete)
    return std::unexpected(std::string(kUnreachable));
  if (reply->body_too_large)
    return std::unexpected(std::string(kUnconfirmed));
  // The envelope is judged by its content: a refusal may come with any status.
  return std::move(reply->body);
}

}  // namespace detail

std::expected<types::ImportResult<source_types::SourcePreflight>, std::string> Broker::prepare(
    const source_types::SelectionRequest& request) {
  return post<source_types::SourcePreflightForm>(snapshot_, kPreparePath, request.body());
}

std::expected<types::ImportResult<source_types::SelectionReceipt>, std::string> Broker::commit(
    const source_types::CommitInput& input) {
  // The service expects the commit under an "input" member, whereas prepare sends the request's
  // body as it is.
  json::Value body = json::Value::object();
  body["input"] = input.to_json();
  return post<source_types::SelectionReceiptForm>(snapshot_, kSelectPath, body);
}

}  // namespace caldermoss::imports::workflow_commands::exchange
