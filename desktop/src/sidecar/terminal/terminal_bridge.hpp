#pragma once

// The terminal commands: each forwards one request to the agent service over the loopback client
// and answers the agent service's TerminalStatus.
//
// Entry points:
//   TerminalBridge::create(supervisor)   once at start-up; register the shared_ptr as state
//   bindings()                           the five commands ("sidecar/terminal/bindings.hpp")
//
// Every command is time-limited (the wait for its turn included), so a hung agent service cannot
// hold a command for ever. Writes to one session leave in the order the page made them: a write
// takes its place in the session's queue when its call is dispatched, and waits until the
// previous write to the same session has been answered (or given up).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "locking/locking.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "sidecar/terminal/terminal_events.hpp"

namespace caldermoss::sidecar::terminal {

struct TerminalOptions {
  // Bounds each command from its start to the decoded reply.
  async_runtime::Duration request_limit = std::chrono::seconds(30);
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

class TerminalBridge;

// A session id the bridge can put in a path: an empty id, "." or ".." would name the sessions'
// collection or its parent once encoded, not a session.
class SessionId {
 public:
  static std::optional<SessionId> of(std::string id);
  // The argument `name`; a refused id is the framework's argument error.
  static std::expected<SessionId, std::string> from_call(const command_binding::Call& call,
                                                         std::string_view name);
  const std::string& text() const { return id_; }

 private:
  explicit SessionId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// A write's place in its session's queue. Dropping it unused lets the next write go.
class InputTurn {
 public:
  // Takes the place at once, so the order is the order of the calls' dispatch.
  static std::expected<InputTurn, std::string> from_call(const command_binding::Call& call,
                                                         std::string_view name);
  InputTurn(InputTurn&& other) noexcept;
  InputTurn& operator=(InputTurn&&) = delete;
  ~InputTurn();
  const SessionId& session() const { return session_; }

 private:
  friend class TerminalBridge;
  InputTurn(std::shared_ptr<TerminalBridge> bridge, SessionId session, std::uint64_t ticket)
      : bridge_(std::move(bridge)), session_(std::move(session)), ticket_(ticket) {}
  std::shared_ptr<TerminalBridge> bridge_;
  SessionId session_;
  std::uint64_t ticket_;
};

class TerminalBridge : public std::enable_shared_from_this<TerminalBridge> {
 public:
  static std::shared_ptr<TerminalBridge> create(std::shared_ptr<const SidecarSupervisor> supervisor,
                                                TerminalOptions options = {});

  // POST /terminal/sessions {"cols","rows"}
  std::expected<TerminalStatus, std::string> start_terminal_session(std::uint16_t cols,
                                                                    std::uint16_t rows) const;
  // DELETE /terminal/sessions/<id>
  std::expected<TerminalStatus, std::string> stop_terminal_session(SessionId session) const;
  // POST /terminal/sessions/<id>/resize {"cols","rows"}
  std::expected<TerminalStatus, std::string> resize_terminal_session(SessionId session,
                                                                     std::uint16_t cols,
                                                                     std::uint16_t rows) const;
  // The next place in the session's write queue.
  InputTurn queue_input(SessionId session);
  // POST /terminal/sessions/<id>/input {"data"}, once the turn has come.
  std::expected<TerminalStatus, std::string> write_terminal_input(InputTurn turn, std::string data,
                                                                  std::stop_token stop = {});
  // GET /terminal/status
  std::expected<TerminalStatus, std::string> get_terminal_status() const;

 private:
  friend class InputTurn;
  TerminalBridge(std::shared_ptr<const SidecarSupervisor> supervisor, TerminalOptions options);

  std::expected<TerminalStatus, std::string> exchange(
      loopback_client::Method method, const std::string& path, const json::Value* body,
      const async_runtime::Deadline& deadline) const;
  void leave(const std::string& session, std::uint64_t ticket);

  std::shared_ptr<const SidecarSupervisor> supervisor_;
  TerminalOptions options_;

  // Writes waiting or in flight, per session id, in the order they were dispatched.
  locking::Mutex lanes_mutex_;
  std::condition_variable_any lanes_changed_;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> lanes_
      CALDERMOSS_GUARDED_BY(lanes_mutex_);
  std::uint64_t next_ticket_ CALDERMOSS_GUARDED_BY(lanes_mutex_) = 0;
};

}  // namespace caldermoss::sidecar::terminal

namespace caldermoss::command_binding {
template <>
struct service_parameter<sidecar::terminal::TerminalBridge> {
  static constexpr std::string_view name = "terminal";
};
}  // namespace caldermoss::command_binding
