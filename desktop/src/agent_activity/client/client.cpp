/*
 * Fetches one JSON value from the sidecar over a supervisor connection and turns the ways this can
 * fail into text for display. get_value asks supervisor_http for the reply and parses its body,
 * handing back either the value or a message. The detail functions serve NameArgument in the
 * header: spelled extracts a name from an argument, and unknown_variant words the refusal when
 * that name matches no enumerator.
 */
#include "agent_activity/client/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "agent_activity/client/reading.hpp"
#include "agent_activity/wire/wire.hpp"
#include "framework/invoke.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_activity::client {

namespace loopback = sidecar::loopback_client;

// Both "a" and {"a": null} give "a". The size test has to come before begin() is dereferenced,
// because an empty object has no first member.
std::expected<std::string, std::string> detail::spelled(const json::Value& value) {
  if (value.is_string())
    return value.get<std::string>();
  if (!value.is_object())
    return std::unexpected(std::string("invalid type, expected string or map"));
  if (value.size() != 1)
    return std::unexpected(std::string("invalid value, expected map with a single key"));
  if (!value.begin().value().is_null())
    return std::unexpected(std::string("invalid type, expected unit variant"));
  return value.begin().key();
}

std::string detail::unknown_variant(std::string_view met, std::span<const std::string_view> names) {
  std::string expected;
  // An empty accumulator marks the first name, so met "x" with names a and b ends as: unknown
  // variant `x`, expected one of `a`, `b`.
  for (const auto name : names)
    expected += fmt::format("{}`{}`", expected.empty() ? "one of " : ", ", name);
  return fmt::format("unknown variant `{}`, expected {}", met, expected);
}

std::string unreadable_reply() {
  return loopback::invalid_response_error();
}

std::string failure_text(const sidecar::supervisor_http::Limited<std::string>& failure) {
  if (const auto* text = std::get_if<std::string>(&failure))
    return std::string(text::trim(*text));
  return std::string(loopback::kReconnectingText);
}

std::expected<json::Value, std::string> get_value(const sidecar::SidecarSupervisor& supervisor,
                                                  std::string_view path) {
  auto reply = sidecar::supervisor_http::get_sidecar_response(supervisor, path);
  if (!reply) {
    // The agent service's own words are shown without the white space around them.
    return std::unexpected(std::string(text::trim(reply.error().message)));
  }
  // A body that was cut short is refused before parsing, with the same text as one that does not
  // parse.
  if (!reply->body_complete)
    return std::unexpected(unreadable_reply());
  // Free-form members may nest deeper than the shared reply reader allows.
  auto value = wire::parse(reply->body, loopback::reply_read_options().max_bytes);
  if (!value)
    return std::unexpected(unreadable_reply());
  return std::move(*value);
}

}  // namespace caldermoss::agent_activity::client
