#pragma once

// The one place that knows the native owners: the services that start native work for the user or
// the agent service. It finds their admission gates, asks each whether it is idle, and brings
// them all to rest (with the agent service's update shutdown alongside) before the application
// restarts into an update or exits holding an exit ticket. Everything is looked up in the
// application's managed state; nothing here keeps state of its own.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.hpp"
#include "framework/app.hpp"
#include "sidecar/supervisor/update_shutdown.hpp"
#include "updates/restart/preparation/restart_preparation.hpp"

namespace caldermoss::updates::native_owners {

using restart_preparation::Blocker;
using restart_preparation::GateHandle;

inline constexpr std::string_view kOwnerUnavailableText = admission::kOwnerUnavailable;
inline constexpr std::string_view kRestartNotConfirmedText =
    "Restart shutdown could not be confirmed.";
inline constexpr std::string_view kEnvironmentUnconfirmedText =
    "Environment information could not be confirmed. Review the request and try again.";

// The gates of owners that have no service of their own yet. Registered once at start-up; nothing
// enters them until their owner exists, so such an owner always reads as idle.
struct StandInGates {
  GateHandle preview_starts = admission::NativeAdmission::create();
  GateHandle docker_jobs = admission::NativeAdmission::create();
  GateHandle import_environment = admission::NativeAdmission::create();
};

// Every owner's gate in the fixed order. The vault's two are left out in lenient mode when the
// vault could not be opened; in strict mode that fails the list.
std::expected<std::vector<GateHandle>, std::string> gates(const platform::App& app, bool lenient);
// The six gates through which new work comes from requests, closed first at an exit.
std::expected<std::vector<GateHandle>, std::string> origin_gates(const platform::App& app);
// The first owner that is busy, or that is missing or unusable ("owner_unavailable" with what it
// would have reported when busy); none when every owner is idle.
std::optional<Blocker> exit_blocker(const platform::App& app);
// A runtime repair refused while the gates were closed starts now, once.
void resume_deferred_repair(const platform::App& app);

// Brings every owner to rest and shuts the agent service down for `ticket`. Restart mode (no
// hand-off) refuses at once while an owner is busy. Stopping it early through `stop` leaves what
// was requested so far requested.
std::expected<void, std::string> settle(const platform::App& app,
                                        const sidecar::RestartTicket& ticket,
                                        std::stop_token stop = {});

}  // namespace caldermoss::updates::native_owners
