#include "sidecar/terminal/terminal_bridge.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::sidecar::terminal {

namespace lc = loopback_client;
namespace http = supervisor_http;
using async_runtime::Deadline;

namespace {

std::string session_path(std::string_view session_id, std::string_view suffix) {
  return "/terminal/sessions/" + lc::encode_component(session_id) + std::string(suffix);
}

json::Value size_body(std::uint16_t cols, std::uint16_t rows) {
  json::Value body = json::Value::object();
  body["cols"] = cols;
  body["rows"] = rows;
  return body;
}

std::expected<std::uint16_t, std::string> u16_arg(const platform::Invoke& call,
                                                  std::string_view key) {
  auto n = platform::arg_u64(call, key);
  if (!n)
    return std::unexpected(std::move(n.error()));
  if (*n > 0xFFFF) {
    return std::unexpected(platform::invalid_args_text(call.message.command, key,
                                                       "expected an integer from 0 to 65535"));
  }
  return static_cast<std::uint16_t>(*n);
}

std::expected<json::Value, std::string> as_result(std::expected<TerminalStatus, std::string> r) {
  if (!r)
    return std::unexpected(std::move(r.error()));
  return to_json(*r);
}

}  // namespace

std::shared_ptr<TerminalBridge> TerminalBridge::create(
    std::shared_ptr<const SidecarSupervisor> supervisor, TerminalOptions options) {
  return std::shared_ptr<TerminalBridge>(new TerminalBridge(std::move(supervisor), options));
}

TerminalBridge::TerminalBridge(std::shared_ptr<const SidecarSupervisor> supervisor,
                               TerminalOptions options)
    : supervisor_(std::move(supervisor)), options_(options) {}

std::expected<TerminalStatus, std::string> TerminalBridge::exchange(
    lc::Method method, const std::string& path, const json::Value* body,
    const Deadline& deadline) const {
  auto status = http::request_json<TerminalStatus>(
      *supervisor_, method, path, body, &read_terminal_status, http::Limit{deadline, {}});
  if (status)
    return std::move(*status);
  // A reply that never came in time is a request that failed before its response.
  if (auto* text = std::get_if<std::string>(&status.error()))
    return std::unexpected(std::move(*text));
  return std::unexpected(std::string(lc::kReconnectingText));
}

std::expected<TerminalStatus, std::string> TerminalBridge::start_terminal_session(
    std::uint16_t cols, std::uint16_t rows) const {
  const auto body = size_body(cols, rows);
  return exchange(lc::Method::post, "/terminal/sessions", &body,
                  Deadline::after(*options_.clock, options_.request_limit));
}

std::expected<TerminalStatus, std::string> TerminalBridge::stop_terminal_session(
    std::string_view session_id) const {
  return exchange(lc::Method::delete_, session_path(session_id, ""), nullptr,
                  Deadline::after(*options_.clock, options_.request_limit));
}

std::expected<TerminalStatus, std::string> TerminalBridge::resize_terminal_session(
    std::string_view session_id, std::uint16_t cols, std::uint16_t rows) const {
  const auto body = size_body(cols, rows);
  return exchange(lc::Method::post, session_path(session_id, "/resize"), &body,
                  Deadline::after(*options_.clock, options_.request_limit));
}

std::expected<TerminalStatus, std::string> TerminalBridge::write_terminal_input(
    std::string_view session_id, std::string_view data) {
  const auto deadline = Deadline::after(*options_.clock, options_.request_limit);
  json::Value body = json::Value::object();
  body["data"] = std::string(data);

  std::unique_lock lock(lanes_mutex_);
  const std::uint64_t ticket = next_ticket_++;
  auto lane = lanes_.try_emplace(std::string(session_id)).first;  // stable while it holds a ticket
  lane->second.push_back(ticket);
  // Leaving the lane, whether after the exchange or after giving up, lets the next write go.
  const auto leave = [&] {
    auto& queue = lane->second;
    std::erase(queue, ticket);
    if (queue.empty())
      lanes_.erase(lane);
    lanes_changed_.notify_all();
  };
  auto turn = async_runtime::wait_until(lock, lanes_changed_, deadline, {},
                                        [&] { return lane->second.front() == ticket; });
  if (!turn) {
    leave();
    return std::unexpected(std::string(lc::kReconnectingText));
  }
  lock.unlock();
  auto status = exchange(lc::Method::post, session_path(session_id, "/input"), &body, deadline);
  lock.lock();
  leave();
  return status;
}

std::expected<TerminalStatus, std::string> TerminalBridge::get_terminal_status() const {
  return exchange(lc::Method::get, "/terminal/status", nullptr,
                  Deadline::after(*options_.clock, options_.request_limit));
}

std::expected<json::Value, std::string> start_terminal_session_command(
    const TerminalBridge& bridge, const platform::Invoke& call) {
  auto cols = u16_arg(call, "cols");
  if (!cols)
    return std::unexpected(std::move(cols.error()));
  auto rows = u16_arg(call, "rows");
  if (!rows)
    return std::unexpected(std::move(rows.error()));
  return as_result(bridge.start_terminal_session(*cols, *rows));
}

std::expected<json::Value, std::string> stop_terminal_session_command(
    const TerminalBridge& bridge, const platform::Invoke& call) {
  auto id = platform::arg_string(call, "sessionId");
  if (!id)
    return std::unexpected(std::move(id.error()));
  return as_result(bridge.stop_terminal_session(*id));
}

std::expected<json::Value, std::string> resize_terminal_session_command(
    const TerminalBridge& bridge, const platform::Invoke& call) {
  auto id = platform::arg_string(call, "sessionId");
  if (!id)
    return std::unexpected(std::move(id.error()));
  auto cols = u16_arg(call, "cols");
  if (!cols)
    return std::unexpected(std::move(cols.error()));
  auto rows = u16_arg(call, "rows");
  if (!rows)
    return std::unexpected(std::move(rows.error()));
  return as_result(bridge.resize_terminal_session(*id, *cols, *rows));
}

std::expected<json::Value, std::string> write_terminal_input_command(TerminalBridge& bridge,
                                                                     const platform::Invoke& call) {
  auto id = platform::arg_string(call, "sessionId");
  if (!id)
    return std::unexpected(std::move(id.error()));
  auto data = platform::arg_string(call, "data");
  if (!data)
    return std::unexpected(std::move(data.error()));
  return as_result(bridge.write_terminal_input(*id, *data));
}

std::expected<json::Value, std::string> get_terminal_status_command(
    const TerminalBridge& bridge, const platform::Invoke& /*call*/) {
  return as_result(bridge.get_terminal_status());
}

}  // namespace caldermoss::sidecar::terminal
