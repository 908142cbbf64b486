#pragma once

// The terminal commands: each forwards one request to the agent service over the loopback client
// and answers the agent service's TerminalStatus.
//
// Entry points for the shell:
//   TerminalBridge::create(supervisor)      once at start-up; register the shared_ptr as state
//   <command>_command(bridge, invoke)       the five command bodies: arguments decoded from the
//                                           call, the result as JSON or the error text
//
// Every command is time-limited (the wait for its turn included), so a hung agent service cannot
// hold a command for ever. Writes to one session leave in the order they were made: a write waits
// until the previous write to the same session has been answered (or given up).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "framework/invoke.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "sidecar/terminal/terminal_events.hpp"

namespace caldermoss::sidecar::terminal {

struct TerminalOptions {
  // Bounds each command from its start to the decoded reply.
  async_runtime::Duration request_limit = std::chrono::seconds(30);
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

class TerminalBridge {
 public:
  static std::shared_ptr<TerminalBridge> create(std::shared_ptr<const SidecarSupervisor> supervisor,
                                                TerminalOptions options = {});

  // POST /terminal/sessions {"cols","rows"}
  std::expected<TerminalStatus, std::string> start_terminal_session(std::uint16_t cols,
                                                                    std::uint16_t rows) const;
  // DELETE /terminal/sessions/<id>
  std::expected<TerminalStatus, std::string> stop_terminal_session(
      std::string_view session_id) const;
  // POST /terminal/sessions/<id>/resize {"cols","rows"}
  std::expected<TerminalStatus, std::string> resize_terminal_session(std::string_view session_id,
                                                                     std::uint16_t cols,
                                                                     std::uint16_t rows) const;
  // POST /terminal/sessions/<id>/input {"data"}, in order per session.
  std::expected<TerminalStatus, std::string> write_terminal_input(std::string_view session_id,
                                                                  std::string_view data);
  // GET /terminal/status
  std::expected<TerminalStatus, std::string> get_terminal_status() const;

 private:
  TerminalBridge(std::shared_ptr<const SidecarSupervisor> supervisor, TerminalOptions options);

  std::expected<TerminalStatus, std::string> exchange(
      loopback_client::Method method, const std::string& path, const json::Value* body,
      const async_runtime::Deadline& deadline) const;

  std::shared_ptr<const SidecarSupervisor> supervisor_;
  TerminalOptions options_;

  // Writes waiting or in flight, per session id, in the order they were made.
  std::mutex lanes_mutex_;
  std::condition_variable_any lanes_changed_;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> lanes_;
  std::uint64_t next_ticket_ = 0;
};

// The command bodies. Argument errors are the framework's texts and come before any request;
// `cols` and `rows` must be integers from 0 to 65535.
std::expected<json::Value, std::string> start_terminal_session_command(
    const TerminalBridge& bridge, const platform::Invoke& call);
std::expected<json::Value, std::string> stop_terminal_session_command(const TerminalBridge& bridge,
                                                                      const platform::Invoke& call);
std::expected<json::Value, std::string> resize_terminal_session_command(
    const TerminalBridge& bridge, const platform::Invoke& call);
std::expected<json::Value, std::string> write_terminal_input_command(TerminalBridge& bridge,
                                                                     const platform::Invoke& call);
std::expected<json::Value, std::string> get_terminal_status_command(const TerminalBridge& bridge,
                                                                    const platform::Invoke& call);

}  // namespace caldermoss::sidecar::terminal
