#pragma once

// The agent service's own commands: its health, a retry of its start-up, and the data of the
// home page, which it serves as it stands.

#include <span>
#include <string_view>

#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<sidecar::SidecarSupervisor> {
  static constexpr std::string_view name = "supervisor";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::sidecar::supervisor_commands {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::sidecar::supervisor_commands
