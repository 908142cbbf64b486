#pragma once

// One exchange with the agent service per command, its reply decoded into the command's record.
// A reply that does not fit the record is the unreadable-reply text, never the reader's words.
// Include from .cpp files only: it brings the record layer.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::projects::requests {

using sidecar::SidecarSupervisor;
using sidecar::loopback_client::Method;

inline constexpr std::string_view kInvalidProjectText = "Choose a valid project.";

// The project id as one encoded path segment; empty, "." and ".." would name another route.
std::expected<std::string, std::string> project_segment(std::string_view project_id);

// A record reader `(value, path)` lifted to the command's result: the record written afresh.
template <class F>
auto written(F read) {
  return [read](const json::Value& v) -> std::expected<json::Value, json::ReadError> {
    auto record = read(v, {});
    if (!record)
      return std::unexpected(std::move(record.error()));
    return to_json(*record);
  };
}

// Plain request: no limit of its own, no reconnect, no generation check. Only a member of the
// reply's own records given twice refuses it; inside free values and members they skip the last
// one counts.
template <class T, class F>
std::expected<T, std::string> exchange(const SidecarSupervisor& s, Method method,
                                       std::string_view path, const json::Value* body, F&& read) {
  return sidecar::supervisor_http::detail::unlimited(sidecar::supervisor_http::request_records<T>(
      s, method, path, body, [&](const json::Value& v) { return read(v); }));
}

// A reply handed to the page as it came, any JSON value: a name given twice keeps its last value,
// and like every reply of these commands it nests at most 127 levels. Each object's members are
// put in byte order of their names.
std::expected<json::Value, std::string> passed_on(const SidecarSupervisor& s, Method method,
                                                  std::string_view path,
                                                  const json::Value* body = nullptr);

// The guarded read: 15 s, a reconnect on a broken exchange, and a refusal of a reply that a
// replaced agent service produced; repeats judged as by exchange.
template <class T, class F>
std::expected<T, std::string> guarded_read(SidecarSupervisor& s, std::string_view path, F&& read) {
  std::optional<T> record;
  auto status = sidecar::supervisor_http::get_project_reply(s, path, [&](std::string_view body) {
    auto r = json::record::read_refusing_own_repeats(
        body, sidecar::loopback_client::reply_read_options(),
        [&](const json::Value& v) -> std::expected<T, json::ReadError> { return read(v); });
    if (!r)
      return false;
    record.emplace(std::move(*r));
    return true;
  });
  if (!status)
    return std::unexpected(std::move(status.error()));
  return std::move(*record);
}

}  // namespace caldermoss::projects::requests
