#pragma once

#include <span>

#include "command_binding/binding.hpp"
#include "project_imports/source_copy_manager/source_copy_manager.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<project_imports::source_copy_manager::NativeCopyImports> {
  static constexpr std::string_view name = "nativeCopies";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::project_imports::workflow_commands::files {

// get_project_import_workflow_files.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::project_imports::workflow_commands::files
