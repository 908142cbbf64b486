#pragma once

// The preview routes of the agent service and one exchange on each: every identifier is one
// percent-encoded path segment, each request takes the connection current when it is sent, and
// replies are read by the preview records' rules (nesting up to their depth, a member given twice
// refused). Failures are the loopback client's fixed texts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/strict_json.hpp"
#include "previews/types/types.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::previews::requests {

using sidecar::loopback_client::Method;
using sidecar::loopback_client::Reply;
// A deadline and a stop for one exchange; none by default. Either ends it with the reconnect text.
using Limit = sidecar::supervisor_http::Limit;

// "/projects/<project>".
std::string project_path(std::string_view project_id);
// "/projects/<project>/previews/<preview>", or "/projects/<project>/preview" for the unnamed one.
std::string preview_path(std::string_view project_id, const std::optional<std::string>& preview_id);
// "/projects/<project>/previews".
std::string stack_path(std::string_view project_id);

// One exchange, the reply as received (any status).
std::expected<Reply, std::string> send(const sidecar::SidecarSupervisor& supervisor, Method method,
                                       std::string_view path, const json::Value* body = nullptr,
                                       const Limit& limit = {});
// The same with a body that holds secret values; its buffer is zeroed once sent.
std::expected<Reply, std::string> send_secret(const sidecar::SidecarSupervisor& supervisor,
                                              Method method, std::string_view path,
                                              secret::SecretBuffer body, const Limit& limit = {});

// The success check, then the whole body read by `read` (json::Value -> expected<T, ReadError>).
template <class T, class Read>
std::expected<T, std::string> read_reply(std::expected<Reply, std::string> sent, Read&& read) {
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  auto checked = sidecar::loopback_client::ensure_success_response(std::move(*sent));
  if (!checked)
    return std::unexpected(std::move(checked.error()));
  if (!checked->body_complete)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  auto value = json::parse(checked->body, types::read_options());
  if (!value)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  auto record = read(*value);
  if (!record)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return std::move(*record);
}

template <class T, class Read>
std::expected<T, std::string> request(const sidecar::SidecarSupervisor& supervisor, Method method,
                                      std::string_view path, Read&& read,
                                      const json::Value* body = nullptr, const Limit& limit = {}) {
  return read_reply<T>(send(supervisor, method, path, body, limit), std::forward<Read>(read));
}

// The readers of the usual replies, in the form request() takes.
inline auto preview_record = [](const json::Value& v) { return types::read_preview_record(v); };

}  // namespace caldermoss::previews::requests
