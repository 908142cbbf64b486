/*
 * Names the services that the project-secret commands take as parameters and declares their
 * binding table. Each name is tied to a type, so a command only has to declare the parameter type.
 */
#pragma once

// The project-secret commands and the project's environment requirements.

#include <span>
#include <string_view>

#include "secret_window/secret_window.hpp"
#include "shared/command_binding/binding.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<secret_vault_handle::SecretVault> {
  static constexpr std::string_view name = "vault";
};
template <>
struct service_parameter<project_secrets::service::ProjectSecretService> {
  static constexpr std::string_view name = "service";
};
template <>
struct service_parameter<platform::SecretWindowPresenter> {
  static constexpr std::string_view name = "window";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::project_secrets::commands {

// Views a constant array with static storage, so the span stays valid for the whole run.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::project_secrets::commands
