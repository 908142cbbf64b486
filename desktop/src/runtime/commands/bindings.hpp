/*
 * Declares the runtime command table and gives the setup manager its service parameter name;
 * include it before binding a handler that takes the manager, so that the specialization is seen.
 */
#pragma once

#include <span>
#include <string_view>

#include "runtime/manager/manager.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<runtime::manager::RuntimeSetupManager> {
  static constexpr std::string_view name = "manager";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::runtime::commands {

// get_runtime_setup_status, cancel_runtime_setup, retry_runtime_setup, repair_runtime_setup.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::runtime::commands
