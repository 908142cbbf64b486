#pragma once

// UpdatePreparation: the one record of a restart preparation. It issues the single-use ticket,
// remembers which admission gates the ticket closed, moves through the statuses the page shows
// and decides who may still act on the ticket. It does no input or output of its own: the
// commands and the workflow tasks call it and announce its snapshot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::updates::restart_preparation {

inline constexpr std::string_view kNotCurrentText =
    "Restart preparation is no longer current. Try restarting again.";
inline constexpr std::string_view kMainWorkspaceOnlyText =
    "Restart preparation is available in the main workspace.";
inline constexpr std::chrono::seconds kPreparationLifetime{180};
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

enum class PreparationStatus : std::uint8_t {
  idle,
  checking,
  blocked,
  prepared_for_shutdown,
  preparing,
  prepared,
  restart_required,
};
inline constexpr auto kPreparationStatusNames =
    named_enum::name_table<PreparationStatus::restart_required>(
        {"idle", "checking", "blocked", "prepared_for_shutdown", "preparing", "prepared",
         "restart_required"});
constexpr const auto& enum_names(PreparationStatus) {
  return kPreparationStatusNames;
}

// Why a preparation stopped; shared with the agent service's reply and the exit handler.
struct Blocker {
  std::string code;
  std::optional<std::string> activity;

  // The codes the agent service may report (the update_* codes are the application's own).
  bool valid() const;
  friend bool operator==(const Blocker&, const Blocker&) = default;
};
Blocker blocker(std::string_view code);
json::Value to_json(const Blocker& blocker);
// {"code", "activity"?}, nothing else; no validity check.
std::expected<Blocker, json::ReadError> read_blocker(const json::Value& value,
                                                     std::string_view path = {});

struct PreparationSnapshot {
  std::uint64_t state_revision = 0;
  PreparationStatus status = PreparationStatus::idle;
  std::optional<std::string> token;
  std::optional<Blocker> blocker;
  friend bool operator==(const PreparationSnapshot&, const PreparationSnapshot&) = default;
};
// {"schemaVersion":1,"stateRevision","status","token","blocker"}, null members written.
json::Value to_json(const PreparationSnapshot& snapshot);

using GateHandle = std::shared_ptr<admission::NativeAdmission>;

struct Ticket {
  std::string token;               // 64 lower-case hexadecimal digits; the agent service's nonce
  std::vector<GateHandle> owners;  // the gates this ticket closed, in closing order
  std::optional<std::string> binding;  // the update operation the preparation is for
  async_runtime::TimePoint deadline;
  std::uint64_t generation = 0;
  std::uint64_t attempt = 0;
  std::uint64_t deadline_ms = 0;  // the deadline in Unix milliseconds
  bool maintenance = false;
  bool fenced = false;
};

// {"schemaVersion":1,"nonce","generation","attempt","deadlineMs"}: what the agent service is
// asked about a ticket.
json::Value preparation_request(const Ticket& ticket);

struct PreparationOptions {
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  // The wall clock, as time since the Unix epoch.
  std::function<std::chrono::system_clock::duration()> wall_now = [] {
    return std::chrono::system_clock::now().time_since_epoch();
  };
  async_runtime::Duration lifetime = kPreparationLifetime;
  // A 32-byte draw of the system's random source.
  std::function<bool(std::span<std::byte>)> random;
};

class UpdatePreparation {
 public:
  explicit UpdatePreparation(PreparationOptions options = {});

  using Snapshot = std::expected<PreparationSnapshot, std::string>;

  // Issues a ticket for the update operation `binding`; status "checking".
  Snapshot begin(std::string_view binding, std::uint64_t generation);
  std::expected<Ticket, std::string> ticket(std::string_view token);
  // Closes each gate of `gates` the ticket has not closed yet, in order; the first refusal is the
  // result (what was closed stays closed and recorded).
  std::expected<void, std::string> fence_native(std::string_view token,
                                                const std::vector<GateHandle>& gates);
  // "checking" -> "prepared_for_shutdown" (fenced, not committed) or "preparing" -> "prepared"
  // (committed).
  Snapshot transition(std::string_view token, PreparationStatus from, PreparationStatus to);
  // The user's confirmation: commits the preparation, status "preparing".
  std::expected<Ticket, std::string> confirm(std::string_view token);
  Snapshot fail(std::string_view token, std::string_view code);
  // Ends the preparation. Before commitment the ticket's gates reopen and `resume` runs (the
  // deferred runtime repair); after it, the status becomes "restart_required".
  Snapshot release(std::string_view token, std::optional<Blocker> blocker,
                   const std::function<void()>& resume = {});
  Snapshot restart_guard(std::string_view token);
  // Runs `action` under the preparation's lock while the ticket of `token` is current, "checking",
  // fenced and bound to `binding`, so nothing can release it meanwhile; false when it is not.
  bool while_fenced(std::string_view token, std::string_view binding,
                    const std::function<void()>& action);
  // The current ticket of a "prepared" preparation for `binding`.
  std::expected<Ticket, std::string> validate(std::string_view token, std::string_view binding);
  Snapshot snapshot() const;
  // A ticket for an exit that the state does not keep; no preparation begins after it.
  std::expected<Ticket, std::string> reserve_exit_probe(std::uint64_t generation,
                                                        async_runtime::Duration lifetime,
                                                        bool maintenance);

  const async_runtime::Clock& clock() const { return *options_.clock; }

 private:
  std::expected<Ticket, std::string> new_ticket(std::uint64_t generation,
                                                async_runtime::Duration lifetime);
  std::expected<Ticket*, std::string> checked_ticket(std::string_view token);
  Snapshot bump();

  PreparationOptions options_;
  mutable std::mutex mutex_;
  PreparationSnapshot snapshot_;
  std::optional<Ticket> ticket_;
  std::uint64_t issued_ = 0;
  bool committed_ = false;
  bool exit_probe_reserved_ = false;
};

}  // namespace caldermoss::updates::restart_preparation
