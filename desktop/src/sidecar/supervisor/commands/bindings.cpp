/*
 * Ties three command names to the functions that serve them, in a table built at compile time.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>

#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::sidecar::supervisor_commands {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&supervisor_http::get_home_overview>("get_home_overview"),
    bind<&SidecarSupervisor::get_sidecar_health>("get_sidecar_health"),
    bind<&SidecarSupervisor::retry_sidecar_startup>("retry_sidecar_startup"),
};

}  // namespace

// The span views a constant with static storage, so it stays valid after the call returns.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::sidecar::supervisor_commands
