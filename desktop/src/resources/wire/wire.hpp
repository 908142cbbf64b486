#pragma once

// What the library, attachment and link commands share on the way to the agent service and back:
// the reading rules of their reply records, the writing of members without a value, and the one
// exchange each command makes.
//
// Records arrive as JSON objects only. A member given twice is refused by the parser that made the
// value; members a record does not name are skipped, or refuse the record where it says so.

#include <cstddef>
#include <expected>
// Holds JSON values by value, so the whole type is needed here.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::resources::wire {

using json::ReadError;
using sidecar::loopback_client::Method;

// Previews and converted documents travel whole, as base64 inside their reply: the page asks for
// an image's every byte at once. A reply past this is refused while it arrives, and a declared
// length past it before any of the body is read, so nothing is ever reserved from what a reply
// only claims.
inline constexpr std::size_t kPreviewReplyCap = std::size_t{256} << 20;

template <named_enum::NamedEnum E>
json::Value name_of(E value) {
  return json::Value(std::string(named_enum::to_string(value)));
}

// The value, or null when there is none.
json::Value or_null(const std::optional<std::string>& text);
json::Value or_null(const std::optional<bool>& flag);
json::Value or_null(const std::optional<double>& number);
json::Value or_null(const std::optional<std::uint32_t>& number);
json::Value or_null(const std::optional<std::uint64_t>& number);
template <class T>
requires requires(const T& record) {
  to_json(record);
}
json::Value or_null(const std::optional<T>& record) {
  return record ? to_json(*record) : json::Value(nullptr);
}

json::Value strings(const std::vector<std::string>& list);
template <class T>
json::Value list(const std::vector<T>& records) {
  json::Value out = json::Value::array();
  for (const auto& record : records)
    out.push_back(to_json(record));
  return out;
}

// A value passed on without a record: every object's members in ascending byte order of their
// names, so the page never comes to rely on an order the agent service did not promise.
json::Value passed_on(const json::Value& value);

// One exchange with the agent service, its 2xx reply read by `read(value)`. `cap` bounds the
// reply: a longer one, announced or streamed, is unreadable and never held whole.
template <class T, class F>
std::expected<T, std::string> exchange(
    const sidecar::SidecarSupervisor& supervisor, Method method, std::string_view path,
    const json::Value* body, F&& read,
    std::size_t cap = sidecar::loopback_client::kDefaultReplyCap) {
  sidecar::supervisor_http::Limit limit;
  limit.max_reply_bytes = cap;
  return sidecar::supervisor_http::detail::unlimited(sidecar::supervisor_http::request_json<T>(
      supervisor, method, path, body,
      [&](const json::Value& value) { return std::forward<F>(read)(value, std::string_view{}); },
      limit));
}

// The same exchange with a reply of any JSON value, passed on.
std::expected<json::Value, std::string> forward(
    const sidecar::SidecarSupervisor& supervisor, Method method, std::string_view path,
    const json::Value* body, std::size_t cap = sidecar::loopback_client::kDefaultReplyCap);

}  // namespace caldermoss::resources::wire
