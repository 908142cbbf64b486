/*
 * Declares the command table of the import workflow and names the service parameter through which
 * commands receive NativeImports.
 */
#pragma once

#include <span>

#include "imports/source/selection/registry/service.hpp"
#include "imports/workflow_commands/native.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::command_binding {
// Must be declared before anything instantiates the template for this type, as with any explicit
// specialisation.
template <>
struct service_parameter<imports::workflow_commands::NativeImports> {
  static constexpr std::string_view name = "copies";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::imports::workflow_commands {

// get_project_import_workflow and update_project_import_workflow.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::imports::workflow_commands
