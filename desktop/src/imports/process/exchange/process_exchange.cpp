/*
 * Sends one JSON body to the agent service and reduces each failure to one of two fixed texts:
 * kNoResponse when the time limit ran out, kUnreachable otherwise.
 */
#include "imports/process/exchange/process_exchange.hpp"

#include <variant>

#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::imports::process_exchange {

std::expected<std::string, std::string> post(const Connection& connection, std::string_view path,
                                             const json::Value& body, std::stop_token stop) {
  if (!connection.supervisor)
    return std::unexpected(std::string(kUnreachable));
  namespace http = sidecar::supervisor_http;
  http::Limit limit;
  limit.deadline = async_runtime::Deadline::after(*connection.clock, connection.limit);
  limit.max_reply_bytes = kMaxReplyBytes;
  limit.stop = std::move(stop);
  // The generation is checked before sending: a request meant for a replaced launch never leaves.
  auto reply = http::exchange(*connection.supervisor, http::Method::post, path, &body, limit,
                              connection.generation);
  if (!reply) {
    if (std::holds_alternative<http::Elapsed>(reply.error()))
      return std::unexpected(std::string(kNoResponse));
    return std::unexpected(std::string(kUnreachable));
  }
  // An incomplete or oversized reply is refused even with a status from 200 to 299, so judge is
  // not handed part of an envelope. A redirect such as 302 counts as a failure too.
  if (reply->status < 200 || reply->status > 299 || !reply->body_complete || reply->body_too_large)
    return std::unexpected(std::string(kUnreachable));
  return std::move(reply->body);
}

}  // namespace caldermoss::imports::process_exchange
