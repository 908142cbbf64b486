/*
 * Collects the project import commands into one table that maps each command name to its handler,
 * and hands that table out as a span. The handlers come from the source and environment command
 * groups, apart from a local adapter that picks the right form of the prepare operation for the
 * payload it receives. That command is bound synchronously, the rest through the ordinary binding.
 */
#include "imports/commands/bindings.hpp"

#include <array>

#include "imports/environment/commands/environment_commands.hpp"
#include "imports/source/commands/source_commands.hpp"
#include "imports/source/selection/registry/service.hpp"
#include "imports/types/operation.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/dialogs.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "vault/project_secrets/commands/bindings.hpp"

namespace caldermoss::imports::commands {
namespace {

using command_binding::bind;
using command_binding::bind_synchronous;

// The arguments are the whole of what it checks, a raw body included.
std::expected<std::string, std::string> prepare_project_import_operation(
    const platform::Payload& payload) {
  // A raw body is viewed as bytes in place, without a copy, and goes to the byte overload.
  // Anything else is taken as an already parsed JSON value, so this test must come before either
  // dereference.
  if (payload.is_raw())
    return types::prepare_project_import_operation(std::as_bytes(std::span(*payload.bytes())));
  return types::prepare_project_import_operation(*payload.value());
}

// The strings are the names callers use, so renaming a handler must leave them alone. Only the
// prepare command takes the whole payload, which is why it needs the adapter above.
constexpr std::array kBindings{
    bind<&source_commands::list_project_imports>("list_project_imports"),
    bind_synchronous<&prepare_project_import_operation>("prepare_project_import_operation"),
    bind<&source_commands::request_project_import>("request_project_import"),
    bind<&source_commands::resolve_project_import_conversation>(
        "resolve_project_import_conversation"),
    // The environment step of an import.
    bind<&environment_commands::inspect_project_import_environment>(
        "inspect_project_import_environment"),
    bind<&environment_commands::reconcile_project_import_environment>(
        "reconcile_project_import_environment"),
    bind<&environment_commands::resume_project_import_environment>(
        "resume_project_import_environment"),
    bind<&environment_commands::show_project_import_environment_value>(
        "show_project_import_environment_value"),
    // Saving reviewed environment values.
    bind<&environment_commands::save_project_import_environment>("save_project_import_environment"),
    // Reading, requesting and reviewing an import's environment.
    bind<&environment_commands::get_project_import_environment>("get_project_import_environment"),
    bind<&environment_commands::request_project_import_environment>(
        "request_project_import_environment"),
    bind<&environment_commands::save_project_import_environment_review>(
        "save_project_import_environment_review"),
    bind<&environment_commands::suspend_project_import_environment_request>(
        "suspend_project_import_environment_request"),
};

}  // namespace

// The span points at a table with static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::imports::commands
