#pragma once

// Typed requests to the agent service over the supervisor's current connection.
//
// Each call is one exchange: take the connection, build the request, send it once, judge the
// reply. Failures are the loopback family's fixed texts. Paths are complete: every dynamic
// segment is already encoded with encode_path_segment (each caller answers a value that cannot be
// a segment with its own text), every query value with encode_component. A path with an empty,
// "." or ".." segment is never sent: it fails with the reconnect text.
//
// Untyped calls read the reply as any JSON value; typed ones take a reader
// `(const json::Value&) -> std::expected<T, json::ReadError>`.
//
// Time-limited calls take a Deadline and end in Elapsed when it passes first; a finished
// exchange wins over a deadline that passed in the same step, and nothing is ever resent.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::sidecar::supervisor_http {

using loopback_client::Method;
using loopback_client::Reply;
using loopback_client::SidecarResponseError;

inline constexpr std::string_view kProjectReconnectedText =
    "Local services reconnected while loading the project. Caldermoss will refresh the view.";

// The time limit passed before the exchange finished. Carries nothing: each caller gives it its
// own text.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};
template <class E>
using Limited = std::variant<E, Elapsed>;

struct Limit {
  async_runtime::Deadline deadline = async_runtime::Deadline::never();
  std::stop_token stop;
  // Only callers that expect large replies raise it.
  std::size_t max_reply_bytes = loopback_client::kDefaultReplyCap;
};

namespace detail {
// One exchange up to the received reply. `expected_generation` set: refuse before sending when
// the connection's generation differs. The failure is a text, or Elapsed.
std::expected<Reply, Limited<std::string>> send(const SidecarSupervisor& supervisor, Method method,
                                                std::string_view path, const json::Value* body,
                                                const Limit& limit,
                                                std::optional<std::uint64_t> expected_generation);
std::expected<json::Value, std::string> read_value(Reply reply);

template <class T>
std::expected<T, std::string> unlimited(std::expected<T, Limited<std::string>> r) {
  if (r)
    return std::move(*r);
  // Without a deadline an exchange cannot elapse.
  if (auto* text = std::get_if<std::string>(&r.error()))
    return std::unexpected(std::move(*text));
  return std::unexpected(std::string(loopback_client::kReconnectingText));
}
}  // namespace detail

// ---- untyped JSON replies ----

std::expected<json::Value, std::string> get_sidecar_json(const SidecarSupervisor& s,
                                                         std::string_view path);
std::expected<json::Value, std::string> post_sidecar_json(const SidecarSupervisor& s,
                                                          std::string_view path,
                                                          const json::Value& body);
std::expected<json::Value, std::string> put_sidecar_json(const SidecarSupervisor& s,
                                                         std::string_view path,
                                                         const json::Value& body);
std::expected<json::Value, std::string> patch_sidecar_json(const SidecarSupervisor& s,
                                                           std::string_view path,
                                                           const json::Value& body);
std::expected<json::Value, std::string> delete_sidecar_json(const SidecarSupervisor& s,
                                                            std::string_view path);
std::expected<json::Value, std::string> delete_sidecar_json_with_body(const SidecarSupervisor& s,
                                                                      std::string_view path,
                                                                      const json::Value& body);

// A 2xx reply as received (headers and body), or the detailed refusal.
std::expected<Reply, SidecarResponseError> get_sidecar_response(const SidecarSupervisor& s,
                                                                std::string_view path);
// Keeps the agent service's error code beside the text.
std::expected<json::Value, SidecarResponseError> post_sidecar_json_detailed(
    const SidecarSupervisor& s, std::string_view path, const json::Value& body);

// ---- typed replies ----

template <class T, class F>
std::expected<T, Limited<std::string>> request_json(const SidecarSupervisor& s, Method method,
                                                    std::string_view path, const json::Value* body,
                                                    F&& read, const Limit& limit = {}) {
  CALDERMOSS_TRY(reply, detail::send(s, method, path, body, limit, std::nullopt));
  auto record = loopback_client::read_json_response<T>(std::move(reply), std::forward<F>(read));
  if (!record)
    return std::unexpected(Limited<std::string>(std::move(record.error())));
  return std::move(*record);
}

namespace detail {
// The success check, then the body read by `read` as request_records reads it: the failure, or
// nothing when the reply was read.
std::optional<Limited<std::string>> request_records(
    const SidecarSupervisor& s, Method method, std::string_view path, const json::Value* body,
    const std::function<std::expected<void, json::ReadError>(const json::Value&)>& read,
    const Limit& limit, std::optional<std::uint64_t> expected_generation);
}  // namespace detail

// As request_json, for a reply read into records of the record layer: only a member of one of
// those records given twice refuses the reply; inside free values, in members that a record
// skips and among the keys of a map, the last of a repeated name counts. `expected_generation`
// set: refused before sending, as for a delivery.
template <class T, class F>
std::expected<T, Limited<std::string>> request_records(
    const SidecarSupervisor& s, Method method, std::string_view path, const json::Value* body,
    F&& read, const Limit& limit = {},
    std::optional<std::uint64_t> expected_generation = std::nullopt) {
  std::optional<T> record;
  auto failure = detail::request_records(
      s, method, path, body,
      [&](const json::Value& value) -> std::expected<void, json::ReadError> {
        auto r = read(value);
        if (!r)
          return std::unexpected(std::move(r.error()));
        record.emplace(std::move(*r));
        return {};
      },
      limit, expected_generation);
  if (failure)
    return std::unexpected(std::move(*failure));
  return std::move(*record);
}

template <class T, class F>
std::expected<T, std::string> get_sidecar_json(const SidecarSupervisor& s, std::string_view path,
                                               F&& read) {
  return detail::unlimited(request_json<T>(s, Method::get, path, nullptr, std::forward<F>(read)));
}

template <class T, class F>
std::expected<T, std::string> post_sidecar_json(const SidecarSupervisor& s, std::string_view path,
                                                const json::Value& body, F&& read) {
  return detail::unlimited(request_json<T>(s, Method::post, path, &body, std::forward<F>(read)));
}

template <class T, class F>
std::expected<T, std::string> delete_sidecar_json(const SidecarSupervisor& s, std::string_view path,
                                                  F&& read) {
  return detail::unlimited(
      request_json<T>(s, Method::delete_, path, nullptr, std::forward<F>(read)));
}

// ---- generation-bound delivery ----

// POSTs only when the current connection still belongs to `expected_generation`; otherwise
// "Connection delivery was interrupted. Try again." and nothing is sent.
std::expected<json::Value, std::string> post_sidecar_json_for_generation(
    const SidecarSupervisor& s, std::uint64_t expected_generation, std::string_view path,
    const json::Value& body);
// The same check and exchange on a connection already taken.
std::expected<json::Value, std::string> deliver_to_generation(
    const loopback_client::SidecarConnection& connection, std::uint64_t connection_generation,
    std::uint64_t expected_generation, std::string_view path, const json::Value& body,
    const Limit& limit = {});

// ---- raw exchanges ----

// One exchange up to the reply as received, 2xx or not, for callers that judge and read the body
// themselves (a body that carries secrets is zeroed by its reader). `expected_generation` set:
// refused before sending, as for a delivery.
std::expected<Reply, Limited<std::string>> exchange(
    const SidecarSupervisor& s, Method method, std::string_view path, const json::Value* body,
    const Limit& limit = {}, std::optional<std::uint64_t> expected_generation = std::nullopt);
// The same with a body that holds secret values, sent from its own zeroed buffer.
std::expected<Reply, Limited<std::string>> exchange_secret(
    const SidecarSupervisor& s, Method method, std::string_view path, secret::SecretBuffer body,
    const Limit& limit = {}, std::optional<std::uint64_t> expected_generation = std::nullopt);

// ---- time-limited forms ----

std::expected<json::Value, Limited<std::string>> post_sidecar_json_for_generation_until(
    const SidecarSupervisor& s, std::uint64_t expected_generation, std::string_view path,
    const json::Value& body, const async_runtime::Deadline& deadline);
std::expected<json::Value, Limited<std::string>> post_sidecar_json_until(
    const SidecarSupervisor& s, std::string_view path, const json::Value& body,
    const async_runtime::Deadline& deadline);
std::expected<json::Value, Limited<std::string>> get_sidecar_json_until(
    const SidecarSupervisor& s, std::string_view path, const async_runtime::Deadline& deadline);
std::expected<json::Value, Limited<std::string>> put_sidecar_json_until(
    const SidecarSupervisor& s, std::string_view path, const json::Value& body,
    const async_runtime::Deadline& deadline);
std::expected<json::Value, Limited<SidecarResponseError>> post_sidecar_json_detailed_until(
    const SidecarSupervisor& s, std::string_view path, const json::Value& body,
    const async_runtime::Deadline& deadline);
// A reply that must be the JSON literal null.
std::expected<void, Limited<std::string>> post_sidecar_null_until(
    const SidecarSupervisor& s, std::string_view path, const json::Value& body,
    const async_runtime::Deadline& deadline);

// ---- project reads ----

// GET with a 15-second limit (on the supervisor's clock). A broken or timed-out exchange asks the
// supervisor to reconnect; a reply that arrives after a relaunch is refused. A path that cannot
// be sent or a reply over the cap is the caller's fault, not the connection's: no reconnect.
// The reply's body goes to `read`, which says whether it could read it: the unreadable-reply
// text when not.
std::expected<void, std::string> get_project_reply(
    SidecarSupervisor& s, std::string_view path,
    const std::function<bool(std::string_view body)>& read);
// A reply passed on as it came: a member given twice keeps its last value.
std::expected<json::Value, std::string> get_project_json(SidecarSupervisor& s,
                                                         std::string_view path);

// ---- forwarding commands ----

// GET /home/overview, the reply passed on as it came.
std::expected<json::Value, std::string> get_home_overview(const SidecarSupervisor& s);

}  // namespace caldermoss::sidecar::supervisor_http
