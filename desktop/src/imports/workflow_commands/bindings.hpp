#pragma once

#include <span>

#include "command_binding/binding.hpp"
#include "project_imports/source_registry/service.hpp"
#include "project_imports/workflow_commands/native.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<project_imports::workflow_commands::NativeImports> {
  static constexpr std::string_view name = "copies";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::project_imports::workflow_commands {

// get_project_import_workflow and update_project_import_workflow.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::project_imports::workflow_commands
