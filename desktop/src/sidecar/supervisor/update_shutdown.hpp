#pragma once

// The update shutdown of the agent service: the frame written to its stdin, the acknowledgement it
// writes back, and the record of one such shutdown that proves the agent service settled for
// exactly one restart ticket and then exited cleanly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"

namespace caldermoss::sidecar {

inline constexpr std::string_view kUpdateShutdownNotConfirmedText =
    "Local-service shutdown could not be confirmed.";
inline constexpr std::size_t kAcknowledgementMaxBytes = 1024;

// What the supervisor needs of a restart ticket.
struct RestartTicket {
  std::string nonce;                   // 64 lower-case hexadecimal digits
  std::optional<std::string> handoff;  // a maintenance hand-off's text
  async_runtime::TimePoint deadline;   // on the supervisor's clock
  std::uint64_t generation = 0;        // the agent service the ticket was issued for
  std::uint64_t attempt = 0;
  std::uint64_t install_deadline_ms = 0;  // Unix milliseconds
  bool maintenance = false;
  // Every native admission gate of the ticket is closed.
  bool native_fenced = false;

  // A hand-off ticket does not wait for a particular agent service: the one running (or none).
  bool handoff_mode() const { return handoff.has_value() || maintenance; }
};

// {"type":"app.update.shutdown","schemaVersion":1,"nonce":..,"generation":..,"attempt":..} with
// "installDeadlineMs" in hand-off mode, compact, ending in a line feed.
std::string shutdown_frame(const RestartTicket& ticket, std::uint64_t generation);

// Whether a stdout line is meant as an acknowledgement at all; such lines go nowhere else.
bool mentions_acknowledgement(std::string_view line);

struct Acknowledgement {
  std::string nonce;
  std::uint64_t generation = 0;
  std::uint64_t attempt = 0;
  bool settled = false;
};
// Exactly the six members, type and schema version checked; none otherwise.
std::optional<Acknowledgement> read_acknowledgement(std::string_view line);

enum class UpdateExitKind { not_exited, without_code, with_code };
enum class UpdateVerdict { none, settled, not_settled };
enum class UpdateShutdownOutcome { failed, confirmed, pending };

// One update shutdown, from its frame (or its childless begin) until the next one.
struct UpdateShutdownState {
  std::string nonce;
  std::optional<std::string> handoff;
  std::uint64_t generation = 0;
  std::uint64_t attempt = 0;
  bool maintenance = false;
  UpdateExitKind exit_kind = UpdateExitKind::not_exited;
  int exit_code = 0;
  bool terminated = false;
  bool settled_without_child = false;
  UpdateVerdict verdict = UpdateVerdict::none;

  static UpdateShutdownState begin(const RestartTicket& ticket, std::uint64_t generation);
  bool matches(const RestartTicket& ticket) const;
  // Takes an acknowledgement read by the reader of `reader_generation`; anything that does not
  // belong to this shutdown is ignored. A contradiction leaves it not settled for good.
  void accept(std::string_view line, std::uint64_t reader_generation);
  UpdateShutdownOutcome outcome(const RestartTicket& ticket) const;
};

}  // namespace caldermoss::sidecar
