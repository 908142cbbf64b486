#pragma once

// The one GET of the activity commands, its reply read by the activity rules. For the .cpp files
// of the commands: it needs the whole JSON library.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_activity::client {

// "Caldermoss couldn't read the reply. ...": a reply that parsed but is not the record.
std::string unreadable_reply();

// GET `path` from the agent service and read the whole body with `read` (a reader over the
// parsed value) by the activity rules. Failures are the loopback family's texts.
std::expected<json::Value, std::string> get_value(const sidecar::SidecarSupervisor& supervisor,
                                                  std::string_view path);

template <class Read>
auto get_record(const sidecar::SidecarSupervisor& supervisor, std::string_view path, Read&& read)
    -> std::expected<typename decltype(read(std::declval<const json::Value&>()))::value_type,
                     std::string> {
  auto value = get_value(supervisor, path);
  if (!value)
    return std::unexpected(std::move(value.error()));
  auto record = read(*value);
  if (!record)
    return std::unexpected(unreadable_reply());
  return std::move(*record);
}

// The trimmed text of a failed exchange (one without a deadline cannot elapse).
std::string failure_text(const sidecar::supervisor_http::Limited<std::string>& failure);

// Images come inline as base64, and an original may be large.
inline constexpr std::size_t kImageReplyCap = std::size_t{64} << 20;

// GET `path` with the reply cap raised to `max_reply_bytes`, for the inline images; read by the
// shared reply reader (their records are flat).
template <class T, class Read>
std::expected<T, std::string> get_large_record(const sidecar::SidecarSupervisor& supervisor,
                                               std::string_view path, Read&& read,
                                               std::size_t max_reply_bytes) {
  namespace http = sidecar::supervisor_http;
  http::Limit limit;
  limit.max_reply_bytes = max_reply_bytes;
  auto record = http::request_json<T>(supervisor, http::Method::get, path, nullptr,
                                      std::forward<Read>(read), limit);
  if (!record)
    return std::unexpected(failure_text(record.error()));
  return std::move(*record);
}

}  // namespace caldermoss::agent_activity::client
