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
// The exchange's failure as the page sees it: the text without the white space around it.
std::string failure_text(sidecar::supervisor_http::Limited<std::string> failure);
}  // namespace detail

// GET `path` from the agent service and read the whole body with `read` (a reader over the
// parsed value) by the activity rules. Failures are the loopback family's texts. Only replies
// expected to be large raise `max_reply_bytes`.
template <class Read>
auto get_record(const sidecar::SidecarSupervisor& supervisor, std::string_view path, Read&& read,
                std::size_t max_reply_bytes = sidecar::loopback_client::kDefaultReplyCap)
    -> std::expected<typename decltype(read(std::declval<const json::Value&>()))::value_type,
                     std::string> {
  using Record = typename decltype(read(std::declval<const json::Value&>()))::value_type;
  sidecar::supervisor_http::Limit limit;
  limit.max_reply_bytes = max_reply_bytes;
  // Free-form members may repeat a name, which the shared reply reader refuses.
  auto record = sidecar::supervisor_http::request_records<Record>(
      supervisor, sidecar::loopback_client::Method::get, path, nullptr, std::forward<Read>(read),
      limit);
  if (!record)
    return std::unexpected(detail::failure_text(std::move(record.error())));
  return std::move(*record);
}

// Images come inline as base64, and an original may be large.
inline constexpr std::size_t kImageReplyCap = std::size_t{64} << 20;

}  // namespace caldermoss::agent_activity::client
