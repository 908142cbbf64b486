/*
 * Turns command arguments into small typed values and carries GET and POST requests to the agent
 * service. The from_call functions read one named argument each and refuse a bad one with the
 * framework's invalid-argument text, so a command that takes these types does not repeat the
 * checks. Metadata and the replies of get and post go through passed_on, which settles the order
 * of object members.
 */
#include "task_worktrees/forwarding/forwarding.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::task_worktrees::forwarding {
namespace {

std::unexpected<std::string> refused(const command_binding::Call& call, std::string_view name,
                                     std::string_view expected) {
  return std::unexpected(platform::invalid_args_text(call.command(), name, expected));
}

}  // namespace

// The result is already encoded, so callers append it to a path as it stands; encoding it again
// would escape the escapes. Dot segments are refused because URL resolution removes them:
// "/a/../b" becomes "/b".
std::expected<Segment, std::string> Segment::from_call(const command_binding::Call& call,
                                                       std::string_view name) {
  CALDERMOSS_TRY(text, platform::arg_string(call.invoke(), name));
  auto encoded = sidecar::loopback_client::encode_path_segment(text);
  if (!encoded)
    return refused(call, name, "expected an id that is not empty, \".\" or \"..\"");
  return Segment{std::move(*encoded)};
}

// An argument not given becomes an empty object, so a request body can carry the member in every
// case.
std::expected<Metadata, std::string> Metadata::from_call(const command_binding::Call& call,
                                                         std::string_view name) {
  CALDERMOSS_TRY(value, platform::optional_arg_json(call.invoke(), name));
  if (!value)
    return Metadata{json::Value::object()};
  return Metadata{passed_on(*value)};
}

// Keeps "not given" apart from false, so that the command can choose its own default. Numbers and
// strings such as 1 or "true" are refused.
std::expected<OptionalFlag, std::string> OptionalFlag::from_call(const command_binding::Call& call,
                                                                 std::string_view name) {
  CALDERMOSS_TRY(value, platform::optional_arg_json(call.invoke(), name));
  if (!value)
    return OptionalFlag{};
  if (!value->is_boolean())
    return refused(call, name, "expected a boolean");
  return OptionalFlag{value->get<bool>()};
}

// The unsigned test comes first, so the 64-bit read only sees integers that are not negative.
// 4294967296 passes that test and fails the range test, so the final cast cannot drop bits.
std::expected<OptionalCount, std::string> OptionalCount::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(value, platform::optional_arg_json(call.invoke(), name));
  if (!value)
    return OptionalCount{};
  // Integers only: -1, 2.5 and "5" are refused, as is anything past 32 bits.
  if (!value->is_number_unsigned() ||
      value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return refused(call, name, "expected an integer from 0 to 4294967295");
  }
  return OptionalCount{static_cast<std::uint32_t>(value->get<std::uint64_t>())};
}

// An argument not given and an empty array both give an empty list. A single element that is not a
// string refuses the whole argument.
std::expected<TextList, std::string> TextList::from_call(const command_binding::Call& call,
                                                         std::string_view name) {
  CALDERMOSS_TRY(value, platform::optional_arg_json(call.invoke(), name));
  TextList list;
  if (!value)
    return list;
  if (!value->is_array())
    return refused(call, name, "expected an array of strings");
  for (const auto& element : *value) {
    if (!element.is_string())
      return refused(call, name, "expected an array of strings");
    list.value.push_back(element.get<std::string>());
  }
  return list;
}

// An object with members b, a comes back as a, b, at every depth; arrays keep their order.
json::Value passed_on(const json::Value& value) {
  // nlohmann's plain json keeps object members in a std::map: sorted by bytes, last value wins.
  return json::Value(nlohmann::json(value));
}

// The text is empty only before the first part, so '?' is written once: a=1 and b=2 give
// "?a=1&b=2". No parts give an empty string. Only values are encoded, so names must already be fit
// for a URL.
std::string query(const std::vector<std::pair<std::string_view, std::string_view>>& parts) {
  std::string out;
  for (const auto& [name, value] : parts) {
    out += out.empty() ? '?' : '&';
    out += name;
    out += '=';
    out += sidecar::loopback_client::encode_component(value);
  }
  return out;
}

// A failed request returns its error text unchanged; only a successful reply is reordered.
std::expected<json::Value, std::string> get(const sidecar::SidecarSupervisor& supervisor,
                                            std::string_view path) {
  CALDERMOSS_TRY(value, sidecar::supervisor_http::get_sidecar_json(supervisor, path));
  return passed_on(value);
}

std::expected<json::Value, std::string> post(const sidecar::SidecarSupervisor& supervisor,
                                             std::string_view path, const json::Value& body) {
  CALDERMOSS_TRY(value, sidecar::supervisor_http::post_sidecar_json(supervisor, path, body));
  return passed_on(value);
}

}  // namespace caldermoss::task_worktrees::forwarding
