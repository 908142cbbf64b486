/*
 * Names the service that supplies a command's NativeCopyImports parameter; this specialisation has
 * to be declared before a command taking that type is bound, as bindings.cpp does by including it.
 */
#pragma once

#include <span>

#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<imports::source_copy_manager::NativeCopyImports> {
  static constexpr std::string_view name = "nativeCopies";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::imports::workflow_commands::files {

// get_project_import_workflow_files.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::imports::workflow_commands::files
