/*
 * Binds each command name the page can call to the function that runs it, together with the JSON
 * argument names that function reads. Services such as the vault are not in those lists, as they
 * are found by type through service_parameter. The "projectId" of a save becomes a SaveTurn, built
 * by from_call.
 */
#include "vault/project_secrets/commands/bindings.hpp"

#include <array>

#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "vault/project_secrets/commands/commands.hpp"
#include "vault/project_secrets/requirements/requirements.hpp"

namespace caldermoss::project_secrets::commands {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&delete_project_secret>("delete_project_secret", {"projectId", "key"}),
    bind<&requirements::get_project_environment_requirements>(
        "get_project_environment_requirements", {"projectId"}),
    bind<&list_project_secrets>("list_project_secrets", {"projectId"}),
    bind<&save_project_secret>("save_project_secret", {"projectId", "key", "value", "description"}),
    bind<&show_project_secret_value>("show_project_secret_value", {"projectId", "key"}),
};

}  // namespace

// The constructor called at the end takes the place among the changes, so a missing argument or
// service returns its error before any place is taken.
std::expected<SaveTurn, std::string> SaveTurn::from_call(const command_binding::Call& call,
                                                         std::string_view name) {
  CALDERMOSS_TRY(project, platform::arg_string(call.invoke(), name));
  CALDERMOSS_TRY(service, call.state<ProjectSecretService>(
                              command_binding::service_parameter<ProjectSecretService>::name));
  return SaveTurn(*service, std::move(project));
}

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::project_secrets::commands
