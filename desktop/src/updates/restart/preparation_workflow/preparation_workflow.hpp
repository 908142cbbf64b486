#pragma once

// What runs between the restart-preparation commands: the inspection and the expiry after begin,
// the settlement after confirm, and the exit's own settlement with the agent service. Each change
// of the preparation is announced to the main window as "app-update-preparation:changed".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "framework/app.hpp"
#include "runtime/update/error/error.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "updates/restart/preparation/restart_preparation.hpp"

namespace caldermoss::updates::update_manager {
class AppUpdateManager;
}

namespace caldermoss::updates::preparation_workflow {

using restart_preparation::Blocker;
using restart_preparation::PreparationSnapshot;
using restart_preparation::Ticket;
using restart_preparation::UpdatePreparation;

inline constexpr std::string_view kPreparationChangedEvent = "app-update-preparation:changed";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPauseQueuePath = "/app-updates/preparation/pause-queue";
inline constexpr std::string_view kQuiescencePath = "/app-updates/preparation";
// Both agent-service requests of an exit share one window of this length.
inline constexpr std::chrono::seconds kAgentServiceWindow{2};

// The supervisor's view of a preparation ticket.
sidecar::RestartTicket restart_ticket(const Ticket& ticket);

void emit(const platform::App& app, const PreparationSnapshot& snapshot);
// Releases the preparation of `token` and announces the outcome; a token that is no longer
// current changes and announces nothing.
void release(const platform::App& app, std::string_view token, std::optional<Blocker> blocker);

// After begin: fences the native owners and checks the update again; "prepared_for_shutdown",
// or released with a blocker.
void inspect(const platform::App& app, const Ticket& ticket);
// Waits for the ticket's deadline, then releases it with "preparation_expired".
void expire(const platform::App& app, const Ticket& ticket, std::stop_token stop = {});
// After confirm: settles the native owners and the agent service; "prepared", or
// "restart_required" with "preparation_expired" or "settlement_failed".
void confirm(const platform::App& app, const Ticket& ticket);

// The agent service's two answers for an exit; none when it may go on.
std::optional<Blocker> pause_task_queue(const sidecar::SidecarSupervisor& supervisor,
                                        const Ticket& ticket,
                                        const async_runtime::Deadline& deadline);
std::optional<Blocker> request_quiescence(const sidecar::SidecarSupervisor& supervisor,
                                          const Ticket& ticket,
                                          const async_runtime::Deadline& deadline);

// The exit's update settlement, within what is left of `exit_deadline`: true only when the
// native owners and the agent service settled for this exit.
bool settle_for_app_exit(const platform::App& app, const async_runtime::Deadline& exit_deadline,
                         std::uint64_t generation, bool maintenance = false);

}  // namespace caldermoss::updates::preparation_workflow
