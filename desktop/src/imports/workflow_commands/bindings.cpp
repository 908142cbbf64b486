/*
 * Pairs the two import workflow commands with the names they are called by and hands the table out
 * as a span over static storage, which therefore stays valid after the call.
 */
#include "imports/workflow_commands/bindings.hpp"

#include <array>

#include "imports/workflow_commands/workflow_commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::imports::workflow_commands {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_project_import_workflow>("get_project_import_workflow"),
    bind<&update_project_import_workflow>("update_project_import_workflow"),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::imports::workflow_commands
