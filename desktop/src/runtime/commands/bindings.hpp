#pragma once

#include <span>
#include <string_view>

#include "command_binding/binding.hpp"
#include "runtime_setup/manager/manager.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<runtime_setup::manager::RuntimeSetupManager> {
  static constexpr std::string_view name = "manager";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::runtime_setup::commands {

// get_runtime_setup_status, cancel_runtime_setup, retry_runtime_setup, repair_runtime_setup.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::runtime_setup::commands
