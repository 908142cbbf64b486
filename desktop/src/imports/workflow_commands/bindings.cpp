#include "project_imports/workflow_commands/bindings.hpp"

#include <array>

#include "command_binding/bind.hpp"
#include "project_imports/workflow_commands/workflow_commands.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"

namespace caldermoss::project_imports::workflow_commands {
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

}  // namespace caldermoss::project_imports::workflow_commands
