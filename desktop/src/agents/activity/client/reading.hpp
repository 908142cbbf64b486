#pragma once

// The one GET of the activity commands, its reply read by the activity rules. For the .cpp files
// of the commands: it needs the whole JSON library.

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_activity::client {

// "Caldermoss couldn't read the reply. ...": a reply that parsed but is not the record.
std::string unreadable_reply();

namespace detail {
// The failure text, or nothing once `read` took the parsed body.
std::optional<std::string> get_read(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path,
    const std::function<std::expected<void, json::ReadError>(const json::Value&)>& read,
    std::size_t max_reply_bytes);
}  // namespace detail

// GET `path` from the agent service and read the whole body with `read` (a reader over the
// parsed value) by the activity rules. Failures are the loopback family's texts. Only replies
// expected to be large raise `max_reply_bytes`.
template <class Read>
auto get_record(const sidecar::SidecarSupervisor& supervisor, std::string_view path, Read&& read,
                std::size_t max_reply_bytes = sidecar::loopback_client::kDefaultReplyCap)
    -> std::expected<typename decltype(read(std::declval<const json::Value&>()))::value_type,
                     std::string> {
  std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type> record;
  auto failure = detail::get_read(
      supervisor, path,
      [&](const json::Value& value) -> std::expected<void, json::ReadError> {
        auto r = read(value);
        if (!r)
          return std::unexpected(std::move(r.error()));
        record.emplace(std::move(*r));
        return {};
      },
      max_reply_bytes);
  if (failure)
    return std::unexpected(std::move(*failure));
  return std::move(*record);
}

// Images come inline as base64, and an original may be large.
inline constexpr std::size_t kImageReplyCap = std::size_t{64} << 20;

}  // namespace caldermoss::agent_activity::client
