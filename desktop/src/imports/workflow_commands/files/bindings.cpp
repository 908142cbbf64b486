/*
 * Binds the workflow files command to the name it is invoked by; the span handed out views a
 * constant with static storage, so it stays valid for the whole run.
 */
#include "imports/workflow_commands/files/bindings.hpp"

#include <array>

#include "imports/workflow_commands/files/files.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::imports::workflow_commands::files {
namespace {

constexpr std::array kBindings{
    command_binding::bind<&get_project_import_workflow_files>("get_project_import_workflow_files"),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::imports::workflow_commands::files
