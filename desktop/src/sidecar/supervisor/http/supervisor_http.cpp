/*
 * Runs request and reply exchanges with the agent service and turns each outcome into a value or a
 * failure of the type the caller wants. Most calls meet in send_on, which compares generations,
 * builds the request and sends it once; the wrappers differ in the limit they pass and in how they
 * judge the reply. The generation number, taken from the supervisor together with the connection,
 * ties a request to one connection. Project reads run their own exchange, because some of their
 * failures must also ask the supervisor to reconnect. No state is kept here between calls.
 */
#include "sidecar/supervisor/http/supervisor_http.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::sidecar::supervisor_http {

using async_runtime::Deadline;

namespace {

// Applies to get_project_reply only; the other calls without a deadline parameter set no time
// limit of their own.
constexpr auto kProjectReadLimit = std::chrono::seconds(15);

// Serves as the error mapper of the TRY macros: it copies a plain text into the string alternative
// of Limited, so the result does not depend on the lifetime of the argument.
Limited<std::string> text(std::string_view t) {
  return Limited<std::string>(std::string(t));
}

// Callers fill at most one of body and secret_body. A null body pointer means that no body is set,
// which differs from a pointer to a JSON null: that one is sent.
std::expected<Reply, Limited<std::string>> send_on(
    const loopback_client::SidecarConnection& connection, std::uint64_t connection_generation,
    Method method, std::string_view path, const json::Value* body, const Limit& limit,
    std::optional<std::uint64_t> expected_generation,
    std::optional<secret::SecretBuffer> secret_body = std::nullopt) {
  // With 4 expected and a connection of generation 5, the call ends here, before a request exists.
  // The comparison uses the generation handed in with the connection, not whatever the supervisor
  // holds by now. Without an expected generation the check is skipped.
  if (expected_generation && *expected_generation != connection_generation) {
    return std::unexpected(text(loopback_client::kDeliveryInterruptedText));
  }
  CALDERMOSS_TRY_MAP(request, loopback_client::loopback_request(connection, method, path), text);
  if (body)
    request.json_body(*body);
  // The buffer is moved into the request, so no second copy of the secret bytes is made here.
  if (secret_body)
    request.json_body(std::move(*secret_body));
  request.max_reply_bytes(limit.max_reply_bytes);
  auto reply = request.send(limit.deadline, limit.stop);
  if (!reply) {
    // Only a passed deadline keeps its own outcome. Every other send error becomes the same
    // reconnecting text, so callers cannot tell those apart.
    if (reply.error() == loopback_client::SendError::elapsed)
      return std::unexpected(Elapsed{});
    return std::unexpected(text(loopback_client::kReconnectingText));
  }
  return std::move(*reply);
}

// Takes the result of send whole, so the two can be nested in one expression. A failed exchange
// passes through unchanged, Elapsed included; only an error from reading the value has to be
// wrapped by text.
std::expected<json::Value, Limited<std::string>> value_of(
    std::expected<Reply, Limited<std::string>> reply) {
  CALDERMOSS_TRY(received, std::move(reply));
  CALDERMOSS_TRY_MAP(value, detail::read_value(std::move(received)), text);
  return value;
}

std::expected<json::Value, std::string> untimed(const SidecarSupervisor& s, Method method,
                                                std::string_view path, const json::Value* body) {
  // The empty limit means a deadline that never comes, which is what allows unlimited to drop the
  // Elapsed alternative.
  return detail::unlimited(value_of(detail::send(s, method, path, body, {}, std::nullopt)));
}

// A text from the exchange comes without a service error code, hence the nullopt. Elapsed has no
// text to keep and becomes the general transport error, so a caller that needs it must test for it
// first.
SidecarResponseError detailed(Limited<std::string> failure) {
  if (auto* t = std::get_if<std::string>(&failure))
    return SidecarResponseError{*t, std::nullopt};
  return SidecarResponseError::transport();
}

}  // namespace

std::expected<Reply, Limited<std::string>> detail::send(
    const SidecarSupervisor& supervisor, Method method, std::string_view path,
    const json::Value* body, const Limit& limit, std::optional<std::uint64_t> expected_generation) {
  // Connection and generation come from one call, so the number checked in send_on belongs to the
  // very connection that is used. Two separate calls could straddle a relaunch.
  CALDERMOSS_TRY_MAP(connection, supervisor.connection_with_generation(), text);
  return send_on(connection.first, connection.second, method, path, body, limit,
                 expected_generation);
}

std::expected<Reply, Limited<std::string>> exchange(
    const SidecarSupervisor& s, Method method, std::string_view path, const json::Value* body,
    const Limit& limit, std::optional<std::uint64_t> expected_generation) {
  return detail::send(s, method, path, body, limit, expected_generation);
}

std::expected<Reply, Limited<std::string>> exchange_secret(
    const SidecarSupervisor& s, Method method, std::string_view path, secret::SecretBuffer body,
    const Limit& limit, std::optional<std::uint64_t> expected_generation) {
  // detail::send only carries a JSON body, so the step of taking the connection is repeated here
  // and the buffer goes to send_on directly.
  CALDERMOSS_TRY_MAP(connection, s.connection_with_generation(), text);
  return send_on(connection.first, connection.second, method, path, nullptr, limit,
                 expected_generation, std::move(body));
}

// The result reads the other way round from its neighbours: a value is the failure and nullopt is
// success. The template in the header dereferences its record on nullopt, so that may be returned
// only after `read` has succeeded.
std::optional<Limited<std::string>> detail::request_records(
    const SidecarSupervisor& s, Method method, std::string_view path, const json::Value* body,
    const std::function<std::expected<void, json::ReadError>(const json::Value&)>& read,
    const Limit& limit, std::optional<std::uint64_t> expected_generation) {
  auto reply = send(s, method, path, body, limit, expected_generation);
  if (!reply)
    return std::move(reply.error());
  auto checked = loopback_client::ensure_success_response(std::move(*reply));
  if (!checked)
    return Limited<std::string>(std::move(checked.error()));
  // Completeness is tested first, so `read` does not run on a body that was cut short. The detail
  // of a read error is dropped here: an incomplete body and an unreadable one give the same text.
  if (!checked->body_complete || !json::record::read_refusing_own_repeats(
                                     checked->body, loopback_client::reply_read_options(), read))
    return Limited<std::string>(loopback_client::invalid_response_error());
  return std::nullopt;
}

std::expected<json::Value, std::string> detail::read_value(Reply reply) {
  return loopback_client::read_json_response(std::move(reply));
}

std::expected<json::Value, std::string> get_sidecar_json(const SidecarSupervisor& s,
                                                         std::string_view path) {
  return untimed(s, Method::get, path, nullptr);
}

std::expected<json::Value, std::string> post_sidecar_json(const SidecarSupervisor& s,
                                                          std::string_view path,
                                                          const json::Value& body) {
  return untimed(s, Method::post, path, &body);
}

std::expected<json::Value, std::string> put_sidecar_json(const SidecarSupervisor& s,
                                                         std::string_view path,
                                                         const json::Value& body) {
  return untimed(s, Method::put, path, &body);
}

std::expected<json::Value, std::string> patch_sidecar_json(const SidecarSupervisor& s,
                                                           std::string_view path,
                                                           const json::Value& body) {
  return untimed(s, Method::patch, path, &body);
}

std::expected<json::Value, std::string> delete_sidecar_json(const SidecarSupervisor& s,
                                                            std::string_view path) {
  return untimed(s, Method::delete_, path, nullptr);
}

std::expected<json::Value, std::string> delete_sidecar_json_with_body(const SidecarSupervisor& s,
                                                                      std::string_view path,
                                                                      const json::Value& body) {
  return untimed(s, Method::delete_, path, &body);
}

std::expected<Reply, SidecarResponseError> get_sidecar_response(const SidecarSupervisor& s,
                                                                std::string_view path) {
  // The body is not parsed here. A failure before any reply has no error code, while a refusal by
  // the service passes through as ensure_success_response_detailed built it.
  CALDERMOSS_TRY_MAP(reply, detail::send(s, Method::get, path, nullptr, {}, std::nullopt),
                     detailed);
  return loopback_client::ensure_success_response_detailed(std::move(reply));
}

namespace {
// Shared by the plain and the time-limited detailed POST. The failure stays in Limited so that the
// second can report Elapsed and the first can fold it away.
std::expected<json::Value, Limited<SidecarResponseError>> detailed_exchange(
    const SidecarSupervisor& s, std::string_view path, const json::Value& body,
    const Limit& limit) {
  auto reply = detail::send(s, Method::post, path, &body, limit, std::nullopt);
  if (!reply) {
    // Has to come before detailed(), which would turn a passed deadline into a transport error.
    if (std::holds_alternative<Elapsed>(reply.error()))
      return std::unexpected(Elapsed{});
    return std::unexpected(detailed(std::move(reply.error())));
  }
  CALDERMOSS_TRY(checked, loopback_client::ensure_success_response_detailed(std::move(*reply)));
  auto value = loopback_client::read_json_response(std::move(checked));
  // The status has already been accepted, so this is a reply whose body could not be read. The
  // reader's own error is replaced by the fixed text, with no code.
  if (!value)
    return std::unexpected(SidecarResponseError{loopback_client::invalid_response_error(), {}});
  return std::move(*value);
}
}  // namespace

std::expected<json::Value, SidecarResponseError> post_sidecar_json_detailed(
    const SidecarSupervisor& s, std::string_view path, const json::Value& body) {
  auto r = detailed_exchange(s, path, body, {});
  if (r)
    return std::move(*r);
  if (auto* e = std::get_if<SidecarResponseError>(&r.error()))
    return std::unexpected(*e);
  // The empty limit above has no deadline, so Elapsed is not expected; this return still gives
  // that alternative an answer.
  return std::unexpected(SidecarResponseError::transport());
}

std::expected<json::Value, std::string> post_sidecar_json_for_generation(
    const SidecarSupervisor& s, std::uint64_t expected_generation, std::string_view path,
    const json::Value& body) {
  return detail::unlimited(
      value_of(detail::send(s, Method::post, path, &body, {}, expected_generation)));
}

std::expected<json::Value, std::string> deliver_to_generation(
    const loopback_client::SidecarConnection& connection, std::uint64_t connection_generation,
    std::uint64_t expected_generation, std::string_view path, const json::Value& body,
    const Limit& limit) {
  // The supervisor is not asked, so the caller must pass the generation that was taken with this
  // connection. If the limit has a deadline and it passes, unlimited reports the reconnecting
  // text, as the return type has no room for Elapsed.
  return detail::unlimited(value_of(send_on(connection, connection_generation, Method::post, path,
                                            &body, limit, expected_generation)));
}

std::expected<json::Value, Limited<std::string>> post_sidecar_json_for_generation_until(
    const SidecarSupervisor& s, std::uint64_t expected_generation, std::string_view path,
    const json::Value& body, const Deadline& deadline) {
  // The empty braces are a default stop token, on which a stop can never be requested: only the
  // deadline ends the wait early. The reply cap stays at its default.
  return value_of(
      detail::send(s, Method::post, path, &body, Limit{deadline, {}}, expected_generation));
}

std::expected<json::Value, Limited<std::string>> post_sidecar_json_until(const SidecarSupervisor& s,
                                                                         std::string_view path,
                                                                         const json::Value& body,
                                                                         const Deadline& deadline) {
  return value_of(detail::send(s, Method::post, path, &body, Limit{deadline, {}}, std::nullopt));
}

std::expected<json::Value, Limited<std::string>> get_sidecar_json_until(const SidecarSupervisor& s,
                                                                        std::string_view path,
                                                                        const Deadline& deadline) {
  return value_of(detail::send(s, Method::get, path, nullptr, Limit{deadline, {}}, std::nullopt));
}

std::expected<json::Value, Limited<std::string>> put_sidecar_json_until(const SidecarSupervisor& s,
                                                                        std::string_view path,
                                                                        const json::Value& body,
                                                                        const Deadline& deadline) {
  return value_of(detail::send(s, Method::put, path, &body, Limit{deadline, {}}, std::nullopt));
}

std::expected<json::Value, Limited<SidecarResponseError>> post_sidecar_json_detailed_until(
    const SidecarSupervisor& s, std::string_view path, const json::Value& body,
    const Deadline& deadline) {
  return detailed_exchange(s, path, body, Limit{deadline, {}});
}

std::expected<void, Limited<std::string>> post_sidecar_null_until(const SidecarSupervisor& s,
                                                                  std::string_view path,
                                                                  const json::Value& body,
                                                                  const Deadline& deadline) {
  // The exchange already fails with Limited and passes straight through, Elapsed included. The
  // null check below fails with a plain text and needs the mapper.
  CALDERMOSS_TRY(reply,
                 detail::send(s, Method::post, path, &body, Limit{deadline, {}}, std::nullopt));
  CALDERMOSS_CHECK_MAP(loopback_client::read_null_response(std::move(reply)), text);
  return {};
}

std::expected<void, std::string> get_project_reply(
    SidecarSupervisor& s, std::string_view path,
    const std::function<bool(std::string_view body)>& read) {
  CALDERMOSS_TRY(connection, s.connection_with_generation());
  // Kept for the whole call: it names the connection that failed when reconnecting, and at the end
  // it shows whether a relaunch happened meanwhile.
  const std::uint64_t generation = connection.second;
  // Asks for the reconnect and supplies the error in one step. The path check below returns the
  // same text without asking, so the caller cannot see from it whether a reconnect was requested.
  const auto reconnect = [&]() -> std::expected<void, std::string> {
    s.reconnect_after_read_failure(generation);
    return std::unexpected(loopback_client::request_transport_error());
  };
  // Must stay ahead of building the request, where any failure asks for a reconnect; a bad path
  // would otherwise disturb a working connection.
  if (!loopback_client::valid_request_path(path))
    return std::unexpected(loopback_client::request_transport_error());
  auto request = loopback_client::loopback_request(connection.first, Method::get, path);
  if (!request)
    return reconnect();
  // The 15 seconds start here, so taking the connection and building the request do not count.
  auto reply = request->send(Deadline::after(*s.config().clock, kProjectReadLimit));
  if (!reply)
    return reconnect();
  // A refused status returns its text without a reconnect, since the service did answer.
  CALDERMOSS_TRY(checked, loopback_client::ensure_success_response(std::move(*reply)));
  // Tested before body_complete, so that an oversized reply does not lead to a reconnect, whatever
  // that flag says.
  if (checked.body_too_large)
    return std::unexpected(loopback_client::invalid_response_error());
  if (!checked.body_complete)
    return reconnect();
  // Runs before the last generation check, so `read` may have stored a result although the call
  // then fails. Callers must use that result only on success.
  if (!read(checked.body))
    return std::unexpected(loopback_client::invalid_response_error());
  // If the connection was taken at generation 7 and the service is at 8 by now, the body is
  // refused even though it was read without error.
  if (!s.connection_is_current(generation)) {
    return std::unexpected(std::string(kProjectReconnectedText));
  }
  return {};
}

std::expected<json::Value, std::string> get_project_json(SidecarSupervisor& s,
                                                         std::string_view path) {
  std::optional<json::Value> value;
  // The macro returns on failure, so the dereference at the end is reached only after the callback
  // has filled `value` and returned true. A body of JSON null also fills it and counts as success.
  CALDERMOSS_CHECK(get_project_reply(s, path, [&](std::string_view body) {
    auto parsed = json::parse(body, loopback_client::pass_through_read_options());
    if (!parsed)
      return false;
    value.emplace(std::move(*parsed));
    return true;
  }));
  return std::move(*value);
}

std::expected<json::Value, std::string> get_home_overview(const SidecarSupervisor& s) {
  // Takes the plain GET path: no 15-second limit, and a failure does not ask the supervisor to
  // reconnect.
  return get_sidecar_json(s, "/home/overview");
}

}  // namespace caldermoss::sidecar::supervisor_http
