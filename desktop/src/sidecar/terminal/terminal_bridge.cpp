#include "sidecar/terminal/terminal_bridge.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/terminal/bindings.hpp"

namespace caldermoss::sidecar::terminal {

using async_runtime::Deadline;
using loopback_client::kReconnectingText;
using loopback_client::Method;

namespace {

std::string session_path(const SessionId& session, std::string_view suffix) {
  return "/terminal/sessions/" + loopback_client::encode_component(session.text()) +
         std::string(suffix);
}

json::Value size_body(std::uint16_t cols, std::uint16_t rows) {
  json::Value body = json::Value::object();
  body["cols"] = cols;
  body["rows"] = rows;
  return body;
}

}  // namespace

std::optional<SessionId> SessionId::of(std::string id) {
  // An id that cannot stay one path segment would send the request to another route.
  if (!loopback_client::encode_path_segment(id))
    return std::nullopt;
  return SessionId(std::move(id));
}

std::expected<SessionId, std::string> SessionId::from_call(const command_binding::Call& call,
                                                           std::string_view name) {
  CALDERMOSS_TRY(text, platform::arg_string(call.invoke(), name));
  auto session = of(std::move(text));
  if (!session) {
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, "expected the id of a session"));
  }
  return std::move(*session);
}

std::expected<InputTurn, std::string> InputTurn::from_call(const command_binding::Call& call,
                                                           std::string_view name) {
  CALDERMOSS_TRY(session, SessionId::from_call(call, name));
  CALDERMOSS_TRY(
      bridge, call.state<TerminalBridge>(command_binding::service_parameter<TerminalBridge>::name));
  return bridge->queue_input(std::move(session));
}

InputTurn::InputTurn(InputTurn&& other) noexcept
    : bridge_(std::move(other.bridge_)), session_(other.session_), ticket_(other.ticket_) {}

InputTurn::~InputTurn() {
  if (bridge_)
    bridge_->leave(session_.text(), ticket_);
}

std::shared_ptr<TerminalBridge> TerminalBridge::create(
    std::shared_ptr<const SidecarSupervisor> supervisor, TerminalOptions options) {
  return std::shared_ptr<TerminalBridge>(new TerminalBridge(std::move(supervisor), options));
}

TerminalBridge::TerminalBridge(std::shared_ptr<const SidecarSupervisor> supervisor,
                               TerminalOptions options)
    : supervisor_(std::move(supervisor)), options_(options) {}

std::expected<TerminalStatus, std::string> TerminalBridge::exchange(
    Method method, const std::string& path, const json::Value* body,
    const Deadline& deadline) const {
  auto status = supervisor_http::request_json<TerminalStatus>(*supervisor_, method, path, body,
                                                              &read_terminal_status,
                                                              supervisor_http::Limit{deadline, {}});
  if (status)
    return std::move(*status);
  // A reply that never came in time is a request that failed before its response.
  if (auto* text = std::get_if<std::string>(&status.error()))
    return std::unexpected(std::move(*text));
  return std::unexpected(std::string(kReconnectingText));
}

std::expected<TerminalStatus, std::string> TerminalBridge::start_terminal_session(
    std::uint16_t cols, std::uint16_t rows) const {
  const auto body = size_body(cols, rows);
  return exchange(Method::post, "/terminal/sessions", &body,
                  Deadline::after(*options_.clock, options_.request_limit));
}

std::expected<TerminalStatus, std::string> TerminalBridge::stop_terminal_session(
    SessionId session) const {
  return exchange(Method::delete_, session_path(session, ""), nullptr,
                  Deadline::after(*options_.clock, options_.request_limit));
}

std::expected<TerminalStatus, std::string> TerminalBridge::resize_terminal_session(
    SessionId session, std::uint16_t cols, std::uint16_t rows) const {
  const auto body = size_body(cols, rows);
  return exchange(Method::post, session_path(session, "/resize"), &body,
                  Deadline::after(*options_.clock, options_.request_limit));
}

InputTurn TerminalBridge::queue_input(SessionId session) {
  locking::Lock lock(lanes_mutex_);
  const std::uint64_t ticket = next_ticket_++;
  lanes_[session.text()].push_back(ticket);
  return InputTurn(shared_from_this(), std::move(session), ticket);
}

void TerminalBridge::leave(const std::string& session, std::uint64_t ticket) {
  locking::Lock lock(lanes_mutex_);
  auto lane = lanes_.find(session);
  if (lane == lanes_.end())
    return;
  std::erase(lane->second, ticket);
  if (lane->second.empty())
    lanes_.erase(lane);
  lanes_changed_.notify_all();
}

std::expected<TerminalStatus, std::string> TerminalBridge::write_terminal_input(
    InputTurn turn, std::string data, std::stop_token stop) {
  const auto deadline = Deadline::after(*options_.clock, options_.request_limit);
  json::Value body = json::Value::object();
  body["data"] = std::move(data);
  {
    locking::UniqueLock lock(lanes_mutex_);
    // The lane holds the turn's ticket until the turn is dropped.
    auto turn_has_come =
        async_runtime::wait_until(lock.native(), lanes_changed_, deadline, stop, [&] {
          lanes_mutex_.assert_held();
          return lanes_.find(turn.session().text())->second.front() == turn.ticket_;
        });
    if (!turn_has_come)
      return std::unexpected(std::string(kReconnectingText));
  }
  // Dropping the turn afterwards, answered or not, lets the next write go.
  return exchange(Method::post, session_path(turn.session(), "/input"), &body, deadline);
}

std::expected<TerminalStatus, std::string> TerminalBridge::get_terminal_status() const {
  return exchange(Method::get, "/terminal/status", nullptr,
                  Deadline::after(*options_.clock, options_.request_limit));
}

namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&TerminalBridge::get_terminal_status>("get_terminal_status"),
    bind<&TerminalBridge::resize_terminal_session>("resize_terminal_session",
                                                   {"sessionId", "cols", "rows"}),
    bind<&TerminalBridge::start_terminal_session>("start_terminal_session", {"cols", "rows"}),
    bind<&TerminalBridge::stop_terminal_session>("stop_terminal_session", {"sessionId"}),
    bind<&TerminalBridge::write_terminal_input>("write_terminal_input", {"sessionId", "data"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::sidecar::terminal
